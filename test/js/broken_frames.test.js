'use strict';
// A buffer the camera marks as broken (FrameError) is never handed over as a frame: the other
// frames arrive as usual, the broken one's sequence number is missing from them, and standard
// error says what was dropped.

const test = require('node:test');
const assert = require('node:assert/strict');
const pattern = require('../../sim/pattern.js');
const { runCamera, traceEvents, jpegSize } = require('./camera_fixture');

test('broken buffers are not delivered: a gap in sequence, a stderr line, the good frames exact', async () => {
  // Completions 4 and 5 (sequences 3 and 4) come back with FrameError buffers.
  const sim = { faults: { frameError: { from: 4, count: 2 } } };
  const { report, trace, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 16 }, { type: 'jpeg', width: 64, height: 48 }],
      controls: { targetFps: 100 } });
    const seen = [];
    camera.on('frame', (event) => {
      if (event.type !== 'frame') { report({ error: event.error }); process.exit(1); }
      const { sequence, data } = event.frame;
      seen.push({ stream: event.stream, sequence, data: data.toString('base64') });
      // Both streams past the broken pair: a JPEG frame may come before or after its RGB twin.
      if (['rgb', 'jpeg'].every((s) => seen.some((f) => f.stream === s && f.sequence >= 7))) {
        camera.stop();
        report(seen);
        process.exit(0);
      }
    });
    camera.start();
  `, { sim });
  assert.equal(code, 0, stderr);
  const broken = traceEvents(trace, 'fault').filter((f) => f.step === 'frameError');
  assert.equal(broken.length, 2);
  // A loaded machine may also make the camera drop a frame (a gap of its own), so the test asks
  // only what the broken pair promises: 3 and 4 are missing, frames on both sides arrive, in order.
  for (const stream of ['rgb', 'jpeg']) {
    const sequences = report.filter((f) => f.stream === stream).map((f) => f.sequence);
    assert.ok(!sequences.includes(3) && !sequences.includes(4), `${stream}: 3 and 4 are missing (${sequences})`);
    assert.ok(sequences.some((n) => n < 3) && sequences.some((n) => n > 4), `${stream}: frames on both sides (${sequences})`);
    assert.deepEqual(sequences, [...sequences].sort((x, y) => x - y), `${stream}: in order`);
  }
  for (const frame of report) {
    const bytes = Buffer.from(frame.data, 'base64');
    // The JPEG stream, the larger, sets the crop the RGB stream shows.
    const streams = [{ width: 32, height: 16 }, { width: 64, height: 48 }];
    if (frame.stream === 'rgb') assert.ok(bytes.equals(pattern.rgb888(32, 16, frame.sequence, {}, { streams })));
    else assert.deepEqual(jpegSize(bytes), { width: 64, height: 48 });
  }
  // One line a second per kind: the first broken buffer is named, the others counted.
  assert.match(stderr, /^Broken frame not delivered: frame 3 of stream [01] \((rgb|jpeg)\) came as FrameError \(1 so far\)$/m);
});
