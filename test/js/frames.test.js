'use strict';
// frames(): `for await` over a camera's frames as programs write it: a loop that breaks, a loop
// slower than the camera (memory stays bounded, the newest frames come), an error in the middle,
// a throw in the loop body, and a loop beside a running handler.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runToEnd: program, traceEvents } = require('./camera_fixture');
const { residentMemoryUnavailable } = require('./helpers');

// A sanitizer's shadow memory and allocator make resident memory say nothing about frames held.
const sanitized = Boolean(process.env.LENTORA_SANITIZED);

// Every program ends by itself: a loop that left capture running would be killed by the time
// limit.

test('break, return and a throw in the loop end the capture the loop started', async () => {
  const { reports, trace } = await program(`
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 64, height: 48 },
      { type: 'rgb', width: 32, height: 24 }] });
    async function firstOf(count, stream, settleFrames) {
      const sequences = [];
      for await (const event of camera.frames({ stream, settleFrames })) {
        sequences.push([event.stream, event.frame.sequence]);
        if (sequences.length === count) return sequences;
      }
    }
    (async () => {
      // Every frame from the first, and from the first settled one (the second at the earliest).
      const rgb = await firstOf(5, 1, 0);
      await new Promise((resolve) => setTimeout(resolve, 50));
      report({ rgb, settled: await firstOf(1, 0) });
      await new Promise((resolve) => setTimeout(resolve, 50));
      let thrown;
      try {
        for await (const event of camera.frames()) throw new Error('bad frame ' + event.frame.sequence);
      } catch (err) { thrown = err.message; }
      report({ thrown });
      await new Promise((resolve) => setTimeout(resolve, 50));
      const both = [];
      for await (const event of camera.frames({ maxQueued: 8 })) {
        both.push(event.stream);
        if (both.length === 6) break;
      }
      report({ both });
    })();
  `);
  const [first, second, third] = reports;
  assert.deepEqual(first.rgb, [0, 1, 2, 3, 4].map((n) => ['rgb', n]), 'every frame, in order');
  assert.equal(first.settled[0][0], 'jpeg');
  assert.ok(first.settled[0][1] >= 1, 'a loop that starts the camera begins with a settled frame');
  assert.match(second.thrown, /^bad frame [1-9]\d*$/, 'the first settled frame');
  assert.deepEqual(new Set(third.both), new Set(['jpeg', 'rgb']));
  // Four loops, four captures, each stopped when its loop ended.
  assert.equal(traceEvents(trace, 'start').length, 4);
  assert.equal(traceEvents(trace, 'stop').length, 4);
});

test('a loop slower than the camera gets the newest frames and holds at most maxQueued', async (t) => {
  // 640x480 RGB frames at 100 frames/s for a loop that takes 100 ms per frame: queued without a
  // bound, the frames the loop has not taken would pile up (0.9 MiB each). The loop goes on
  // until 40 frames have been dropped, however fast the machine gives them.
  const { report } = await program(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 640, height: 480 }],
      controls: { targetFps: 100 } });
    (async () => {
      const frames = camera.frames({ maxQueued: 2 });
      await frames.next();
      global.gc();
      const before = process.memoryUsage().rss;
      let peak = 0;
      let last = -1;
      let gaps = 0;
      for await (const event of frames) {
        if (event.frame.sequence > last + 1) gaps++;
        last = event.frame.sequence;
        await new Promise((resolve) => setTimeout(resolve, 100));
        // What is held, not what awaits the collector: dropped frames are garbage at once.
        global.gc();
        peak = Math.max(peak, process.memoryUsage().rss - before);
        if (frames.dropped >= 40) break;
      }
      report({ dropped: frames.dropped, gaps, last, peakMiB: peak / 1048576 });
    })();
  `, { env: { MALLOC_MMAP_THRESHOLD_: String(128 << 10) } });
  assert.ok(report.dropped >= 40, `dropped ${report.dropped}`);
  assert.ok(report.gaps > 0, 'the loop skipped ahead to newer frames');
  if (!sanitized && !residentMemoryUnavailable(t))
    assert.ok(report.peakMiB < 48, `resident memory grew by ${report.peakMiB.toFixed(1)} MiB`);
});

test('an error event ends the loop with a rejected next(), after the frames before it', async () => {
  const { report, trace } = await program(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
    (async () => {
      const sequences = [];
      try {
        for await (const event of camera.frames({ maxQueued: 16, settleFrames: 0 })) sequences.push(event.frame.sequence);
        report({ ended: 'without an error', sequences });
      } catch (err) {
        report({ code: err.code, message: err.message, sequences });
      }
    })();
  `, { sim: { faults: { unplug: 4 } } });
  assert.equal(report.code, 'LENTORA_CAMERA_DISCONNECTED');
  assert.equal(report.message, 'Capture stopped: camera disconnected');
  assert.ok(report.sequences.length >= 3, `frames before the unplug: ${report.sequences}`);
  assert.equal(traceEvents(trace, 'stop').length, 1);
});

test('beside a running handler the loop takes frames and stop() ends it', async () => {
  const { report } = await program(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
    const seen = [];
    camera.on('frame', (event) => seen.push(event.frame.sequence));
    camera.start();
    (async () => {
      const looped = [];
      for await (const event of camera.frames()) {
        looped.push(event.frame.sequence);
        if (looped.length === 5) setImmediate(() => camera.stop());
      }
      report({ seen, looped });
    })();
  `);
  assert.deepEqual(report.seen, report.seen.map((_, i) => i), 'the handler lost no frame');
  assert.ok(report.looped.length >= 5);
  for (const sequence of report.looped) assert.ok(report.seen.includes(sequence));
});
