'use strict';
// on(), start() and stop(): the one handler slot, its replacement while capture runs, and
// stopping from everywhere, including from inside the handler.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents } = require('./camera_fixture');
const { fastModes } = require('./helpers');

const RGB_CAMERA = "new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }], controls: { targetFps: 200 } })";

test('on() refuses anything but a name and a function, and ignores other names', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    const camera = ${RGB_CAMERA};
    const outcome = (fn) => {
      try { return { result: fn() === undefined ? 'undefined' : 'value' }; } catch (err) {
        return { name: err.name, message: err.message, isTypeError: err instanceof TypeError };
      }
    };
    report({
      noFunction: outcome(() => camera.on('frame')),
      numberName: outcome(() => camera.on(1, () => {})),
      swapped: outcome(() => camera.on(() => {}, 'frame')),
      noArguments: outcome(() => camera.on()),
      otherName: outcome(() => camera.on('data', () => {})),
      upperCase: outcome(() => camera.on('FRAME', () => {})),
      startWithoutHandler: outcome(() => camera.start()),
      stopNeverStarted: outcome(() => camera.stop()),
      stopAgain: outcome(() => camera.stop()),
    });
  `);
  assert.equal(code, 0, stderr);
  const refused = { name: 'TypeError', message: 'Expected event name and callback', isTypeError: true };
  assert.deepEqual(report, {
    noFunction: refused,
    numberName: refused,
    swapped: refused,
    noArguments: refused,
    otherName: { result: 'undefined' },
    upperCase: { result: 'undefined' },
    startWithoutHandler: { name: 'Error', message: 'Event handler not set', isTypeError: false },
    stopNeverStarted: { result: 'undefined' },
    stopAgain: { result: 'undefined' },
  });
  assert.deepEqual(traceEvents(trace, 'start'), [], 'the camera was never started');
  assert.deepEqual(traceEvents(trace, 'allocate'), [], 'nor given buffers');
});

test('"frame" and "error" fill one slot: the handler installed last gets every event', async () => {
  const { report, code, stderr } = await runCamera(`
    const camera = ${RGB_CAMERA};
    const got = { f: 0, g: 0 };
    camera.on('frame', () => got.f++);
    camera.on('error', (event) => {
      if (event.type !== 'frame') return;
      if (++got.g === 5) { camera.stop(); report(got); process.exit(0); }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(report, { f: 0, g: 5 });
});

test('replacing the handler while capture runs: earlier posts to the old, later to the new', async () => {
  const { report, code, stderr } = await runCamera(`
    const camera = ${RGB_CAMERA};
    const first = [];
    const second = [];
    camera.on('frame', ({ frame }) => {
      first.push(frame.sequence);
      if (first.length === 10) {
        camera.on('frame', ({ frame }) => {
          second.push(frame.sequence);
          if (second.length === 20) { camera.stop(); report({ first, second }); process.exit(0); }
        });
      }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  const { first, second } = report;
  // Events already queued for the old handler (at most 4) still reach it.
  assert.ok(first.length >= 10 && first.length <= 14, `old handler got ${first.length}`);
  assert.ok(Math.max(...first) < Math.min(...second), 'every later event goes to the new handler');
  const all = [...first, ...second];
  assert.deepEqual(all, Array.from({ length: all.length }, (_, i) => i), 'no event lost or doubled');
});

test('replacing the handler many times under a flood of events loses and doubles nothing', async () => {
  const { report, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 16, height: 16 }],
      controls: { targetFps: 0 } });
    const seen = [];
    let replacements = 0;
    function install() {
      const mine = ++replacements;
      camera.on(mine % 2 ? 'frame' : 'error', ({ frame }) => {
        seen.push(frame.sequence);
        if (seen.length === 300) { camera.stop(); report({ seen, replacements }); process.exit(0); }
        if (seen.length % 3 === 0) install();
      });
    }
    install();
    camera.start();
  `, { sim: fastModes() });
  assert.equal(code, 0, stderr);
  assert.deepEqual(report.seen, Array.from({ length: 300 }, (_, i) => i));
  assert.ok(report.replacements >= 100);
});

test('stop() from inside the handler returns, and the process goes on', async () => {
  const { reports, trace, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [
      { type: 'jpeg', width: 320, height: 240 }, { type: 'rgb', width: 64, height: 48 },
    ], controls: { targetFps: 0 }, jpegEncoderQueueSize: 2 });
    let frames = 0;
    camera.on('frame', () => {
      frames++;
      if (frames === 3) {
        // The queue of 4 is full and the capture threads wait for this very thread.
        camera.stop();
        report('stopped inside the handler');
        setTimeout(() => { report({ afterStop: frames }); process.exit(0); }, 50);
      }
    });
    camera.start();
  `, { sim: fastModes() });
  assert.equal(code, 0, stderr);
  assert.equal(reports[0], 'stopped inside the handler');
  // Events posted before the stop may still arrive: no more than the queue held.
  assert.ok(reports[1].afterStop <= 3 + 4, `${reports[1].afterStop} frames`);
  assert.equal(traceEvents(trace, 'stop').length, 1);
  assert.ok(traceEvents(trace, 'release').length >= 1, 'the camera was given back');
});

test('start() after stop() throws nothing, returns false and an error event follows', async () => {
  const { reports, code, stderr } = await runCamera(`
    const camera = ${RGB_CAMERA};
    let frames = 0;
    camera.on('frame', (event) => {
      if (event.type === 'error') {
        report({ error: event.error, keys: Object.keys(event) });
        if (event.error.startsWith('Failed to allocate')) process.exit(0);
        return;
      }
      if (++frames === 2) {
        camera.stop();
        camera.stop();
        report({ restarted: camera.start() });
      }
    });
    report({ started: camera.start(), again: camera.start() });
  `);
  assert.equal(code, 0, stderr);
  const errors = reports.filter((r) => r.error);
  assert.deepEqual(reports[0], { started: true, again: false });
  assert.deepEqual(reports.find((r) => 'restarted' in r), { restarted: false });
  // The second start while running reports first; the start after stop reports last.
  assert.equal(errors[0].error, 'Capture already running');
  assert.deepEqual(errors[errors.length - 1], {
    error: 'Failed to allocate buffers. Insufficient memory or invalid configuration.',
    keys: ['type', 'error'],
  });
});

test('start() from a handler while the queue is full returns at once; its error follows', async () => {
  const { reports, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 16, height: 16 }],
      controls: { targetFps: 0 } });
    let frames = 0;
    camera.on('frame', (event) => {
      if (event.type === 'error') {
        report({ error: event.error, frames });
        camera.stop();
        process.exit(0);
      }
      if (++frames !== 2) return;
      // Let the capture thread fill the queue of 4 and wait on it, then post from here. It needs
      // a few wake-ups of three threads (100 ms was seen too short on two loaded cores), and
      // frames drawn at allocation (static), since under ThreadSanitizer a raw frame drawn whole
      // while exposure settles outlasts 300 ms.
      const until = Date.now() + 300;
      while (Date.now() < until);
      report({ started: camera.start() });
    });
    camera.start();
  `, { sim: fastModes({ static: true }) });
  assert.equal(code, 0, stderr);
  assert.deepEqual(reports[0], { started: false });
  assert.equal(reports[1].error, 'Capture already running');
  // The error was posted after the frames already waiting, and reaches the handler after them.
  assert.ok(reports[1].frames >= 2 + 4, `${reports[1].frames} frames before the error`);
});
