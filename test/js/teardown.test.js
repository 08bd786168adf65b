'use strict';
// Teardown while capture runs: signals, process.exit(), the end of a script, the garbage
// collector taking stopped cameras, workers terminated with their camera running. Exit must be
// clean (the expected code or signal, no crash, no hang) and, where the process lives on, the
// camera must open again.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runScript, moduleRoot, simDir, realLibraryPath, tempDir, fastModes } = require('./helpers');

// Frames of both kinds at full speed, far faster than a board's (the scenario's modes bound no
// rate), so that every capture thread is busy when teardown comes.
const busyConfig = `{
  streams: [{ type: 'jpeg', width: 320, height: 240 }, { type: 'rgb', width: 320, height: 240 }],
  controls: { targetFps: 2000 },
  jpegEncoderQueueSize: 4,
}`;

function expectCleanExit(result, code, what) {
  const tail = `\nstdout:\n${result.stdout.slice(-2000)}\nstderr:\n${result.stderr.slice(-4000)}`;
  assert.equal(result.signal, null, `${what}: killed by ${result.signal}${tail}`);
  assert.equal(result.code, code, `${what}: exit code ${result.code}${tail}`);
  assert.doesNotMatch(result.stderr, /Sanitizer|Segmentation|Aborted|terminate called|FATAL|double free/,
    `${what}: crash report${tail}`);
}

// Starts a script that reports "running" once frames flow; the test then acts on the process.
function startScript(code, env = {}) {
  const dir = tempDir();
  const script = path.join(dir, 'script.js');
  fs.writeFileSync(script, code);
  const child = spawn(process.execPath, ['--expose-gc', script], {
    cwd: dir,
    env: {
      ...process.env, ...env,
      LENTORA_ROOT: moduleRoot,
      LENTORA_SIM_TRACE: path.join(dir, 'trace.jsonl'),
      LD_LIBRARY_PATH: [simDir, realLibraryPath()].filter(Boolean).join(':'),
      LENTORA_SIM_CONFIG: JSON.stringify(fastModes()),
    },
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const running = new Promise((resolve, reject) => {
    child.stdout.on('data', () => { if (stdout.includes('running')) resolve(); });
    child.on('close', () => reject(new Error(`exited before running\n${stderr}`)));
  });
  const closed = new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
  return { child, running, closed };
}

const runningScript = (extra = '') => `
  const { Camera } = require(process.env.LENTORA_ROOT);
  const camera = new Camera(${busyConfig});
  let frames = 0;
  camera.on('frame', (event) => {
    if (event.type !== 'frame') throw new Error(event.error);
    if (++frames === 50) console.log('running');
  });
  if (!camera.start()) throw new Error('start failed');
  ${extra}
`;

const signalCases = [
  { name: 'SIGTERM, default action', signal: 'SIGTERM', expect: { signal: 'SIGTERM' } },
  { name: 'SIGINT, default action', signal: 'SIGINT', expect: { signal: 'SIGINT' } },
  {
    name: 'SIGTERM, handler stops and exits',
    signal: 'SIGTERM',
    extra: `process.on('SIGTERM', () => { camera.stop(); console.log('stopped'); process.exit(0); });`,
    expect: { code: 0, stdout: /stopped/ },
  },
  {
    name: 'SIGTERM, handler exits without stopping',
    signal: 'SIGTERM',
    extra: `process.on('SIGTERM', () => process.exit(3));`,
    expect: { code: 3 },
  },
];
for (const c of signalCases) {
  test(`teardown by signal during capture: ${c.name}`, async () => {
    const { child, running, closed } = startScript(runningScript(c.extra));
    await running;
    child.kill(c.signal);
    const result = await closed;
    if (c.expect.signal) {
      assert.equal(result.signal, c.expect.signal, result.stderr);
    } else {
      expectCleanExit(result, c.expect.code, c.name);
      if (c.expect.stdout) assert.match(result.stdout, c.expect.stdout);
    }
  });
}

const exitCases = [
  { name: 'process.exit() right after start', at: 'start', code: 0 },
  { name: 'process.exit(5) inside the frame handler', at: 'handler', code: 5 },
  { name: 'process.exit() from a timer while frames flow', at: 'timer', code: 0 },
  { name: 'process.exit() while the handler is blocked behind full queues', at: 'blocked', code: 0 },
  { name: 'process.exit() after stop with the handler still registered', at: 'stopped', code: 0 },
  { name: 'an uncaught exception in the frame handler', at: 'throw', code: 1 },
  { name: 'process.exit() while JavaScript holds many frames', at: 'holding', code: 0 },
];
for (const c of exitCases) {
  test(`teardown by exit during capture: ${c.name}`, async () => {
    const result = await runScript(`
      const { Camera } = require(process.env.LENTORA_ROOT);
      const at = ${JSON.stringify(c.at)};
      const camera = new Camera(${busyConfig});
      let frames = 0;
      const held = [];
      camera.on('frame', (event) => {
        frames++;
        if (at === 'holding') held.push(event.frame.data);
        if (at === 'holding' && frames === 200) process.exit(0);
        if (at === 'handler' && frames === 30) process.exit(5);
        if (at === 'throw' && frames === 30) throw new Error('handler failed on purpose');
        if (at === 'blocked' && frames === 30) {
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
          process.exit(0);
        }
        if (at === 'stopped' && frames === 30) { camera.stop(); setImmediate(() => process.exit(0)); }
      });
      if (!camera.start()) throw new Error('start failed');
      if (at === 'start') process.exit(0);
      if (at === 'timer') {
        const check = setInterval(() => { if (frames >= 30) process.exit(0); }, 1);
      }
    `, { sim: fastModes() });
    if (c.at === 'throw') {
      assert.equal(result.signal, null, result.stderr);
      assert.equal(result.code, 1, result.stderr);
      assert.match(result.stderr, /handler failed on purpose/);
      assert.doesNotMatch(result.stderr, /Sanitizer|Segmentation|Aborted|terminate called/);
    } else {
      expectCleanExit(result, c.code, c.name);
    }
    // The environment's teardown stopped capture and gave the camera back before the end.
    const events = result.trace.map((line) => line.event);
    assert.ok(events.lastIndexOf('release') > events.lastIndexOf('acquire'),
      `camera not released at exit: ${events.slice(-6).join(' ')}`);
  });
}

test('the end of a script: a handler that stops its camera lets the process end, the camera given back', async () => {
  // Nothing calls process.exit(): once capture is stopped, nothing holds the event loop, even
  // with the handler still installed and the frames it kept still referenced.
  const result = await runScript(`
    const { Camera } = require(process.env.LENTORA_ROOT);
    const camera = new Camera(${busyConfig});
    const held = [];
    camera.on('frame', (event) => {
      if (event.type !== 'frame') throw new Error(event.error);
      held.push(event.frame.data);
      if (held.length === 40) camera.stop();
    });
    if (!camera.start()) throw new Error('start failed');
    process.on('exit', () => console.log(JSON.stringify({ frames: held.length })));
  `, { sim: fastModes() });
  expectCleanExit(result, 0, 'stopped camera');
  assert.ok(JSON.parse(result.stdout).frames >= 40);
  assert.ok(result.trace.some((line) => line.event === 'release'), 'camera never released');
});

test('stopped cameras dropped by the program are collected and leave the camera free for the next one', async () => {
  const result = await runScript(`
    const { Camera } = require(process.env.LENTORA_ROOT);
    const counts = [];
    let collected = 0;
    const registry = new FinalizationRegistry(() => collected++);
    async function round(i) {
      let frames = 0;
      let enough;
      const ready = new Promise((resolve) => { enough = resolve; });
      let camera = new Camera(${busyConfig});
      registry.register(camera);
      camera.on('frame', () => { if (++frames === 20) { camera.stop(); enough(); } });
      if (!camera.start()) throw new Error('round ' + i + ': start failed');
      await ready;
      camera = null;
      for (let k = 0; k < 4; k++) { global.gc(); await new Promise((r) => setImmediate(r)); }
      counts.push(frames);
    }
    (async () => {
      for (let i = 0; i < 20; i++) await round(i);
      for (let k = 0; k < 4; k++) { global.gc(); await new Promise((r) => setImmediate(r)); }
      console.log(JSON.stringify({ counts, collected }));
    })().catch((err) => { console.error(err.stack); process.exit(1); });
  `, { sim: fastModes(), args: ['--expose-gc'] });
  expectCleanExit(result, 0, 'collected cameras');
  const report = JSON.parse(result.stdout);
  assert.equal(report.counts.length, 20);
  assert.equal(report.collected, 20);
});

const workerCases = [
  { name: 'terminated while frames flow', end: 'terminate' },
  { name: 'terminated while its handler is blocked', end: 'terminate-blocked' },
  { name: 'calling process.exit() inside the worker', end: 'exit' },
  { name: 'throwing from its frame handler', end: 'throw' },
  { name: 'terminated while it holds many frames', end: 'terminate-holding' },
];
for (const c of workerCases) {
  test(`a worker with a running camera, ${c.name}: the main thread opens the camera again`, async () => {
    const result = await runScript(`
      const { Worker } = require('node:worker_threads');
      const { Camera } = require(process.env.LENTORA_ROOT);
      const end = ${JSON.stringify(c.end)};
      const code = \`
        const { parentPort } = require('node:worker_threads');
        const { Camera } = require(process.env.LENTORA_ROOT);
        const end = \${JSON.stringify(end)};
        const camera = new Camera(${busyConfig.replace(/\n/g, ' ')});
        let frames = 0;
        const held = [];
        camera.on('frame', (event) => {
          frames++;
          if (end === 'terminate-holding') held.push(event.frame.data);
          if (frames === 30) parentPort.postMessage('running');
          if (frames >= 30 && end === 'terminate-blocked')
            Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
          if (frames === 30 && end === 'exit') process.exit(4);
          if (frames === 30 && end === 'throw') throw new Error('worker handler failed');
        });
        if (!camera.start()) throw new Error('worker start failed');
      \`;
      async function once(round) {
        const worker = new Worker(code, { eval: true });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        worker.on('error', () => {});
        await new Promise((resolve, reject) => {
          worker.once('message', resolve);
          worker.once('exit', (c) => reject(new Error('worker exited early with ' + c)));
        });
        if (end.startsWith('terminate')) await worker.terminate();
        return exited;
      }
      (async () => {
        const codes = [];
        for (let round = 0; round < 5; round++) codes.push(await once(round));
        // The main thread gets the camera back and captures.
        const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }],
          controls: { targetFps: 2000 } });
        let frames = 0;
        await new Promise((resolve, reject) => {
          camera.on('frame', (event) => {
            if (event.type === 'error') reject(new Error(event.error));
            else if (++frames === 5) resolve();
          });
          if (!camera.start()) reject(new Error('main start failed'));
        });
        camera.stop();
        console.log(JSON.stringify({ codes, frames }));
        process.exit(0);
      })().catch((err) => { console.error(err.stack); process.exit(1); });
    `, { sim: fastModes() });
    expectCleanExit(result, 0, c.name);
    const report = JSON.parse(result.stdout);
    const expected = { terminate: 1, 'terminate-blocked': 1, 'terminate-holding': 1, exit: 4, throw: 1 }[c.end];
    assert.deepEqual(report.codes, Array(5).fill(expected));
  });
}
