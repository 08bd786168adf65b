'use strict';
// A Camera and the environments it lives in: one camera for two objects, worker threads,
// and the environment ending while capture runs.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents } = require('./camera_fixture');

const CONFIG = "{ streams: [{ type: 'jpeg', width: 160, height: 120 }, { type: 'rgb', width: 32, height: 32 }], controls: { targetFps: 200 } }";

test('a second Camera on the same camera fails, and the first one goes on', async () => {
  const { reports, code, signal, stderr } = await runCamera(`
    const first = new Camera(${CONFIG});
    try { new Camera(${CONFIG}); report('second constructed'); } catch (err) {
      report({ message: err.message, code: err.code });
    }
    let frames = 0;
    first.on('frame', () => {
      if (++frames === 10) { first.stop(); report({ frames }); process.exit(0); }
    });
    first.start();
  `);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  assert.deepEqual(reports,
    [{ message: 'Failed to initialize camera', code: 'LENTORA_CAMERA_BUSY' }, { frames: 10 }]);
});

// Worker code capturing `frames` RGB frames and posting their sequences back; then `then` runs
// inside the handler.
const workerCapture = (frames, then) => `
  const { parentPort } = require('node:worker_threads');
  const { Camera } = require(process.env.LENTORA_ROOT);
  const camera = new Camera(${CONFIG});
  const sequences = [];
  camera.on('frame', ({ stream, frame }) => {
    if (stream !== 'rgb' || sequences.length === ${frames}) return;
    sequences.push(frame.sequence);
    if (sequences.length === ${frames}) {
      parentPort.postMessage(sequences);
      ${then}
    }
  });
  camera.start();
`;

test('a Camera captures in a worker thread, and the camera is free once the worker ends', async () => {
  const { reports, code, stderr } = await runCamera(`
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(${JSON.stringify(workerCapture(8, 'camera.stop();'))}, { eval: true });
    worker.once('message', async (sequences) => {
      report({ sequences });
      await worker.terminate();
      const camera = new Camera(${CONFIG});
      camera.on('frame', () => { camera.stop(); report('main captured'); process.exit(0); });
      camera.start();
    });
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(reports, [{ sequences: [0, 1, 2, 3, 4, 5, 6, 7] }, 'main captured']);
});

test('a worker terminated while its camera runs releases the camera', async () => {
  const { reports, trace, code, signal, stderr } = await runCamera(`
    const { Worker } = require('node:worker_threads');
    const ways = [
      // The worker's thread stays in its handler: the capture threads fill the queue and wait
      // for it, until the worker is terminated.
      ${JSON.stringify(workerCapture(5, 'for (;;);'))},
      // The worker is terminated while events pour in: those still queued are dropped.
      ${JSON.stringify(workerCapture(5, 'const until = Date.now() + 30; while (Date.now() < until);'))},
    ];
    (async () => {
      for (let round = 0; round < 4; round++) {
        const worker = new Worker(ways[round % 2], { eval: true });
        await new Promise((resolve) => worker.once('message', resolve));
        await worker.terminate();
        report({ round });
      }
      const camera = new Camera(${CONFIG});
      camera.on('frame', () => { camera.stop(); report('main captured'); process.exit(0); });
      camera.start();
    })();
  `);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  assert.deepEqual(reports, [{ round: 0 }, { round: 1 }, { round: 2 }, { round: 3 }, 'main captured']);
  assert.equal(traceEvents(trace, 'acquire').length, 5);
  assert.ok(traceEvents(trace, 'release').length >= 4, 'each worker gave the camera back');
});

test('the process ends cleanly while capture runs', async () => {
  const endings = [
    ['process.exit() in a handler', 0, "camera.on('frame', () => { if (++n === 5) process.exit(0); });"],
    ['process.exit() from a timer while the queue is full', 0,
      "camera.on('frame', () => { if (++n === 3) { const t = Date.now() + 100; while (Date.now() < t); setTimeout(() => process.exit(0), 0); } });"],
    ['an uncaught exception in a handler', 1,
      "camera.on('frame', () => { if (++n === 5) throw new Error('boom'); });"],
  ];
  for (const [name, exitCode, body] of endings) {
    const { code, signal, stderr, trace } = await runCamera(`
      const camera = new Camera(${CONFIG});
      let n = 0;
      ${body}
      camera.start();
    `);
    assert.equal(signal, null, `${name}: ${stderr}`);
    assert.equal(code, exitCode, `${name}: ${stderr}`);
    // Capture was stopped and the camera given back before the process went away.
    const last = trace.filter((line) => ['stop', 'release'].includes(line.event)).map((l) => l.event);
    assert.deepEqual(last, ['stop', 'release'], name);
  }
});

test('a script that ends with a constructed Camera exits and gives the camera back', async () => {
  const { code, trace, stderr } = await runCamera(`
    const camera = new Camera(${CONFIG});
    camera.on('data', () => {});
    report(camera.getCapabilities().afModes.length);
  `);
  assert.equal(code, 0, stderr);
  assert.equal(traceEvents(trace, 'acquire').length, 1);
  assert.equal(traceEvents(trace, 'release').length, 1);
});

test('a running Camera that nothing references is not collected: capture goes on until stop()', async () => {
  const { reports, trace, code, signal, stderr } = await runCamera(`
    let camera = new Camera(${CONFIG});
    let frames = 0;
    camera.on('frame', () => {
      // A slow handler: the capture threads wait on the full queue when collection comes.
      if (++frames === 3) {
        const until = Date.now() + 50;
        while (Date.now() < until);
        report('collecting');
        setImmediate(collect);
      }
      if (frames === 40) {
        report('still running');
        camera.stop();
      }
    });
    camera.start();
    // The handler's camera variable is all that refers to the Camera from here on.
  `);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  assert.deepEqual(reports, ['collecting', 'still running']);
  const last = trace.filter((line) => ['stop', 'release'].includes(line.event)).map((l) => l.event);
  assert.deepEqual(last, ['stop', 'release']);
});
