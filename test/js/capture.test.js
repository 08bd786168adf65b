'use strict';
// capture(), close() and the one-handler warning, as programs use them: a snapshot script that
// only awaits capture() and ends by itself, a capture beside a running handler, a camera given
// back at once by close(), faults that reject the promise with a code.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runToEnd: program, traceEvents, jpegSize } = require('./camera_fixture');

// Each program ends by itself: a capture that kept the process alive after its promise settled
// would be killed by the time limit.

test('capture() on a stopped camera starts it, takes one frame per stream and stops it again', async () => {
  const { reports, trace } = await program(`
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 320, height: 240 },
      { type: 'rgb', width: 64, height: 48 }] });
    (async () => {
      const first = await camera.capture();
      const rgb = await camera.capture({ stream: 1 });
      report({ stream: first.stream, keys: Object.keys(first.frame), jpeg: [...first.frame.data],
        rgbStream: rgb.stream, rgbLength: rgb.frame.data.length });
      // A turn later the first capture has stopped; the camera is still this Camera's.
      await new Promise((resolve) => setTimeout(resolve, 50));
      const again = await camera.capture({ settleFrames: 0 });
      report({ again: again.frame.sequence, controls: camera.getControls().targetFps });
    })();
  `);
  const [first, again] = reports;
  assert.equal(first.stream, 'jpeg');
  assert.deepEqual(first.keys, ['data', 'timestamp', 'sequence', 'width', 'height', 'stride', 'format', 'streamIndex'], 'no metadata unless asked');
  assert.deepEqual(jpegSize(first.jpeg), { width: 320, height: 240 });
  assert.equal(first.rgbStream, 'rgb');
  assert.equal(first.rgbLength, 64 * 48 * 3);
  assert.equal(again.again, 0, 'settleFrames 0 takes the first frame of the new capture');
  assert.equal(again.controls, 30);
  // Two captures, each started and stopped; one acquisition, given back at the end.
  assert.equal(traceEvents(trace, 'start').length, 2);
  assert.equal(traceEvents(trace, 'stop').length, 2);
  assert.equal(traceEvents(trace, 'acquire').length, 1);
});

test('capture() waits for exposure to settle, or for settleFrames frames where the camera does not say', async () => {
  const script = `
    const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }],
      controls: { targetFps: 200 } });
    (async () => {
      const out = {};
      for (const settleFrames of [undefined, 0, 4]) {
        const event = await camera.capture({ settleFrames });
        out[String(settleFrames)] = event.frame.sequence;
        await new Promise((resolve) => setTimeout(resolve, 20)); // each capture on its own
      }
      report(out);
    })();
  `;
  // The default camera reports AeLocked: the first frame of a request that says so at a steady
  // exposure (the second at the earliest, well before the 30th), or the fifth with settleFrames 4.
  const locked = await program(script);
  assert.equal(locked.report[0], 0);
  assert.ok(locked.report.undefined >= 1 && locked.report.undefined < 30, `default: ${locked.report.undefined}`);
  assert.ok(locked.report[4] >= 1 && locked.report[4] <= 4, `settleFrames 4: ${locked.report[4]}`);
  // Without AeEnable the camera reports no lock: exactly settleFrames frames go by.
  const silent = await program(script, { sim: { cameras: [{ controls: { AeEnable: null } }] } });
  assert.deepEqual(silent.report, { undefined: 30, 0: 0, 4: 4 });
});

test('the frame capture() takes comes from a request with exposure converged and applied', async () => {
  // On a board (and the simulated camera) the exposure the algorithm chose reaches the sensor a
  // couple of frames later: the frame taken must say locked and carry the exposure of the
  // request before it.
  const { report, trace } = await program(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }], metadata: true });
    camera.capture().then((event) => report({ sequence: event.frame.sequence, metadata: event.frame.metadata }));
  `);
  assert.equal(report.metadata.aeLocked, true);
  const completed = new Map(traceEvents(trace, 'complete').filter((c) => c.status === 'complete')
    .map((c) => [c.sequence, c.metadata]));
  const before = completed.get(report.sequence - 1);
  assert.ok(before, `request ${report.sequence - 1} completed`);
  assert.equal(report.metadata.exposureTime, before.ExposureTime);
  assert.equal(report.metadata.analogueGain, before.AnalogueGain);
});

test('capture() on a running camera takes the next frame and leaves the handler every frame', async () => {
  const { report } = await program(`
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 64, height: 48 }] });
    const seen = [];
    camera.on('frame', (event) => {
      if (event.type === 'error') throw new Error(event.error);
      seen.push(event.frame.sequence);
    });
    camera.start();
    (async () => {
      const taken = [];
      for (let i = 0; i < 3; i++) taken.push((await camera.capture()).frame.sequence);
      camera.stop();
      report({ seen, taken });
    })();
  `);
  assert.deepEqual(report.seen, report.seen.map((_, i) => i), 'the handler lost no frame');
  for (const sequence of report.taken) assert.ok(report.seen.includes(sequence), `frame ${sequence}`);
  assert.ok(report.taken[0] < report.taken[1] && report.taken[1] < report.taken[2]);
});

test('capture() rejects with the error event as an Error with a code', async () => {
  const cases = [
    { name: 'the camera does not start', faults: { start: true }, code: 'LENTORA_START_FAILED',
      message: 'Failed to start camera capture. Check camera permissions.' },
    { name: 'the buffers cannot be allocated', faults: { allocate: true }, code: 'LENTORA_START_FAILED',
      message: 'Failed to allocate buffers. Insufficient memory or invalid configuration.' },
    { name: 'the camera is unplugged while exposure settles', faults: { unplug: 3 },
      code: 'LENTORA_CAMERA_DISCONNECTED', message: 'Capture stopped: camera disconnected' },
  ];
  for (const c of cases) {
    const { report } = await program(`
      const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
      camera.capture({ settleFrames: 100 }).then(
        (event) => report({ resolved: event.frame.sequence }),
        (err) => report({ name: err.name, message: err.message, code: err.code }));
    `, { sim: { cameras: [{ controls: { AeEnable: null } }], faults: c.faults } });
    assert.deepEqual(report, { name: 'Error', message: c.message, code: c.code }, c.name);
  }
});

test('capture() and frames() refuse bad options by name, and a stopped or closed camera clearly', async () => {
  const { report } = await program(`
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 32, height: 24 },
      { type: 'jpeg', width: 64, height: 48 }] });
    const outcome = (promise) => promise.then(() => 'resolved', (err) => err.name + ': ' + err.message);
    (async () => {
      const out = {
        stream: await outcome(camera.capture({ stream: 2 })),
        fraction: await outcome(camera.capture({ stream: 0.5 })),
        text: await outcome(camera.capture('first')),
        settle: await outcome(camera.capture({ settleFrames: -1 })),
        signal: await outcome(camera.capture({ signal: {} })),
        // Streams of one kind are told apart: the second JPEG stream's frame is its own.
        twin: await camera.capture({ stream: 1 }).then((event) => [...event.frame.data]),
        aborted: await outcome(camera.capture({ signal: AbortSignal.abort() })),
      };
      try { camera.frames({ maxQueued: 0 }); } catch (err) { out.maxQueued = err.name + ': ' + err.message; }
      camera.on('frame', () => {});
      camera.start();
      await new Promise((resolve) => setTimeout(resolve, 30));
      camera.stop();
      const stopped = await camera.capture().catch((err) => err);
      out.stopped = [stopped.code, stopped.message];
      report(out);
    })();
  `);
  assert.deepEqual(jpegSize(report.twin), { width: 64, height: 48 });
  delete report.twin;
  assert.deepEqual(report, {
    stream: 'RangeError: capture(): stream must be an integer from 0 to 1',
    fraction: 'RangeError: capture(): stream must be an integer from 0 to 1',
    text: 'TypeError: capture() options must be an object',
    settle: 'RangeError: capture(): settleFrames must be an integer from 0 to 1000',
    signal: 'TypeError: capture(): signal must be an AbortSignal',
    aborted: 'AbortError: The operation was aborted',
    maxQueued: 'RangeError: frames(): maxQueued must be an integer from 1 to 64',
    stopped: ['LENTORA_CAMERA_STOPPED',
      'The camera was stopped and given back: construct a new Camera to capture again'],
  });
});

test('an abort while exposure settles rejects at once and ends the capture', async () => {
  const { report, trace } = await program(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
    camera.capture({ settleFrames: 1000, signal: AbortSignal.timeout(200) })
      .catch((err) => report({ name: err.name, code: err.code, cause: err.cause.name }));
  `, { sim: { cameras: [{ controls: { AeEnable: null } }] } });
  assert.deepEqual(report, { name: 'AbortError', code: 'ABORT_ERR', cause: 'TimeoutError' });
  assert.equal(traceEvents(trace, 'stop').length, 1);
});

test('close() gives the camera back at once, started or not, and later calls fail clearly', async () => {
  const { report, trace } = await program(`
    const out = {};
    // Never started: without close() the next Camera would find the camera busy.
    const idle = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
    idle.close();
    idle.close();
    const running = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
    const pending = running.capture({ settleFrames: 1000 }).catch((err) => err.code);
    running.getControls();
    running.setControls({ brightness: 0.1 });
    running.getCapabilities();
    setTimeout(async () => {
      running[Symbol.dispose]();
      out.pending = await pending;
      const after = [];
      for (const call of [() => running.start(), () => running.stop(), () => running.getControls(),
        () => running.setControls({}), () => running.getCapabilities(), () => running.on('frame', () => {})]) {
        try { call(); after.push('no error'); } catch (err) { after.push(err.code + ': ' + err.message); }
      }
      out.after = [...new Set(after)];
      out.capture = await running.capture().catch((err) => err.code);
      try { running.frames(); out.frames = await running.frames().next().catch((err) => err.code); } catch (err) { out.frames = err.message; }
      const third = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
      out.third = (await third.capture({ settleFrames: 0 })).frame.data.length;
      third.close();
      report(out);
    }, 100);
  `, { sim: { cameras: [{ controls: { AeEnable: null } }] } });
  assert.equal(report.pending, 'LENTORA_CAMERA_CLOSED');
  assert.deepEqual(report.after, ['LENTORA_CAMERA_CLOSED: Camera is closed']);
  assert.equal(report.capture, 'LENTORA_CAMERA_CLOSED');
  assert.equal(report.frames, 'LENTORA_CAMERA_CLOSED');
  assert.equal(report.third, 32 * 24 * 3);
  assert.equal(traceEvents(trace, 'acquire').length, 3);
  assert.equal(traceEvents(trace, 'release').length, 3);
});

test("on('error', g) after on('frame', f) warns once, and g still receives every event", async () => {
  const { report, stderr } = await program(`
    const warnings = [];
    process.on('warning', (w) => warnings.push({ name: w.name, code: w.code, message: w.message }));
    const make = () => new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
    // The same function under both names, and a replacement under the same name: nothing to
    // warn about.
    const quiet = make();
    const same = () => {};
    quiet.on('frame', same);
    quiet.on('error', same);
    quiet.on('error', () => {});
    quiet.close();
    const first = make();
    first.on('frame', () => {});
    let frames = 0;
    first.on('error', (event) => {
      if (event.type !== 'frame' || ++frames !== 3) return;
      first.close();
      const second = make();
      second.on('error', () => {});
      second.on('frame', () => {});
      second.close();
      setTimeout(() => report({ warnings, frames }), 50);
    });
    first.start();
  `);
  assert.equal(report.frames, 3, 'frames reach the handler given under "error"');
  assert.equal(report.warnings.length, 1, stderr);
  const [warning] = report.warnings;
  assert.equal(warning.name, 'Warning');
  assert.equal(warning.code, 'LENTORA_ONE_HANDLER');
  assert.match(warning.message, /^camera\.on\('error', handler\) replaced the handler given to camera\.on\('frame'\)/);
  assert.match(warning.message, /event\.type/);
});
