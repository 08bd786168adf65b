'use strict';
// Headless Chromium for the live-view suites: the installed browser found and launched with a
// profile of its own, and its PNG screenshots read back.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const zlib = require('node:zlib');
const { ci, tempDir, unsanitizedEnv } = require('./helpers');

// The installed Chromium: a setting names it, or it is found on PATH. Playwright's own browser
// downloads are not used.
function findChromium() {
  const configured = process.env.LENTORA_CHROMIUM || process.env.CHROMIUM_PATH;
  if (configured)
    return fs.existsSync(configured) ? configured : null;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome-stable', 'google-chrome']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (found.status === 0 && found.stdout.trim())
      return found.stdout.trim();
  }
  return null;
}

// Decodes the 8-bit, non-interlaced RGB or RGBA PNGs that Chromium writes for screenshots into
// { width, height, channels, pixels }.
function decodePng(png) {
  assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
  let offset = 8;
  let width, height, channels;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      assert.equal(depth, 8, 'bit depth');
      assert.equal(interlace, 0, 'interlace');
      channels = { 2: 3, 6: 4 }[colour];
      assert.ok(channels, `colour type ${colour}`);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[x - channels] : 0;
      const b = up[x];
      const c = x >= channels ? up[x - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[x] = (line[x] + predictor) & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

// Mean luma (0-255) of a decoded screenshot.
function meanLuma({ pixels, channels }) {
  let sum = 0;
  const count = pixels.length / channels;
  for (let i = 0; i < pixels.length; i += channels)
    sum += 0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2];
  return sum / count;
}

const chromiumFlags = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A new page in a Chromium of its own, closed when the test ends; null (the test skipped) when
// there is no Chromium outside CI.
async function openPage(t) {
  const executablePath = findChromium();
  if (!executablePath) {
    const missing = 'no Chromium found (install Debian\'s chromium or set LENTORA_CHROMIUM)';
    // CI's setup installs Chromium: there a missing browser is a broken setup, not a skip.
    assert.ok(!ci, `${missing}; CI=true needs it, scripts/setup installs it`);
    t.skip(missing);
    return null;
  }
  const { chromium } = require('playwright-core');
  const profile = tempDir('lentora-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    env: unsanitizedEnv(),
    headless: true,
    args: chromiumFlags,
    viewport: { width: 800, height: 600 },
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  return context.pages()[0] ?? await context.newPage();
}

module.exports = { decodePng, meanLuma, openPage };
