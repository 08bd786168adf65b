'use strict';
/* global document -- the callbacks given to page.waitForFunction() run in the browser */
// The live view in a real browser: headless Chromium opens the page of examples/mjpeg-server.js
// served over the simulated camera, sees the picture change from frame to frame, sees it get
// brighter when the brightness slider is moved (both measured on screenshots), and sees two
// sliders moved at once both reach the camera.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const zlib = require('node:zlib');
const { ci, tempDir } = require('./helpers');
const { startServer } = require('./live_server');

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

// The browser's environment: not the sanitizer runtime that a sanitizer run preloads into every
// process (it is meant for the addon, and Chromium hangs under it).
function browserEnv() {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (key === 'LD_PRELOAD' || /^[A-Z]+SAN_OPTIONS$/.test(key))
      delete env[key];
  }
  return env;
}

const chromiumFlags = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

test('the live view streams in Chromium, the brightness slider brightens it, two sliders both count', async (t) => {
  const executablePath = findChromium();
  if (!executablePath) {
    const missing = 'no Chromium found (install Debian\'s chromium or set LENTORA_CHROMIUM)';
    // CI's setup installs Chromium: there a missing browser is a broken setup, not a skip.
    assert.ok(!ci, `${missing}; CI=true needs it, scripts/setup installs it`);
    t.skip(missing);
    return;
  }
  const { chromium } = require('playwright-core');
  const server = await startServer(['--width', '320', '--height', '240', '--fps', '30']);
  t.after(() => server.stop());
  const profile = tempDir('lentora-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    env: browserEnv(),
    headless: true,
    args: chromiumFlags,
    viewport: { width: 800, height: 600 },
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  const view = page.locator('#view');
  await page.waitForFunction(() => document.getElementById('view').naturalWidth > 0);
  assert.deepEqual(await view.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [320, 240]);

  // The picture changes from frame to frame: within a bounded number of screenshots two differ.
  const first = await view.screenshot();
  let changed = false;
  for (let i = 0; i < 30 && !changed; i++)
    changed = !first.equals(await view.screenshot());
  assert.ok(changed, 'the image did not change across 30 screenshots');

  // Moving the slider to its top end posts the new brightness; later frames are brighter.
  const before = meanLuma(decodePng(await view.screenshot()));
  const slider = page.locator('#brightness');
  assert.equal(await slider.isEnabled(), true);
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/controls') &&
    r.request().method() === 'POST');
  await slider.focus();
  await slider.press('End');
  const response = await answered;
  assert.equal(response.status(), 200, await response.text());
  assert.equal((await response.json()).applied.brightness, 1);
  assert.equal(await page.locator('output[for=brightness]').textContent(), '1');

  let after = before;
  for (let i = 0; i < 60 && after < before + 20; i++)
    after = meanLuma(decodePng(await view.screenshot()));
  assert.ok(after >= before + 20, `mean luma went from ${before.toFixed(1)} to ${after.toFixed(1)}`);
  assert.equal(await page.locator('#status').textContent(), '');

  // Two sliders moved one right after the other: the page posts the second once the first is
  // answered, well within a frame interval, and the camera gets both.
  const posts = [];
  page.on('response', (r) => {
    if (r.url().endsWith('/api/controls') && r.request().method() === 'POST')
      posts.push(r.request().postDataJSON());
  });
  await page.evaluate(() => {
    for (const [id, end] of [['exposureTime', 'min'], ['contrast', 'max']]) {
      const slider = document.getElementById(id);
      slider.value = slider[end];
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  const { ranges } = await (await fetch(new URL('/api/controls', server.url))).json();
  const carried = (e) => e.event === 'queue' && e.controls.ExposureTime === ranges.exposureTime.min &&
    e.controls.Contrast === ranges.contrast.max && e.controls.Brightness === 1;
  for (let i = 0; i < 200 && (posts.length < 2 || !server.trace().some(carried)); i++)
    await new Promise((resolve) => setTimeout(resolve, 50));
  assert.ok(server.trace().some(carried), `posted ${JSON.stringify(posts)}; last requests ` +
    JSON.stringify(server.trace().filter((e) => e.event === 'queue').slice(-2)));
  assert.deepEqual(posts, [{ exposureTime: ranges.exposureTime.min }, { contrast: ranges.contrast.max }]);
});
