'use strict';
// The module's surface: exports, the class Camera, the controls enumerations, workers.

const test = require('node:test');
const assert = require('node:assert/strict');
const { moduleRoot, runScript, residentMemoryUnavailable } = require('./helpers');
// The build under test (LENTORA_BUILD_DIR), not whatever build/ holds.
const lentora = require(moduleRoot);

test('require yields exactly Camera and controls', () => {
  assert.deepEqual(Object.keys(lentora), ['Camera', 'controls']);
  assert.equal(typeof lentora.Camera, 'function');
  assert.equal(lentora.Camera.name, 'Camera');
});

test('enumerations hold the documented numbers', () => {
  const { controls } = lentora;
  assert.deepEqual(Object.keys(controls), ['ExposureMode', 'AfMode', 'AfTrigger', 'AwbMode']);
  assert.deepEqual(controls.ExposureMode, { NORMAL: 0, SHORT: 1, LONG: 2, CUSTOM: 3 });
  assert.deepEqual(controls.AfMode, { MANUAL: 0, AUTO: 1, CONTINUOUS: 2 });
  assert.deepEqual(controls.AfTrigger, { START: 0, CANCEL: 1 });
  assert.deepEqual(controls.AwbMode, {
    AUTO: 0, INCANDESCENT: 1, TUNGSTEN: 2, FLUORESCENT: 3,
    INDOOR: 4, DAYLIGHT: 5, CLOUDY: 6, CUSTOM: 7,
  });
  for (const enumeration of Object.values(controls)) {
    for (const value of Object.values(enumeration)) assert.equal(typeof value, 'number');
  }
});

test('Camera called without new is refused', () => {
  assert.throws(() => lentora.Camera({}), {
    name: 'TypeError',
    message: "Class constructors cannot be invoked without 'new'",
  });
});

test('prototype methods are neither enumerable, writable nor configurable', () => {
  const proto = lentora.Camera.prototype;
  assert.deepEqual(Object.keys(proto), []);
  const methods = ['start', 'stop', 'setControls', 'getControls', 'getCapabilities', 'on'];
  for (const name of methods) {
    const desc = Object.getOwnPropertyDescriptor(proto, name);
    assert.ok(desc, name);
    assert.equal(typeof desc.value, 'function', name);
    assert.equal(desc.enumerable, false, name);
    assert.equal(desc.writable, false, name);
    assert.equal(desc.configurable, false, name);
    assert.throws(() => { proto[name] = () => {}; }, TypeError);
    assert.throws(() => Object.defineProperty(proto, name, { value: 1 }), TypeError);
    assert.throws(() => delete proto[name], TypeError);
    assert.equal(typeof proto[name], 'function');
  }
});

test('a method called on a plain object throws and does nothing', () => {
  for (const name of ['start', 'stop', 'setControls', 'getControls', 'getCapabilities', 'on']) {
    assert.throws(() => lentora.Camera.prototype[name].call({}, {}), Error, name);
  }
});

test('real libcamera without a camera: every construction fails cleanly', async (t) => {
  const result = await runScript(`
    const { Camera } = require(process.env.LENTORA_ROOT);
    const before = process.memoryUsage().rss;
    let last;
    for (let i = 0; i < 200; i++) {
      try { new Camera({}); } catch (err) { last = err; }
    }
    if (global.gc) global.gc();
    console.log(JSON.stringify({
      name: last.name, message: last.message, isTypeError: last instanceof TypeError,
      growthMiB: (process.memoryUsage().rss - before) / 1048576,
    }));
  `, { real: true, args: ['--expose-gc'] });
  assert.equal(result.code, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  assert.equal(report.message, 'Failed to initialize camera');
  assert.equal(report.isTypeError, false);
  if (residentMemoryUnavailable(t)) return;
  assert.ok(report.growthMiB < 32, `resident memory grew by ${report.growthMiB} MiB`);
});

test('the module loads and works in worker threads beside the main thread', async () => {
  const result = await runScript(`
    const { Worker } = require('node:worker_threads');
    const lentora = require(process.env.LENTORA_ROOT);
    const code = \`
      const { parentPort } = require('node:worker_threads');
      const lentora = require(process.env.LENTORA_ROOT);
      let message;
      try { lentora.Camera({}); } catch (err) { message = err.message; }
      parentPort.postMessage({ keys: Object.keys(lentora), message,
        custom: lentora.controls.AwbMode.CUSTOM });
    \`;
    async function runWorker() {
      return new Promise((resolve, reject) => {
        const w = new Worker(code, { eval: true });
        w.once('message', resolve);
        w.once('error', reject);
      });
    }
    (async () => {
      const first = await Promise.all([runWorker(), runWorker(), runWorker()]);
      // Workers that have exited leave the main thread's class working.
      let mainMessage;
      try { lentora.Camera({}); } catch (err) { mainMessage = err.message; }
      const second = await runWorker();
      console.log(JSON.stringify({ first, second, mainMessage,
        proto: Object.getOwnPropertyNames(lentora.Camera.prototype) }));
    })();
  `, { real: true });
  assert.equal(result.code, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  for (const w of [...report.first, report.second]) {
    assert.deepEqual(w.keys, ['Camera', 'controls']);
    assert.equal(w.message, "Class constructors cannot be invoked without 'new'");
    assert.equal(w.custom, 7);
  }
  assert.equal(report.mainMessage, "Class constructors cannot be invoked without 'new'");
  assert.ok(report.proto.includes('getCapabilities'));
});
