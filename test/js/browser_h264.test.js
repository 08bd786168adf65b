'use strict';
/* global document -- the callbacks given to page.waitForFunction() run in the browser */
// The H.264 live view in a real browser: headless Chromium opens the page /h264 of
// examples/mjpeg-server.js --h264, decodes the stream with WebCodecs and shows moving frames; the
// bytes per second of the H.264 view and of the MJPEG view of the same capture are reported.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, watchStream } = require('./live_server');
const { decodePng, meanLuma, openPage } = require('./chromium');

test('the H.264 live view decodes moving frames in Chromium; both views\' bytes per second', async (t) => {
  const page = await openPage(t);
  if (!page)
    return;
  const server = await startServer(['--width', '320', '--height', '240', '--fps', '30', '--h264']);
  t.after(() => server.stop());

  // The MJPEG view of the same capture, counted from Node while the browser watches the other.
  let mjpegBytes = 0;
  let mjpegFrames = 0;
  const mjpeg = watchStream(server.url, (jpeg) => {
    mjpegBytes += jpeg.length;
    mjpegFrames += 1;
  });
  t.after(() => mjpeg.close());
  await mjpeg.response;

  await page.goto(new URL('/h264', server.url).href);
  await page.waitForFunction(() => Number(document.body.dataset.frames) >= 5);
  const view = page.locator('#view');
  assert.deepEqual(await view.evaluate((canvas) => [canvas.width, canvas.height]), [320, 240]);
  assert.equal(await page.locator('#status').textContent(), '');

  // The picture moves: within a bounded number of screenshots two differ; and it is the
  // camera's pattern, not a black or grey canvas.
  const first = await view.screenshot();
  let changed = false;
  for (let i = 0; i < 30 && !changed; i++)
    changed = !first.equals(await view.screenshot());
  assert.ok(changed, 'the picture did not change across 30 screenshots');
  const luma = meanLuma(decodePng(first));
  assert.ok(luma > 20 && luma < 235, `mean luma ${luma.toFixed(1)}`);

  // Bytes per second over the same stretch of frames: from the page's 5th frame to its 65th.
  const start = await page.evaluate(() => ({ bytes: Number(document.body.dataset.bytes),
    frames: Number(document.body.dataset.frames), at: performance.now() }));
  const mjpegStart = { bytes: mjpegBytes, frames: mjpegFrames };
  await page.waitForFunction((until) => Number(document.body.dataset.frames) >= until, start.frames + 60);
  const end = await page.evaluate(() => ({ bytes: Number(document.body.dataset.bytes),
    frames: Number(document.body.dataset.frames), at: performance.now() }));
  const seconds = (end.at - start.at) / 1000;
  const h264Rate = (end.bytes - start.bytes) / seconds;
  const mjpegRate = (mjpegBytes - mjpegStart.bytes) / seconds;
  t.diagnostic(`320x240 at 30 fps: H.264 view ${(h264Rate / 1024).toFixed(1)} KiB/s ` +
    `(${end.frames - start.frames} frames), MJPEG view ${(mjpegRate / 1024).toFixed(1)} KiB/s ` +
    `(${mjpegFrames - mjpegStart.frames} frames), over ${seconds.toFixed(2)} s`);
  assert.ok(end.bytes > start.bytes, 'the H.264 view received bytes');
});
