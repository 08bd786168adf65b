'use strict';
// A USB camera (libcamera's uvcvideo pipeline): one stream in the camera's own formats, no raw
// stream. JPEG frames are the camera's own MJPEG images, handed through; RGB frames are its YUYV
// converted; two streams are refused.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const pattern = require('../../sim/pattern.js');
const { runCamera, traceEvents, jpegSize } = require('./camera_fixture');

const USB = { cameras: [{ pipeline: 'uvc' }] };

function fnv1a(bytes) {
  let hash = 0x811c9dc5;
  for (const byte of bytes) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  return hash.toString(16).padStart(8, '0');
}

// The colour space a webcam reports for YUYV: libcamera's uvcvideo pipeline maps V4L2's sRGB to
// limited-range BT.601, as the simulated webcam does by default.
const WEBCAM_SPACE = 'Rec709/sRGB/Rec601/Limited';

// YUYV to B, G, R as the engine converts it: BT.601 in full or limited range, 16.16 fixed point,
// the chroma of each pair for both of its pixels.
function yuyvToBgr(yuyv, width, height, { limited }) {
  const [kY, kRCr, kGCb, kGCr, kBCb] = limited
    ? [76309, 104597, -25675, -53279, 132201] : [65536, 91881, -22554, -46802, 116130];
  const out = Buffer.alloc(width * height * 3);
  const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : v);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const row = y * width * 2;
      const pair = row + 4 * (x >> 1);
      const luma = kY * (yuyv[row + 2 * x] - (limited ? 16 : 0)) + 32768;
      const cb = yuyv[pair + 1] - 128;
      const cr = yuyv[pair + 3] - 128;
      const i = 3 * (y * width + x);
      out[i] = clamp((luma + kBCb * cb) >> 16);
      out[i + 1] = clamp((luma + kGCb * cb + kGCr * cr) >> 16);
      out[i + 2] = clamp((luma + kRCr * cr) >> 16);
    }
  }
  return out;
}

// Start-of-frame sampling factors of the first component: 0x21 for 4:2:2, 0x22 for 4:2:0.
function lumaSampling(bytes) {
  for (let i = 2; i + 11 < bytes.length;) {
    const marker = bytes[i + 1];
    if (marker >= 0xc0 && marker <= 0xc2) return bytes[i + 11];
    i += 2 + ((bytes[i + 2] << 8) | bytes[i + 3]);
  }
  return null;
}

function capture(config, frames, sim = USB) {
  return runCamera(`
    const camera = new Camera(${config});
    const seen = [];
    camera.on('frame', (event) => {
      if (event.type !== 'frame') { report({ error: event.error }); process.exit(1); }
      seen.push({ stream: event.stream, sequence: event.frame.sequence,
        data: event.frame.data.toString('base64') });
      if (seen.length === ${frames}) { camera.stop(); report(seen); process.exit(0); }
    });
    camera.start();
  `, { sim });
}

test('a USB camera\'s JPEG frames are its own MJPEG images, handed through unchanged', async () => {
  // A quality the camera's own encoder does not use: a frame re-encoded here would show it.
  const { report, trace, code, stderr } = await capture(
    "{ streams: [{ type: 'jpeg', width: 640, height: 480 }], controls: { jpegQuality: 20 } }", 5);
  assert.equal(code, 0, stderr);
  // uvcvideo gives four buffers whatever was asked: one request each, none refused.
  assert.doesNotMatch(stderr, /refused a capture request|contains no buffers/);
  assert.deepEqual(traceEvents(trace, 'allocate').map((e) => e.count), [4]);
  const configured = traceEvents(trace, 'configure')[0].streams;
  assert.deepEqual(configured.map((s) => [s.pixelFormat, s.width, s.height]), [['MJPG', 640, 480]],
    'one stream, no raw one');
  const images = new Map(traceEvents(trace, 'complete')
    .filter((e) => e.images).map((e) => [e.sequence, e.images[0]]));
  for (const frame of report) {
    const bytes = Buffer.from(frame.data, 'base64');
    assert.deepEqual(jpegSize(bytes), { width: 640, height: 480 });
    assert.equal(lumaSampling(bytes), 0x21, 'the camera\'s 4:2:2, not the encoder\'s 4:2:0');
    assert.deepEqual({ bytes: bytes.length, fnv1a: fnv1a(bytes) }, images.get(frame.sequence),
      `frame ${frame.sequence} is the camera's image byte for byte`);
  }
});

test('a USB camera\'s RGB frames are its YUYV frames converted by the stream\'s colour space, exactly', async () => {
  const size = { width: 320, height: 240 };
  for (const { colorSpace, limited } of [{ colorSpace: WEBCAM_SPACE, limited: true }, { colorSpace: 'sYCC', limited: false }]) {
    const { report, trace, code, stderr } = await capture(
      `{ streams: [{ type: 'rgb', width: ${size.width}, height: ${size.height} }] }`, 3,
      { cameras: [{ pipeline: 'uvc', colorSpace }] });
    assert.equal(code, 0, stderr);
    assert.deepEqual(traceEvents(trace, 'configure')[0].streams.map((s) => s.pixelFormat), ['YUYV']);
    for (const frame of report) {
      const yuyv = pattern.frame('YUYV', size.width, size.height, frame.sequence, {}, { colorSpace, webcam: true });
      const expected = yuyvToBgr(yuyv.data, size.width, size.height, { limited });
      assert.ok(Buffer.from(frame.data, 'base64').equals(expected), `${colorSpace}: frame ${frame.sequence}`);
    }
  }
});

// The segments of a JPEG image before its scan: [{ marker, offset, length }].
function segments(bytes) {
  const found = [];
  for (let i = 2; i + 4 <= bytes.length;) {
    const marker = bytes[i + 1];
    const length = 2 + ((bytes[i + 2] << 8) | bytes[i + 3]);
    found.push({ marker, offset: i, length });
    if (marker === 0xda) break;
    i += length;
  }
  return found;
}

test('a webcam\'s MJPEG frames without Huffman tables get the standard ones: standalone JPEG files', async () => {
  const size = { width: 320, height: 240 };
  const { report, trace, code, stderr } = await capture(
    `{ streams: [{ type: 'jpeg', width: ${size.width}, height: ${size.height} }] }`, 3,
    { cameras: [{ pipeline: 'uvc', huffmanTables: false }] });
  assert.equal(code, 0, stderr);
  const images = new Map(traceEvents(trace, 'complete')
    .filter((e) => e.images).map((e) => [e.sequence, e.images[0]]));
  for (const frame of report) {
    const bytes = Buffer.from(frame.data, 'base64');
    const found = segments(bytes);
    const tables = found.filter((f) => f.marker === 0xc4);
    assert.equal(tables.length, 1, `frame ${frame.sequence}: one DHT segment`);
    assert.equal(tables[0].length, 420);
    assert.equal(found[found.length - 1].marker, 0xda, 'the tables come before the scan');
    // Without the segment the frame is the camera's image byte for byte.
    const camera = Buffer.concat([bytes.subarray(0, tables[0].offset), bytes.subarray(tables[0].offset + 420)]);
    assert.deepEqual({ bytes: camera.length, fnv1a: fnv1a(camera) }, images.get(frame.sequence));
    assert.notEqual(images.get(frame.sequence).bytes, bytes.length);
    // djpeg (libjpeg-turbo's own tool) decodes it to the pattern, as a 4:2:2 JPEG of quality 90.
    const decoded = spawnSync('djpeg', ['-pnm'], { input: bytes, maxBuffer: 1 << 24 });
    assert.equal(decoded.status, 0, String(decoded.stderr));
    const rgb = decoded.stdout.subarray(decoded.stdout.length - size.width * size.height * 3);
    const expected = pattern.rgb888(size.width, size.height, frame.sequence, {}, { webcam: true });
    let sum = 0;
    for (let i = 0; i < rgb.length; i += 3) {
      sum += Math.abs(rgb[i] - expected[i + 2]) + Math.abs(rgb[i + 1] - expected[i + 1]) +
        Math.abs(rgb[i + 2] - expected[i]);
    }
    assert.ok(sum / rgb.length < 3, `frame ${frame.sequence}: mean difference ${sum / rgb.length}`);
  }
});

test('a USB camera that gives YUYV only has its JPEG frames encoded here, close to the pattern', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 320, height: 240 }] });
    camera.on('frame', (event) => {
      camera.stop();
      report({ sequence: event.frame.sequence, data: event.frame.data.toString('base64') });
      process.exit(0);
    });
    camera.start();
  `, { sim: { cameras: [{ pipeline: 'uvc', processedFormats: ['YUYV'] }] } });
  assert.equal(code, 0, stderr);
  assert.deepEqual(traceEvents(trace, 'configure')[0].streams.map((s) => s.pixelFormat), ['YUYV']);
  const bytes = Buffer.from(report.data, 'base64');
  assert.equal(lumaSampling(bytes), 0x21, 'encoded by the module as 4:2:2, YUYV\'s own sampling');
  // Decoded with Debian's ffmpeg into B, G, R rows.
  const decoded = spawnSync('ffmpeg', ['-v', 'error', '-f', 'mjpeg', '-i', 'pipe:0',
    '-f', 'rawvideo', '-pix_fmt', 'bgr24', 'pipe:1'], { input: bytes, maxBuffer: 1 << 24 });
  assert.equal(decoded.status, 0, String(decoded.stderr));
  const expected = pattern.rgb888(320, 240, report.sequence, {}, { webcam: true });
  let sum = 0;
  for (let i = 0; i < expected.length; i++) sum += Math.abs(decoded.stdout[i] - expected[i]);
  // Limited-range samples are stretched to the JPEG file's full range: without that the
  // picture would be washed out by about 8% of each tone.
  assert.ok(sum / expected.length < 3, `mean difference ${sum / expected.length}`);
});

test('a USB camera is configured without a raw stream, and refuses a second stream', async () => {
  const cases = [
    { name: 'raw stream asked for', config: "{ rawStream: { width: 1920, height: 1080 }, streams: [{ type: 'jpeg' }] }",
      ok: true, line: 'The camera gives no raw stream beside the others: rawStream is left out' },
    { name: 'size between the camera\'s sizes', config: "{ streams: [{ type: 'rgb', width: 1000, height: 700 }] }",
      ok: true, sizes: [[640, 480]] },
    { name: 'two streams', config: "{ streams: [{ type: 'jpeg' }, { type: 'rgb' }] }",
      ok: false, cause: 'The camera gives 1 stream at a time: 2 were asked' },
  ];
  for (const c of cases) {
    const { report, trace, code, stderr } = await runCamera(`
      try {
        new Camera(${c.config});
        report({ ok: true });
      } catch (err) {
        report({ ok: false, message: err.message, code: err.code, cause: err.cause });
      }
    `, { sim: USB });
    assert.equal(code, 0, stderr);
    assert.equal(report.ok, c.ok, `${c.name}: ${stderr}`);
    if (!c.ok) {
      assert.deepEqual(report, { ok: false, message: 'Failed to initialize camera',
        code: 'LENTORA_CONFIGURATION_REFUSED', cause: c.cause }, c.name);
      // The reason travels with the error, not on stderr.
      assert.ok(!stderr.includes(c.cause), `${c.name}: ${stderr}`);
    }
    if (c.line) assert.ok(stderr.split('\n').includes(c.line), `${c.name}: ${stderr}`);
    if (c.sizes) {
      assert.deepEqual(traceEvents(trace, 'configure')[0].streams.map((s) => [s.width, s.height]), c.sizes, c.name);
    }
    assert.ok(!/not valid for/.test(stderr), `${c.name}: no control the camera lacks is written: ${stderr}`);
  }
});
