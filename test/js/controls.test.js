'use strict';
// setControls() and getControls(): the exact conversions, the first failure winning, and the
// values reaching the camera with the next request (as the simulated camera's trace shows).

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents } = require('./camera_fixture');

const FRAMES_PER_STEP = 12;

// The keys the steps below see in getControls(), in the order it reports them.
const REPORTED_KEYS = ['exposureMode', 'exposureTime', 'afMode', 'awbMode', 'colourGains',
  'brightness', 'contrast', 'saturation', 'sharpness', 'targetFps', 'jpegQuality'];

const INT32_MAX = 2 ** 31 - 1;
const INT32_MIN = -(2 ** 31);

// Each step is a setControls argument (a JavaScript expression, or the text `none` for a call
// without one) or, as `code`, an expression of several calls, what the step gives, and what it
// changes in the getControls() report a dozen frames later (the first step's changes are to the
// empty report before it). `written` is what the one request that carries the step holds;
// null when nothing may reach the camera.
const changes = [
  {
    name: 'integers: fraction dropped, beyond 32 bits the nearest end',
    controls: '{ targetFps: 200.97, exposureTime: 2 ** 32 + 100 }',
    outcome: { result: true },
    changed: { exposureTime: INT32_MAX, targetFps: 200, jpegQuality: 85 },
    written: { ExposureTime: INT32_MAX, FrameDurationLimits: [5000, 5000] },
  },
  {
    name: 'integers: the lower end, infinities at the ends, NaN is 0',
    controls: '{ exposureTime: -(2 ** 40) - 0.5, exposureMode: NaN, afMode: Infinity, awbMode: -Infinity }',
    outcome: { result: true },
    changed: { exposureTime: INT32_MIN, exposureMode: 0, afMode: INT32_MAX, awbMode: INT32_MIN },
    written: { ExposureTime: INT32_MIN, AeExposureMode: 0, AfMode: INT32_MAX, AwbMode: INT32_MIN },
  },
  {
    name: 'integers: the last values inside the range stay, fractions drop toward zero',
    controls: '{ exposureTime: 2 ** 31 - 1.5, awbMode: -(2 ** 31) + 0.5, afMode: -0.9 }',
    outcome: { result: true },
    changed: { exposureTime: INT32_MAX - 1, afMode: 0, awbMode: INT32_MIN + 1 },
    written: { ExposureTime: INT32_MAX - 1, AfMode: 0, AwbMode: INT32_MIN + 1 },
  },
  {
    name: 'floats are narrowed and read back widened',
    controls: '{ brightness: 0.1, exposureTime: 10000, awbMode: 1 }',
    outcome: { result: true },
    changed: { brightness: 0.10000000149011612, exposureTime: 10000, awbMode: 1 },
    // The trace prints a float with the fewest digits that read back as that float.
    written: { ExposureTime: 10000, Brightness: 0.1 },
  },
  {
    name: 'one colour gain sets none, so the call changes nothing',
    controls: '{ colourGains: [1.5] }',
    outcome: { result: true },
    changed: {},
    written: null,
  },
  {
    name: 'three colour gains set the first two',
    controls: '{ colourGains: [1.5, 2, 9] }',
    outcome: { result: true },
    changed: { colourGains: [1.5, 2] },
    written: { ColourGains: [1.5, 2] },
  },
  {
    name: 'a wrong value: its TypeError, and nothing changes',
    controls: '{ awbMode: 2, brightness: "bright", contrast: 1.2 }',
    outcome: { name: 'TypeError', message: 'A number was expected' },
    changed: {},
    written: null,
  },
  {
    name: 'gains that are not an array: an Error, and nothing changes',
    controls: '{ sharpness: 4, colourGains: 2, brightness: 0.5 }',
    outcome: { name: 'Error', message: 'An array was expected' },
    changed: {},
    written: null,
  },
  {
    name: 'inherited keys count',
    controls: 'Object.create({ brightness: 0.5 })',
    outcome: { result: true },
    changed: { brightness: 0.5 },
    written: { Brightness: 0.5 },
  },
  {
    name: 'a key holding undefined is present and fails; the keys before it do not count',
    controls: '{ analogueGain: 2, exposureTime: undefined }',
    outcome: { name: 'TypeError', message: 'A number was expected' },
    changed: {},
    written: null,
  },
  {
    name: 'two calls before the next request both count',
    code: '(camera.setControls({ contrast: 1.5 }), camera.setControls({ saturation: 0.5 }))',
    outcome: { result: true },
    changed: { contrast: 1.5, saturation: 0.5 },
    written: { Contrast: 1.5, Saturation: 0.5 },
  },
  {
    name: 'the later of two values wins; a trigger is not lost to a later call',
    code: '(camera.setControls({ afTrigger: controls.AfTrigger.START, sharpness: 2 }), ' +
      'camera.setControls({ sharpness: 3 }))',
    outcome: { result: true },
    changed: { sharpness: 3 },
    written: { AfTrigger: 0, Sharpness: 3 },
  },
  {
    name: 'an empty object changes nothing',
    controls: '{}',
    outcome: { result: true },
    changed: {},
    written: null,
  },
  {
    name: 'a failed call between two good ones takes nothing from them',
    code: '(camera.setControls({ brightness: 0.25 }), ' +
      '(() => { try { camera.setControls({ brightness: 1, contrast: null }); } catch {} })(), ' +
      'camera.setControls({ contrast: 2 }))',
    outcome: { result: true },
    changed: { brightness: 0.25, contrast: 2 },
    written: { Brightness: 0.25, Contrast: 2 },
  },
  ...['none', 'null', '5', '"brightness"'].map((controls) => ({
    name: `setControls(${controls === 'none' ? '' : controls}) is refused`,
    controls,
    outcome: { name: 'TypeError', message: 'Controls object expected' },
    changed: {},
    written: null,
  })),
  {
    name: '29.97 frames per second become 29',
    controls: '{ targetFps: 29.97, jpegQuality: 50 }',
    outcome: { result: true },
    changed: { targetFps: 29, jpegQuality: 50 },
    written: { FrameDurationLimits: [34482, 34482] },
    absent: ['AfTrigger'],
  },
  {
    name: 'a JPEG quality beyond 1 to 100 is the nearest end',
    controls: '{ jpegQuality: 101 }',
    outcome: { result: true },
    changed: { jpegQuality: 100 },
    written: {},
  },
  {
    name: 'a JPEG quality below 1 is 1',
    controls: '{ jpegQuality: -7 }',
    outcome: { result: true },
    changed: { jpegQuality: 1 },
    written: {},
  },
];

// The steps with the whole report each should leave, keys in the order getControls gives them.
let carried = {};
const steps = changes.map(({ changed, ...step }) => {
  const merged = { ...carried, ...changed };
  carried = Object.fromEntries(REPORTED_KEYS.filter((key) => key in merged)
    .map((key) => [key, merged[key]]));
  return { ...step, after: carried };
});

test('setControls conversions and failures, read back by getControls and seen by the camera', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 16, height: 16 }],
      controls: { targetFps: 200 } });
    const steps = [${steps.map((s) => (s.code ? `() => ${s.code}`
      : s.controls === 'none' ? '() => camera.setControls()'
        : `() => camera.setControls(${s.controls})`)).join(', ')}];
    const results = [];
    let frames = 0;
    let step = 0;
    camera.on('frame', () => {
      if (++frames % ${FRAMES_PER_STEP} !== 0) return;
      if (step > 0) results[step - 1].after = camera.getControls();
      if (step === steps.length) { camera.stop(); report(results); process.exit(0); }
      let outcome;
      try { outcome = { result: steps[step](), }; } catch (err) {
        outcome = { name: err.constructor.name, message: err.message };
      }
      results.push({ outcome });
      step++;
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  assert.equal(report.length, steps.length);
  steps.forEach((step, i) => {
    assert.deepEqual(report[i].outcome, step.outcome, step.name);
    assert.deepEqual(report[i].after, step.after, step.name);
    assert.deepEqual(Object.keys(report[i].after), Object.keys(step.after), `${step.name}: key order`);
  });

  // After the six initial requests, each call that reached the engine rode on exactly one
  // request; the rest went back with no controls.
  const carrying = traceEvents(trace, 'queue').slice(6)
    .filter((q) => q.controls && Object.keys(q.controls).length > 0);
  const reaching = steps.filter((s) => s.written !== null);
  assert.equal(carrying.length, reaching.length, 'one request per call that reached the engine');
  reaching.forEach((step, i) => {
    for (const [name, value] of Object.entries(step.written)) {
      assert.deepEqual(carrying[i].controls[name], value, `${step.name}: ${name}`);
    }
    for (const name of step.absent || []) {
      assert.equal(name in carrying[i].controls, false, `${step.name}: no ${name}`);
    }
  });
  assert.equal(carrying.filter((q) => 'AfTrigger' in q.controls).length, 1, 'AfTrigger once');
});

test('getControls: empty before start, defaults after it, a fresh object every call', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 16, height: 16 }] });
    const before = camera.getControls();
    let frames = 0;
    camera.on('frame', () => {
      if (++frames !== 2) return;
      const first = camera.getControls(1, 2, 3);
      first.targetFps = 1;
      first.brightness = 3;
      const second = camera.getControls();
      camera.stop();
      report({ before, second, distinct: first !== second, afterStop: camera.getControls() });
      process.exit(0);
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(report.before, {});
  assert.deepEqual(report.second, { targetFps: 30, jpegQuality: 85 });
  assert.equal(report.distinct, true);
  assert.deepEqual(report.afterStop, { targetFps: 30, jpegQuality: 85 });
  for (const queued of traceEvents(trace, 'queue').slice(0, 6)) {
    assert.deepEqual(queued.controls, { FrameDurationLimits: [33333, 33333] });
  }
});

test('a controls object given at construction that fails stops the construction', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    try {
      new Camera({ streams: [{ type: 'rgb' }], controls: { awbMode: 1, brightness: 'high' } });
      report('constructed');
    } catch (err) {
      report({ name: err.name, message: err.message });
    }
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(report, { name: 'TypeError', message: 'A number was expected' });
  assert.deepEqual(traceEvents(trace, 'acquire'), []);
});
