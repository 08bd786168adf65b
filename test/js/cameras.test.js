'use strict';
// Several cameras: Camera.list(), choosing the camera by index or id, unknown choices, and two
// cameras of one process capturing at the same time.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents } = require('./camera_fixture');

const CAMERAS = [
  { id: '/base/axi/pcie@120000/rp1/i2c@88000/imx219@10', model: 'imx219', location: 'front',
    rotation: 180, sensor: { width: 1640, height: 1232 } },
  { id: '/base/axi/pcie@120000/rp1/i2c@80000/imx708@1a', model: 'imx708', location: 'back',
    sensor: { width: 2304, height: 1296 } },
  { id: 'usb-0000:01:00.0-1.2', model: 'HD Webcam', location: 'external', lens: false,
    sensor: { width: 1280, height: 720 } },
];
const SCENARIO = { cameras: CAMERAS };

test('Camera.list() gives every camera with what it reports, in libcamera\'s order', async () => {
  const cases = [
    { name: 'three cameras', sim: SCENARIO, expected: CAMERAS.map((c) => ({
      id: c.id, model: c.model, location: c.location, rotation: c.rotation ?? 0,
      pixelArraySize: c.sensor,
    })) },
    { name: 'no camera', sim: { cameras: [] }, expected: [] },
  ];
  for (const c of cases) {
    const { report, code, stderr } = await runCamera(`
      const first = Camera.list();
      // While a camera is open the list comes from the same camera manager.
      const camera = first.length ? new Camera({ camera: first.length - 1 }) : null;
      const second = Camera.list();
      report({ first, second, same: first !== second, static: typeof Camera.prototype.list });
    `, { sim: c.sim });
    assert.equal(code, 0, `${c.name}: ${stderr}`);
    assert.deepEqual(report.first, c.expected, c.name);
    assert.deepEqual(report.second, c.expected, `${c.name}, with a camera open`);
    assert.equal(report.same, true, 'a new array on every call');
    assert.equal(report.static, 'undefined', 'list() is a static method only');
  }
});

test('the camera key opens the camera it names, by index or by id; the first by default', async () => {
  const choices = [
    { config: '', expected: 0 },
    { config: 'camera: undefined,', expected: 0 },
    ...CAMERAS.flatMap((c, i) => [
      { config: `camera: ${i},`, expected: i },
      { config: `camera: ${JSON.stringify(c.id)},`, expected: i },
    ]),
  ];
  for (const choice of choices) {
    const { report, trace, code, stderr } = await runCamera(`
      const camera = new Camera({ ${choice.config} streams: [{ type: 'rgb', width: 64, height: 48 }],
        controls: { targetFps: 200 } });
      camera.on('frame', (event) => {
        camera.stop();
        report({ type: event.type, length: event.frame && event.frame.data.length });
        process.exit(0);
      });
      camera.start();
    `, { sim: SCENARIO });
    assert.equal(code, 0, `${choice.config} ${stderr}`);
    assert.deepEqual(report, { type: 'frame', length: 64 * 48 * 3 }, choice.config);
    const id = CAMERAS[choice.expected].id;
    assert.deepEqual(traceEvents(trace, 'acquire').map((e) => e.camera), [id], choice.config);
    assert.ok(traceEvents(trace, 'complete').every((e) => e.camera === id), choice.config);
  }
});

test('a camera that is not listed fails construction, saying which, and touches no camera', async () => {
  const cases = [
    { camera: '3', code: 'LENTORA_CAMERA_NOT_FOUND',
      line: 'Camera index 3 not found: 3 cameras are listed' },
    { camera: '"/base/soc/i2c0mux/i2c@1/imx708@1a"', code: 'LENTORA_CAMERA_NOT_FOUND',
      line: 'Camera id "/base/soc/i2c0mux/i2c@1/imx708@1a" not found: 3 cameras are listed' },
    { camera: '""', code: 'LENTORA_CAMERA_NOT_FOUND', line: 'Camera id "" not found: 3 cameras are listed' },
    { camera: '0', sim: { cameras: [] }, code: 'LENTORA_NO_CAMERA',
      line: 'No cameras found. Verify camera is connected and drivers are loaded.' },
  ];
  for (const c of cases) {
    const { report, trace, code, stderr } = await runCamera(`
      try {
        new Camera({ camera: ${c.camera}, streams: [{ type: 'rgb' }] });
        report('constructed');
      } catch (err) {
        report({ name: err.name, message: err.message, code: err.code, cause: err.cause });
      }
    `, { sim: c.sim || SCENARIO });
    assert.equal(code, 0, stderr);
    assert.deepEqual(report,
      { name: 'Error', message: 'Failed to initialize camera', code: c.code, cause: c.line }, c.camera);
    // The program has the reason as cause: nothing of it goes to stderr.
    assert.ok(!stderr.includes(c.line), `${c.camera}: ${stderr}`);
    assert.deepEqual(traceEvents(trace, 'acquire'), [], c.camera);
  }
});

test('a camera key that is neither an index nor an id is refused before any camera is touched', async () => {
  const range = 'camera must be an integer from 0 to 4294967295 or a camera id';
  const type = 'camera must be an index into Camera.list() or a camera id';
  const cases = [
    { camera: '-1', name: 'RangeError', message: `${range} (got -1)` },
    { camera: '1.5', name: 'RangeError', message: `${range} (got 1.5)` },
    { camera: 'NaN', name: 'RangeError', message: `${range} (got NaN)` },
    { camera: '2 ** 32', name: 'RangeError', message: `${range} (got 4294967296)` },
    { camera: 'null', name: 'TypeError', message: `${type} (got null)` },
    { camera: '{ id: "x" }', name: 'TypeError', message: `${type} (got an object)` },
  ];
  for (const c of cases) {
    const { report, trace, code, stderr } = await runCamera(`
      try {
        new Camera({ camera: ${c.camera} });
        report('constructed');
      } catch (err) {
        report({ name: err.name, message: err.message });
      }
    `, { sim: SCENARIO });
    assert.equal(code, 0, stderr);
    assert.deepEqual(report, { name: c.name, message: c.message }, c.camera);
    assert.deepEqual(traceEvents(trace, 'acquire'), [], c.camera);
  }
});

test('two cameras of one process capture at the same time, each with its own frames', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    const sizes = [{ width: 64, height: 48 }, { width: 32, height: 16 }];
    const cameras = [0, 1].map((i) => new Camera({ camera: i,
      streams: [{ type: 'rgb', ...sizes[i] }, { type: 'jpeg', width: 64, height: 48 }],
      controls: { targetFps: 100 } }));
    // Both capture until each has 20 frames, however long the second takes to start, and until
    // each has had a frame captured after the other's first (by the sensor's timestamps): on a
    // slow processor one camera's frames can reach the handler long after the other's. A camera
    // that stopped when the other started would never show one: after 200 frames of either the
    // report goes out all the same, for the check to fail.
    const frames = [[], []];
    const first = [Infinity, Infinity];
    const last = [-Infinity, -Infinity];
    let done = false;
    cameras.forEach((camera, i) => {
      camera.on('frame', (event) => {
        if (event.type !== 'frame') { report({ error: event.error }); process.exit(1); }
        if (done) return;
        const at = Number(event.frame.timestamp / 1000n);
        frames[i].push({ stream: event.stream, length: event.frame.data.length, at });
        first[i] = Math.min(first[i], at);
        last[i] = Math.max(last[i], at);
        const enough = frames[0].length >= 20 && frames[1].length >= 20;
        const overlapping = first[0] < last[1] && first[1] < last[0];
        if ((enough && overlapping) || Math.max(frames[0].length, frames[1].length) >= 200) {
          done = true;
          cameras.forEach((c) => c.stop());
          report(frames);
          process.exit(0);
        }
      });
    });
    cameras.forEach((camera) => camera.start());
  `, { sim: SCENARIO });
  assert.equal(code, 0, stderr);
  const [first, second] = report;
  assert.deepEqual(new Set(first.filter((f) => f.stream === 'rgb').map((f) => f.length)), new Set([64 * 48 * 3]));
  assert.deepEqual(new Set(second.filter((f) => f.stream === 'rgb').map((f) => f.length)), new Set([32 * 16 * 3]));
  assert.ok(first.some((f) => f.stream === 'jpeg') && second.some((f) => f.stream === 'jpeg'));
  // Both ran at once: each captured frames while the other was capturing its own (by the sensor's
  // timestamps: what reaches the handler first may have waited while the other camera started,
  // and a JPEG frame comes after the RGB frames of later captures).
  const span = (frames) => [Math.min(...frames.map((f) => f.at)), Math.max(...frames.map((f) => f.at))];
  const [a0, a1] = span(first);
  const [b0, b1] = span(second);
  assert.ok(a0 < b1 && b0 < a1, `overlapping capture: ${[a0, a1]} and ${[b0, b1]}`);
  const ids = new Set(traceEvents(trace, 'acquire').map((e) => e.camera));
  assert.deepEqual(ids, new Set([CAMERAS[0].id, CAMERAS[1].id]));
  assert.deepEqual(traceEvents(trace, 'release').length, 2, 'both cameras given back');
});

// One camera per worker thread, the two completed by libcamera's one thread: camera A's handler
// busy-waits 2 s, and camera B's frames keep their cadence (by the sensor's timestamps): no
// interval between two of B's frames captured meanwhile exceeds 1.5 times the nominal one.
test('two cameras in two worker threads: a handler busy for 2 s on one leaves the other at its frame rate', async () => {
  // 15 frames a second: six requests then cover 400 ms of a loaded machine's scheduling.
  const fps = 15;
  const { report, code, stderr } = await runCamera(`
    const { Worker } = require('node:worker_threads');
    const capture = (index) => \`
      const { parentPort } = require('node:worker_threads');
      const { Camera } = require(process.env.LENTORA_ROOT);
      const camera = new Camera({ camera: \${index}, streams: [{ type: 'rgb', width: 64, height: 48 }],
        controls: { targetFps: ${fps} } });
      const timestamps = [];
      let block = false;
      parentPort.on('message', (message) => {
        if (message === 'block') { block = true; return; }
        camera.stop();
        parentPort.postMessage({ timestamps });
        parentPort.close();
      });
      camera.on('frame', (event) => {
        if (event.type !== 'frame') throw new Error(event.error);
        timestamps.push(String(event.frame.timestamp));
        if (timestamps.length === 5) parentPort.postMessage('capturing');
        if (block) {
          block = false;
          const began = process.hrtime.bigint();
          const until = Date.now() + 2000;
          while (Date.now() < until);
          parentPort.postMessage({ began: String(began), ended: String(process.hrtime.bigint()) });
        }
      });
      camera.start();
    \`;
    const [a, b] = [0, 1].map((index) => new Worker(capture(index), { eval: true }));
    // A blocks once both capture; B goes on a little longer, then both stop and B hands its
    // timestamps over.
    const capturing = (worker) => new Promise((resolve) => worker.once('message', resolve));
    (async () => {
      await Promise.all([capturing(a), capturing(b)]);
      const blocked = new Promise((resolve) => a.once('message', resolve));
      a.postMessage('block');
      const block = await blocked;
      await new Promise((resolve) => setTimeout(resolve, 300));
      const result = new Promise((resolve) => b.once('message', resolve));
      a.postMessage('stop');
      b.postMessage('stop');
      report({ block, timestamps: (await result).timestamps });
    })();
  `, { sim: SCENARIO, timeoutMs: 30000 });
  assert.equal(code, 0, stderr);
  const began = BigInt(report.block.began);
  const ended = BigInt(report.block.ended);
  const times = report.timestamps.map(BigInt);
  const nominal = 1000000000n / BigInt(fps);
  // B's frames span A's whole block, and no interval between two of them exceeds 1.5 times the
  // nominal one.
  assert.ok(times[0] <= began && times[times.length - 1] >= ended, 'camera B was not capturing throughout');
  let longest = 0n;
  for (let i = 1; i < times.length; i++) {
    if (times[i] < began || times[i - 1] > ended) continue;
    if (times[i] - times[i - 1] > longest) longest = times[i] - times[i - 1];
  }
  assert.ok(longest <= nominal * 3n / 2n, `camera B waited ${longest / 1000000n} ms for a frame while A's handler ran`);
});
