'use strict';
// The fault matrix: every fault switch of the simulated camera stack at every step it can hit
// (construction, start, capture). Each case must give exactly the documented error, keep the
// process alive, and leave the camera free: the trace shows the release, and a new Camera
// (with the fault switched off) constructs and captures.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runScript } = require('./helpers');

const INIT = 'Failed to initialize camera';
const MANAGER = 'Failed to start camera manager. Check if camera service is running.';
const BUSY = 'Failed to acquire camera. Camera may be in use by another process.';
const ALLOCATE = 'Failed to allocate buffers. Insufficient memory or invalid configuration.';
const START = 'Failed to start camera capture. Check camera permissions.';
const REFUSED = 'Capture stopped: the camera refused a request';
const DISCONNECTED = 'Capture stopped: camera disconnected';

// One row per fault and step. `from` is the call from which the fault fires (1: every call).
//   construct: new Camera throws Error INIT with `code` and, as `cause`, the engine's reason
//   start:     start() returns false, then exactly one error event with `message`
//   capture:   start() returns true and frames arrive as `frames` describes; with `ended`,
//              capture then stops on its own with exactly one error event of that message,
//              and the same line on stderr
const matrix = [
  { fault: 'managerStart', step: 'construct', code: 'LENTORA_CAMERA_MANAGER_FAILED', cause: MANAGER },
  { fault: 'acquire', step: 'construct', code: 'LENTORA_CAMERA_BUSY', cause: BUSY },
  // A refused configuration's cause says which step refused it.
  { fault: 'generateConfiguration', step: 'construct', code: 'LENTORA_CONFIGURATION_REFUSED',
    cause: 'Failed to generate camera configuration' },
  { fault: 'validate', value: 'invalid', step: 'construct', code: 'LENTORA_CONFIGURATION_REFUSED',
    cause: 'Invalid camera configuration after validation' },
  { fault: 'configure', step: 'construct', code: 'LENTORA_CONFIGURATION_REFUSED',
    cause: 'Failed to apply camera configuration: Input/output error' },
  { fault: 'allocate', step: 'start', message: ALLOCATE },
  { fault: 'noPlanes', step: 'start', message: ALLOCATE },
  { fault: 'createRequest', step: 'start', message: ALLOCATE },
  // Creating the fourth of the six requests fails: the three made so far must not leak.
  { fault: 'createRequest', from: 4, step: 'start', message: ALLOCATE },
  { fault: 'start', step: 'start', message: START },
  // Every request is refused from the first on: capture delivers nothing and says it stopped.
  { fault: 'queueRequest', step: 'capture', frames: { exactly: 0 }, ended: REFUSED },
  // The camera takes the first three of the six initial requests and no other: three frames.
  { fault: 'queueRequest', from: 4, step: 'capture', frames: { exactly: 3 }, ended: REFUSED },
  // All six go in and two come back again, then every requeue is refused: eight frames.
  { fault: 'queueRequest', from: 9, step: 'capture', frames: { exactly: 8 }, ended: REFUSED },
  // Unplugged before the fifth frame: four frames at least, then the requests still in flight
  // complete and every requeue is refused, which must not make a second error event.
  { fault: 'unplug', from: 5, step: 'capture', frames: { atLeast: 4 }, ended: DISCONNECTED },
  { fault: 'noTimestamp', step: 'capture', frames: { atLeast: 12, timestamps: 'zero' } },
  { fault: 'noTimestamp', from: 7, step: 'capture', frames: { atLeast: 12, timestamps: 'later zero' } },
  { fault: 'validate', value: 'adjusted', step: 'capture', frames: { atLeast: 12 } },
];

// The scenario value of a fault switch: true, a call number, or the validate result.
function faultValue(row) {
  if (row.fault === 'validate') return row.from ? { result: row.value, from: row.from } : row.value;
  return row.from ?? true;
}

// The child: one Camera under the fault, then the fault switched off and a second Camera.
function script(row) {
  return `
    const { Camera } = require(process.env.LENTORA_ROOT);
    const expectError = ${Boolean(row.message)};
    const ended = ${Boolean(row.ended)};
    const frames = ${JSON.stringify(row.frames ?? null)};
    const config = {
      streams: [{ type: 'jpeg', width: 64, height: 48 }, { type: 'rgb', width: 32, height: 24 }],
      controls: { targetFps: 1000 },
    };
    const report = { events: [] };
    const nextTurn = () => new Promise((resolve) => setImmediate(resolve));
    async function collect() {
      for (let i = 0; i < 4; i++) { global.gc(); await nextTurn(); }
    }

    async function underFault() {
      let camera;
      try {
        camera = new Camera(config);
      } catch (err) {
        report.thrown = {
          name: err.name, message: err.message, typeError: err instanceof TypeError,
          code: err.code, cause: err.cause,
        };
        return;
      }
      let wake = () => {};
      camera.on('frame', (event) => {
        report.events.push(event.type === 'frame'
          ? { type: 'frame', stream: event.stream, sequence: event.frame.sequence,
              timestamp: String(event.frame.timestamp), bytes: event.frame.data.length }
          : { ...event });
        wake();
      });
      report.started = camera.start();
      const frameCount = () => report.events.filter((e) => e.type === 'frame').length;
      const errorSeen = () => report.events.some((e) => e.type === 'error');
      if (ended) {
        // Capture ends by itself: wait for its error event and its frames, then a while more,
        // long enough for a second error event to show.
        const wanted = 2 * (frames.atLeast ?? frames.exactly);
        await new Promise((resolve) => {
          wake = () => { if (errorSeen() && frameCount() >= wanted) resolve(); };
          wake();
        });
        await new Promise((resolve) => setTimeout(resolve, 200));
      } else if (expectError) {
        // The error event is posted during start and delivered on a later turn.
        await new Promise((resolve) => { wake = resolve; if (report.events.length) resolve(); });
        for (let i = 0; i < 20; i++) await nextTurn();
      } else if (frames.atLeast) {
        // Both streams deliver per request: wait for that many of each.
        await new Promise((resolve) => {
          wake = () => { if (frameCount() >= 2 * frames.atLeast) resolve(); };
        });
      } else if (frames.exactly > 0) {
        // Exactly that many requests ever reach the camera, then capture goes quiet.
        await new Promise((resolve) => {
          wake = () => { if (frameCount() >= 2 * frames.exactly) resolve(); };
        });
      } else {
        // Nothing was queued: nothing can arrive. Give the loop a few turns all the same.
        for (let i = 0; i < 50; i++) await nextTurn();
      }
      camera.stop();
      // Nothing may come after stop, not even what was already in flight.
      for (let i = 0; i < 20; i++) await nextTurn();
      report.frameCount = frameCount();
      camera = null;
    }

    (async () => {
      await underFault();
      // The camera must be free again: the first Camera is gone, the fault switched off.
      await collect();
      process.env.LENTORA_SIM_CONFIG = '{}';
      const again = new Camera(config);
      let count = 0;
      await new Promise((resolve, reject) => {
        again.on('frame', (event) => {
          if (event.type === 'error') reject(new Error('second camera: ' + event.error));
          else if (++count === 6) resolve();
        });
        if (!again.start()) reject(new Error('second camera did not start'));
      });
      again.stop();
      report.secondCamera = count;
      console.log(JSON.stringify(report));
      process.exit(0);
    })().catch((err) => { console.error(err.stack); process.exit(1); });
  `;
}

for (const row of matrix) {
  const label = `${row.fault}${row.value ? '=' + row.value : ''}${row.from ? ' from call ' + row.from : ''}`;
  test(`fault ${label} at ${row.step}`, async () => {
    const result = await runScript(script(row), {
      sim: { faults: { [row.fault]: faultValue(row) } },
      args: ['--expose-gc'],
    });
    const context = `\nstdout:\n${result.stdout}\nstderr:\n${result.stderr.slice(-3000)}`;
    assert.equal(result.signal, null, `killed by ${result.signal}${context}`);
    assert.equal(result.code, 0, `exit ${result.code}${context}`);
    const report = JSON.parse(result.stdout);
    const frames = report.events.filter((e) => e.type === 'frame');
    const errors = report.events.filter((e) => e.type === 'error');

    // The fault fired (the simulated stack traces each firing).
    assert.ok(result.trace.some((l) => l.event === 'fault'), `fault never fired${context}`);

    if (row.step === 'construct') {
      assert.deepEqual(report.thrown,
        { name: 'Error', message: INIT, typeError: false, code: row.code, cause: row.cause });
      // The program has the reason as cause: stderr stays quiet.
      assert.ok(!result.stderr.includes(row.cause), `stderr line "${row.cause}"${context}`);
      assert.equal(report.events.length, 0);
    } else {
      assert.equal(report.thrown, undefined, `construction threw${context}`);
    }
    if (row.step === 'start' && row.message) {
      assert.equal(report.started, false);
      assert.deepEqual(errors, [{ type: 'error', error: row.message }]);
      assert.deepEqual(Object.keys(errors[0]), ['type', 'error']);
      assert.equal(frames.length, 0);
    }
    if (row.frames) {
      assert.equal(report.started, true);
      assert.deepEqual(errors, row.ended ? [{ type: 'error', error: row.ended }] : [], context);
      if (row.ended) {
        const lines = result.stderr.split('\n').filter((l) => l.startsWith('Capture stopped'));
        assert.equal(lines.length, 1, context);
        assert.ok(lines[0].startsWith(row.ended), context);
      }
      if (row.frames.exactly !== undefined) assert.equal(frames.length, 2 * row.frames.exactly);
      else assert.ok(frames.length >= 2 * row.frames.atLeast);
      // Per stream, sequences run from 0 without a gap.
      for (const stream of ['jpeg', 'rgb']) {
        const seqs = frames.filter((f) => f.stream === stream).map((f) => f.sequence);
        assert.deepEqual(seqs, seqs.map((_, i) => i), `${stream} sequences ${seqs}`);
      }
      if (row.frames.timestamps === 'zero') {
        assert.ok(frames.every((f) => f.timestamp === '0'), 'a frame without timestamp had one');
      } else if (row.frames.timestamps === 'later zero') {
        // Completions 1 to 6 carry timestamps, later ones none.
        for (const f of frames) {
          if (f.sequence < 6) assert.notEqual(f.timestamp, '0', `sequence ${f.sequence}`);
          else assert.equal(f.timestamp, '0', `sequence ${f.sequence}`);
        }
      } else {
        assert.ok(frames.every((f) => f.timestamp !== '0'), 'a frame lost its timestamp');
      }
    }

    // Every acquisition was given back, and the second Camera captured.
    const acquires = result.trace.filter((l) => l.event === 'acquire').length;
    const releases = result.trace.filter((l) => l.event === 'release').length;
    assert.equal(releases, acquires, `acquired ${acquires} times, released ${releases}${context}`);
    assert.equal(report.secondCamera, 6);
  });
}

test('after a failed start, stop() gives the camera back without waiting for the collector', async () => {
  // A program that sees the error event, calls stop() and opens a new Camera must get one.
  const result = await runScript(`
    const { Camera } = require(process.env.LENTORA_ROOT);
    const first = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
    first.on('error', () => {});
    const started = first.start();
    first.stop();
    process.env.LENTORA_SIM_CONFIG = '{}';
    let message = null;
    try { new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] }); } catch (err) { message = err.message; }
    console.log(JSON.stringify({ started, message, keep: typeof first }));
    process.exit(0);
  `, { sim: { faults: { allocate: true } } });
  assert.equal(result.code, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  assert.equal(report.started, false);
  assert.equal(report.message, null, 'the camera stayed acquired by the stopped Camera');
});

test('a conversion error on top of a failed initialisation throws once and the process lives', async () => {
  // The configuration fails to convert and the camera cannot be opened either: two errors at
  // once must still end as one exception from new Camera, not as the end of the process.
  const result = await runScript(`
    const { Camera } = require(process.env.LENTORA_ROOT);
    const configs = [
      { rawStream: { width: undefined } },
      { streams: [{}] },
      { streams: [{ type: 'jpeg', width: 'wide' }] },
      { streams: 5 },
      { controls: { brightness: 'bright' } },
      { jpegEncoderQueueSize: {} },
      { get streams() { throw new Error('getter'); } },
    ];
    const seen = [];
    for (const config of configs) {
      try { new Camera(config); seen.push('constructed'); } catch (err) {
        seen.push(err instanceof Error ? err.constructor.name : typeof err);
      }
    }
    console.log(JSON.stringify(seen));
  `, { sim: { faults: { acquire: true } } });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 0, result.stderr);
  const seen = JSON.parse(result.stdout);
  assert.equal(seen.length, 7);
  for (const kind of seen) assert.ok(['Error', 'TypeError'].includes(kind), kind);
});

test('a program that stops its camera on the capture-ended error event ends by itself', async () => {
  // The README's pattern: the handler refers to its camera and stops it on an error event. Both
  // ways capture ends on its own must leave nothing that keeps the process alive after stop().
  for (const faults of [{ unplug: 3 }, { queueRequest: 4 }]) {
    const result = await runScript(`
      const { Camera } = require(process.env.LENTORA_ROOT);
      const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }],
        controls: { targetFps: 1000 } });
      camera.on('frame', (event) => {
        if (event.type !== 'error') return;
        console.log(event.error);
        camera.stop();
      });
      camera.start();
    `, { sim: { faults }, timeoutMs: 20000 });
    assert.equal(result.code, 0, `${JSON.stringify(faults)}: ${result.stderr}`);
    assert.match(result.stdout, /^Capture stopped: /, JSON.stringify(faults));
    assert.equal(result.stdout.split('\n').filter(Boolean).length, 1, result.stdout);
  }
});
