'use strict';
// Stills on demand: a JPEG stream marked onDemand is captured with every request and encoded
// only when capture() asks for it, so a full-size still beside a small live stream costs the
// live stream nothing until it is taken.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runToEnd, traceEvents } = require('./camera_fixture');
const { tempDir } = require('./helpers');

// The width and height djpeg (libjpeg-turbo's decoder) gives the image: it decodes the whole
// image, so a truncated or broken still fails here.
function decodedSize(bytes) {
  const file = path.join(tempDir('lentora-still-'), 'still.jpg');
  fs.writeFileSync(file, Buffer.from(bytes));
  const result = spawnSync('djpeg', ['-pnm', file], { maxBuffer: 64 << 20 });
  assert.equal(result.status, 0, `djpeg: ${result.stderr}`);
  const [, width, height] = /^P6\s+(\d+)\s+(\d+)/.exec(result.stdout.subarray(0, 32).toString('latin1'));
  return { width: Number(width), height: Number(height) };
}

test('stills decode at full size while the small stream keeps every frame', async () => {
  const { reports, trace } = await runToEnd(`
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 320, height: 240 },
      { type: 'jpeg', width: 2304, height: 1296, onDemand: true }] });
    const preview = [];
    let large = 0;
    camera.on('frame', (event) => {
      if (event.type === 'error') throw new Error(event.error);
      preview.push(event.frame.sequence);
      if (event.frame.data.length > 100000) large++;
    });
    camera.start();
    (async () => {
      for (let i = 0; i < 3; i++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        const still = await camera.capture({ stream: 1 });
        report({ still: [...still.frame.data], sequence: still.frame.sequence, stream: still.stream });
      }
      let refused;
      try { camera.frames({ stream: 1 }); } catch (err) { refused = err.message; }
      camera.stop();
      report({ preview, large, refused });
    })();
  `);
  const stills = reports.slice(0, 3);
  const { preview, large, refused } = reports[3];
  for (const still of stills) {
    assert.equal(still.stream, 'jpeg');
    assert.deepEqual(decodedSize(still.still), { width: 2304, height: 1296 });
  }
  assert.ok(stills[0].sequence < stills[1].sequence && stills[1].sequence < stills[2].sequence);
  assert.equal(large, 0, 'the handler never receives a still');
  assert.deepEqual(preview, preview.map((_, i) => i), 'the small stream lost no frame');
  // ... and went on while the stills were taken (stop() right after the last one drops what is
  // still queued behind it).
  assert.ok(preview[preview.length - 1] > stills[1].sequence, `preview frames up to ${preview.at(-1)}`);
  assert.equal(refused, 'frames(): stream 1 is on demand: its frames come only from capture()');
  // The on-demand stream is configured, and its buffer travels with every request.
  const [configured] = traceEvents(trace, 'configure');
  assert.deepEqual(configured.streams.slice(-2).map((s) => [s.width, s.height]), [[320, 240], [2304, 1296]]);
});

test('a camera whose one stream is on demand takes stills from a stopped camera', async () => {
  const { report } = await runToEnd(`
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 640, height: 480, onDemand: true }] });
    (async () => {
      const first = await camera.capture();
      const second = await camera.capture();
      camera.close();
      report({ sizes: [first.frame.data.length, second.frame.data.length], first: [...first.frame.data] });
    })();
  `);
  assert.deepEqual(decodedSize(report.first), { width: 640, height: 480 });
  assert.ok(report.sizes.every((n) => n > 0));
});

test('onDemand is for JPEG streams and takes a boolean', async () => {
  const { report } = await runToEnd(`
    const attempt = (stream) => {
      try { new Camera({ streams: [stream] }).close(); return 'opened'; } catch (err) { return err.name + ': ' + err.message; }
    };
    report({
      rgb: attempt({ type: 'rgb', onDemand: true }),
      rgbOff: attempt({ type: 'rgb', onDemand: false }),
      text: attempt({ type: 'jpeg', onDemand: 'yes' }),
      unset: attempt({ type: 'jpeg', onDemand: undefined }),
    });
  `);
  assert.deepEqual(report, {
    rgb: 'TypeError: streams[0].onDemand is for jpeg streams only',
    rgbOff: 'opened',
    text: 'TypeError: streams[0].onDemand must be true or false (got "yes")',
    unset: 'opened',
  });
});
