#!/usr/bin/env node
'use strict';
// Renders the pictures of the simulated camera's test card in sim/README.md from frames captured
// through libcamera's Python bindings (test/js/python_capture.py) with the simulated libcamera:
// two stream sizes, two lens positions, a ScalerCrop and a raw frame. Needs a build and
// python3-libcamera.
//
//   node sim/pictures/render.js        (writes sim/pictures/*.png)

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '../..');
const { bindingsDir, debianPython } = require(path.join(root, 'test/js/client_tools.js'));

const pictures = [
  { name: 'card-640x360', size: [640, 360], set: {} },
  { name: 'card-320x240', size: [320, 240], set: {} },
  { name: 'card-640x360-lens1.5', size: [640, 360], set: { LensPosition: 1.5 } },
  { name: 'card-640x360-crop', size: [640, 360], set: { ScalerCrop: [864, 324, 1152, 648] } },
  // The raw stream beside it: the 1152x648 mode, demosaicked 2x2 to 576x324, exposed twice as long.
  { name: 'card-raw-1152x648', size: [640, 360], raw: [1152, 648], set: { ExposureTime: 20000 } },
];

// A half-size R, G, B picture of an SBGGR10 frame: each 2x2 quad one pixel (red, mean green,
// blue), the samples' top 8 bits.
function demosaic(data, width, height, stride) {
  const sample = (x, y) => Math.min(255, data.readUInt16LE(y * stride + 2 * x) >> 2);
  const out = Buffer.alloc((width / 2) * (height / 2) * 3);
  for (let y = 0; y < height / 2; y++) {
    for (let x = 0; x < width / 2; x++) {
      const i = 3 * (y * (width / 2) + x);
      out[i] = sample(2 * x + 1, 2 * y + 1);
      out[i + 1] = (sample(2 * x + 1, 2 * y) + sample(2 * x, 2 * y + 1)) >> 1;
      out[i + 2] = sample(2 * x, 2 * y);
    }
  }
  return out;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An 8-bit RGB PNG of rows of R, G, B (BGR888's byte order), `stride` bytes apart.
function png(data, width, height, stride) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) data.copy(raw, y * (width * 3 + 1) + 1, y * stride, y * stride + width * 3);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

const build = process.env.LENTORA_BUILD_DIR || path.join(root, 'build');
const env = { ...process.env, LD_LIBRARY_PATH: path.join(build, 'sim'), PYTHONPATH: bindingsDir() };
for (const picture of pictures) {
  const plan = { sizes: [picture.size], raw: picture.raw, frames: 9, keep: [8],
    controls: [{ after: 0, set: picture.set }] };
  const run = spawnSync(debianPython(), [path.join(root, 'test/js/python_capture.py'), JSON.stringify(plan)],
    { env, maxBuffer: 1 << 26 });
  if (run.status !== 0) throw new Error(`${picture.name}: ${run.stderr}`);
  const report = JSON.parse(run.stdout);
  const frame = report.frames[8];
  const file = path.join(__dirname, `${picture.name}.png`);
  if (picture.raw) {
    const [width, height] = picture.raw;
    const rgb = demosaic(Buffer.from(frame.data[1], 'hex'), width, height, report.strides[1]);
    fs.writeFileSync(file, png(rgb, width / 2, height / 2, (width / 2) * 3));
  } else {
    const [width, height] = picture.size;
    fs.writeFileSync(file, png(Buffer.from(frame.data[0], 'hex'), width, height, report.strides[0]));
  }
  console.log(`${path.relative(root, file)}: frame ${frame.sequence}, ${JSON.stringify(frame.metadata)}`);
}
