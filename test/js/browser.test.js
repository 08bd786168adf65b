'use strict';
/* global document -- the callbacks given to page.waitForFunction() run in the browser */
// The live view in a real browser: headless Chromium opens the page of examples/mjpeg-server.js
// served over the simulated camera, sees the picture change from frame to frame, sees it get
// brighter when the brightness slider is moved (both measured on screenshots), and sees two
// sliders moved at once both reach the camera.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./live_server');
const { decodePng, meanLuma, openPage } = require('./chromium');

test('the live view streams in Chromium, the brightness slider brightens it, two sliders both count', async (t) => {
  const page = await openPage(t);
  if (!page)
    return;
  const server = await startServer(['--width', '320', '--height', '240', '--fps', '30']);
  t.after(() => server.stop());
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
