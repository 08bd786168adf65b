'use strict';
// setControls() and getControls(): the exact conversions, the first failure winning, and the
// values reaching the camera with the next request (as the simulated camera's trace shows).

const test = require('node:test');
const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('node:util');
const { runCamera, traceEvents, jpegSize } = require('./camera_fixture');
const { fastModes } = require('./helpers');

const FRAMES_PER_STEP = 12;

// The keys the steps below see in getControls(), in the order it reports them.
const REPORTED_KEYS = ['exposureMode', 'exposureTime', 'analogueGain', 'afMode', 'awbMode', 'colourGains',
  'brightness', 'contrast', 'saturation', 'sharpness', 'targetFps', 'jpegQuality'];

const INT32_MAX = 2 ** 31 - 1;
const INT32_MIN = -(2 ** 31);

// Each step is a setControls argument (a JavaScript expression, or the text `none` for a call
// without one) or, as `code`, an expression of several calls, what the step gives, and what it
// changes in the getControls() report a dozen frames later (the first step's changes are to the
// empty report before it). `written` is what the one request that carries the step holds;
// null when nothing may reach the camera. A step of several calls has `apart`: what the first
// call's request holds when a request completes between the calls (the docs allow it, and a
// slow processor shows it often), the later calls then riding on the next request.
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
    name: 'one colour gain: a TypeError naming the key, and nothing changes',
    controls: '{ colourGains: [1.5] }',
    outcome: { name: 'TypeError',
      message: 'colourGains must be an array of two numbers [red, blue] or null (got an array of length 1)' },
    changed: {},
    written: null,
  },
  {
    name: 'three colour gains: a TypeError, and nothing changes',
    controls: '{ brightness: 0.5, colourGains: [1.5, 2, 9] }',
    outcome: { name: 'TypeError',
      message: 'colourGains must be an array of two numbers [red, blue] or null (got an array of length 3)' },
    changed: {},
    written: null,
  },
  {
    name: 'a wrong value: its TypeError, and nothing changes',
    controls: '{ awbMode: 2, brightness: "bright", contrast: 1.2 }',
    outcome: { name: 'TypeError', message: 'brightness must be a number or null (got "bright")' },
    changed: {},
    written: null,
  },
  {
    name: 'gains that are not an array: a TypeError, and nothing changes',
    controls: '{ sharpness: 4, colourGains: 2, brightness: 0.5 }',
    outcome: { name: 'TypeError', message: 'colourGains must be an array of two numbers [red, blue] or null (got 2)' },
    changed: {},
    written: null,
  },
  {
    name: 'inherited keys do not count',
    controls: 'Object.assign(Object.create({ brightness: 0.5, afTrigger: 0 }), { contrast: 2 })',
    outcome: { result: true },
    changed: { contrast: 2 },
    written: { Contrast: 2 },
  },
  {
    name: 'a key holding undefined is left out',
    controls: '{ analogueGain: 2, exposureTime: undefined }',
    outcome: { result: true },
    changed: { analogueGain: 2 },
    written: { AnalogueGain: 2 },
  },
  {
    name: 'two calls before the next request both count',
    code: '(camera.setControls({ contrast: 1.5 }), camera.setControls({ saturation: 0.5 }))',
    outcome: { result: true },
    changed: { contrast: 1.5, saturation: 0.5 },
    written: { Contrast: 1.5, Saturation: 0.5 },
    apart: { written: { Contrast: 1.5 }, absent: ['Saturation'] },
  },
  {
    name: 'the later of two values wins; a trigger is not lost to a later call',
    code: '(camera.setControls({ afTrigger: controls.AfTrigger.START, sharpness: 2 }), ' +
      'camera.setControls({ sharpness: 3 }))',
    outcome: { result: true },
    changed: { sharpness: 3 },
    written: { AfTrigger: 0, Sharpness: 3 },
    apart: { written: { AfTrigger: 0, Sharpness: 2 } },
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
      '(() => { try { camera.setControls({ brightness: 1, contrast: "x" }); } catch {} })(), ' +
      'camera.setControls({ contrast: 2 }))',
    outcome: { result: true },
    changed: { brightness: 0.25, contrast: 2 },
    written: { Brightness: 0.25, Contrast: 2 },
    // The contrast the two calls above left.
    apart: { written: { Brightness: 0.25, Contrast: 1.5 } },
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
  // null hands a control back to the camera: written once as the camera's own setting, then
  // no more, and no longer reported (`undefined` below: the key goes).
  {
    name: 'gains fix white balance',
    controls: '{ colourGains: [1.5, 1.25] }',
    outcome: { result: true },
    changed: { colourGains: [1.5, 1.25] },
    written: { ColourGains: [1.5, 1.25], AwbEnable: false },
  },
  {
    name: 'a white-balance mode hands the gains back',
    controls: '{ awbMode: controls.AwbMode.DAYLIGHT }',
    outcome: { result: true },
    changed: { awbMode: 5, colourGains: undefined },
    written: { AwbMode: 5, AwbEnable: true },
    absent: ['ColourGains'],
  },
  // Gains, then null, in two steps: two calls in one handler may ride on one request or on two,
  // as a completion may come between them.
  {
    name: 'gains given again',
    controls: '{ colourGains: [2, 2] }',
    outcome: { result: true },
    changed: { colourGains: [2, 2] },
    written: { ColourGains: [2, 2], AwbEnable: false },
  },
  {
    name: 'colourGains: null returns to automatic white balance',
    controls: '{ colourGains: null }',
    outcome: { result: true },
    changed: { colourGains: undefined },
    written: { AwbEnable: true },
    absent: ['ColourGains'],
  },
  {
    name: 'null gives tuning controls the camera\'s defaults and exposure back to automatic',
    controls: '{ contrast: null, sharpness: null, exposureTime: null, brightness: 0 }',
    outcome: { result: true },
    changed: { contrast: undefined, sharpness: undefined, exposureTime: undefined, brightness: 0 },
    written: { Contrast: 1, Sharpness: 1, ExposureTime: 0, Brightness: 0 },
  },
  {
    name: 'a value handed back is sent no more',
    controls: '{ saturation: 1 }',
    outcome: { result: true },
    changed: { saturation: 1 },
    written: { Saturation: 1 },
    absent: ['Contrast', 'Sharpness', 'ExposureTime', 'ColourGains', 'AwbEnable'],
  },
  {
    name: 'jpegQuality: null is the default quality',
    controls: '{ jpegQuality: null }',
    outcome: { result: true },
    changed: { jpegQuality: 85 },
    written: {},
  },
  {
    name: 'targetFps: null lets the camera choose within its frame duration limits',
    controls: '{ targetFps: null }',
    outcome: { result: true },
    changed: { targetFps: undefined },
    written: { FrameDurationLimits: [0, 1000000] },
  },
];

// The steps with the whole report each should leave, keys in the order getControls gives them.
let carried = {};
const steps = changes.map(({ changed, ...step }) => {
  const merged = { ...carried, ...changed };
  carried = Object.fromEntries(REPORTED_KEYS.filter((key) => merged[key] !== undefined)
    .map((key) => [key, merged[key]]));
  return { ...step, after: carried };
});

test('setControls conversions and failures, read back by getControls and seen by the camera', async (t) => {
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
  `, { sim: fastModes() });
  assert.equal(code, 0, stderr);
  assert.equal(report.length, steps.length);
  steps.forEach((step, i) => {
    assert.deepEqual(report[i].outcome, step.outcome, step.name);
    assert.deepEqual(report[i].after, step.after, step.name);
    assert.deepEqual(Object.keys(report[i].after), Object.keys(step.after), `${step.name}: key order`);
  });

  // After each request's first queueing (start's, with the initial controls), each call that
  // reached the engine rode on exactly one request; the rest went back with no controls. The
  // first queueings are told by request, not by position: on a slow processor a request can
  // complete and come back before start() has queued the last of them.
  const queuedBefore = new Set();
  const carrying = traceEvents(trace, 'queue').filter((q) => {
    if (!queuedBefore.has(q.request)) {
      queuedBefore.add(q.request);
      return false;
    }
    return q.controls && Object.keys(q.controls).length > 0;
  });
  // A step whose first request lacks what the whole step writes came apart: its first call rode
  // alone (as `apart` says), the rest on the next carrying request; together they hold it all.
  let next = 0;
  const apart = [];
  const take = (step) => {
    assert.ok(next < carrying.length, `${step.name}: no request carries it`);
    return carrying[next++].controls;
  };
  for (const step of steps.filter((s) => s.written !== null)) {
    let controls = take(step);
    if (step.apart && !holds(controls, step)) {
      assertHolds(controls, step.apart, `${step.name}, its first call alone`);
      controls = { ...controls, ...take(step) };
      apart.push(step.name);
    }
    assertHolds(controls, step, step.name);
  }
  assert.equal(carrying.length, next, 'one request per call that reached the engine');
  if (apart.length > 0) t.diagnostic(`a request completed between the calls of: ${apart.join('; ')}`);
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
  assert.deepEqual(report, { name: 'TypeError', message: 'controls.brightness must be a number or null (got "high")' });
  assert.deepEqual(traceEvents(trace, 'acquire'), []);
});

// Whether a request's controls hold the `written` values and none of the `absent` names.
function holds(controls, { written, absent = [] }) {
  return Object.entries(written).every(([name, value]) => isDeepStrictEqual(controls[name], value)) &&
    absent.every((name) => !(name in controls));
}

function assertHolds(controls, { written, absent = [] }, what) {
  for (const [name, value] of Object.entries(written)) assert.deepEqual(controls[name], value, `${what}: ${name}`);
  for (const name of absent) assert.equal(name in controls, false, `${what}: no ${name}`);
}

// Luminance DC quantiser of a JPEG: libjpeg scales the standard table's 16 by the quality.
function lumaDcQuantiser(jpeg) {
  for (let i = 2; i + 5 < jpeg.length; i++) {
    if (jpeg[i] === 0xff && jpeg[i + 1] === 0xdb) return jpeg[i + 5];
  }
  return -1;
}

function quantiserOf(quality) {
  const scale = quality < 50 ? Math.floor(5000 / quality) : 200 - quality * 2;
  return Math.min(255, Math.max(1, Math.floor((16 * scale + 50) / 100)));
}

// The index in `states` of the state each item shows, checking that the items go through the
// states in order without skipping back, and that none shows anything else.
function stateIndexes(items, states, shows, what) {
  let at = 0;
  return items.map((item) => {
    const index = states.findIndex((state) => shows(item, state));
    assert.ok(index >= 0, `${what} ${item.sequence} shows none of the expected states`);
    assert.ok(index >= at, `${what} ${item.sequence} goes back from state ${at} to ${index}`);
    at = index;
    return index;
  });
}

test('the picture shows both calls of one handler, nothing of a call that throws, saturated integers and bounded JPEG quality', async () => {
  const FRAMES_PER_PHASE = 16;
  const { report, trace, code, stderr } = await runCamera(`
    const camera = new Camera({
      streams: [{ type: 'rgb', width: 16, height: 16 }, { type: 'jpeg', width: 64, height: 48 }],
      controls: { targetFps: 200, exposureTime: 2000, jpegQuality: 50 } });
    // Before start: the quality of the very first frames.
    camera.setControls({ jpegQuality: 10 });
    const phases = [
      () => camera.setControls({ analogueGain: 2, exposureTime: '0' }),
      () => (camera.setControls({ brightness: 0.2 }), camera.setControls({ colourGains: [2, 0.5] })),
      () => camera.setControls({ exposureTime: 2 ** 32 + 100, jpegQuality: 101 }),
    ];
    const rgb = [];
    const jpeg = [];
    const calls = [];
    camera.on('frame', (event) => {
      const { data, sequence } = event.frame;
      if (event.stream === 'jpeg') { jpeg.push({ sequence, data: data.toString('base64') }); return; }
      rgb.push({ sequence, data: data.toString('base64') });
      if (rgb.length % ${FRAMES_PER_PHASE} !== 0) return;
      const phase = rgb.length / ${FRAMES_PER_PHASE} - 1;
      if (phase === phases.length) {
        camera.stop();
        report({ rgb, jpeg, calls, afterStart, end: camera.getControls() });
        process.exit(0);
      }
      let outcome;
      try { outcome = phases[phase](); } catch (err) { outcome = err.name; }
      calls.push({ sequence, outcome });
    });
    camera.start();
    const afterStart = camera.getControls();
  `, { sim: fastModes() });
  assert.equal(code, 0, stderr);
  const pattern = require('../../sim/pattern.js');
  const { rgb, jpeg, calls, afterStart, end } = report;
  assert.deepEqual(calls.map((c) => c.outcome), ['TypeError', true, true]);

  // Every RGB frame is one of these pictures, in this order: the call that threw changed
  // nothing (no black frame of exposure 0, no gain of 2), the two calls of one handler both
  // arrive, and 2^32 + 100 us is the longest exposure, not 100 us: as long as the camera
  // allows, the whole 5000 us frame at 200 fps. Calls between two completed requests travel
  // together, but a request may complete between the two calls: then some frames show the
  // first call's brightness alone.
  const states = [
    { exposureTime: 2000 },
    { exposureTime: 2000, brightness: 0.2 },
    { exposureTime: 2000, brightness: 0.2, colourGains: [2, 0.5] },
    { exposureTime: 5000, brightness: 0.2, colourGains: [2, 0.5] },
  ];
  // The JPEG stream, the larger, sets the crop the RGB stream shows too.
  const streams = [{ width: 16, height: 16 }, { width: 64, height: 48 }];
  const shown = stateIndexes(rgb, states, (frame, state) =>
    Buffer.from(frame.data, 'base64').equals(pattern.rgb888(16, 16, frame.sequence, state, { streams })), 'RGB frame');
  const stateAt = (sequence) => shown[rgb.findIndex((f) => f.sequence === sequence)];
  assert.equal(stateAt(calls[1].sequence), 0, 'the failed call changed the picture');
  assert.equal(stateAt(calls[2].sequence), 2, 'the two calls did not both reach the picture');
  assert.equal(shown[shown.length - 1], 3, 'the saturated exposure never reached the picture');
  const apart = shown.includes(1);

  // The same seen by the camera: after the six first requests, one request takes the record
  // given before start (the quality alone: it writes the configured values again), one carries
  // both calls (or, when they came apart, one the first and the next both), one the saturated
  // exposure; none carries the call that threw.
  const later = traceEvents(trace, 'queue').slice(6).filter((q) => Object.keys(q.controls).length > 0);
  const limits = [5000, 5000];
  // Gains fix white balance: AwbEnable false travels with them.
  const tones = { AwbEnable: false, Brightness: 0.2, ColourGains: [2, 0.5] };
  assert.deepEqual(later.map((q) => q.controls), [
    { ExposureTime: 2000, FrameDurationLimits: limits },
    ...(apart ? [{ ExposureTime: 2000, Brightness: 0.2, FrameDurationLimits: limits }] : []),
    { ExposureTime: 2000, ...tones, FrameDurationLimits: limits },
    { ExposureTime: 2 ** 31 - 1, ...tones, FrameDurationLimits: limits },
  ]);

  // JPEG quality: 10 from the very first frame (given before start, over the configured 50),
  // then 100 for the 101 given later, and no frame lost to it.
  const jpegs = jpeg.map((f) => ({ sequence: f.sequence, bytes: Buffer.from(f.data, 'base64') }));
  assert.equal(jpegs[0].sequence, 0);
  const qualities = stateIndexes(jpegs, [10, 100],
    (frame, quality) => lumaDcQuantiser(frame.bytes) === quantiserOf(quality), 'JPEG frame');
  assert.equal(qualities[0], 0);
  assert.ok(qualities.filter((q) => q === 1).length >= 4, 'too few frames at quality 100');
  for (const frame of jpegs) assert.ok(jpegSize(frame.bytes), `JPEG ${frame.sequence} is complete`);
  assert.deepEqual(jpegs.map((f) => f.sequence), jpegs.map((_, i) => i), 'no JPEG frame lost');
  assert.equal(afterStart.jpegQuality, 10);
  assert.deepEqual(end, { exposureTime: 2 ** 31 - 1, colourGains: [2, 0.5],
    brightness: 0.20000000298023224, targetFps: 200, jpegQuality: 100 });
  assert.doesNotMatch(stderr, /TurboJPEG|compress/i);
});

test('handed back, the gains and a fixed exposure leave the picture: it returns to the pattern\'s neutral tones', async () => {
  const FRAMES_PER_PHASE = 12;
  const { report, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 16, height: 16 }],
      controls: { targetFps: 200, colourGains: [2, 0.5], exposureTime: 5000 } });
    const phases = [
      () => camera.setControls({ colourGains: null, exposureTime: null }),
      () => camera.setControls({ brightness: 0.1 }),
    ];
    const rgb = [];
    camera.on('frame', (event) => {
      rgb.push({ sequence: event.frame.sequence, data: event.frame.data.toString('base64') });
      if (rgb.length % ${FRAMES_PER_PHASE} !== 0) return;
      const phase = rgb.length / ${FRAMES_PER_PHASE} - 1;
      if (phase === phases.length) { camera.stop(); report({ rgb, end: camera.getControls() }); process.exit(0); }
      phases[phase]();
    });
    camera.start();
  `, { sim: { cameras: [{ exposureDelay: 0 }] } });
  assert.equal(code, 0, stderr);
  const pattern = require('../../sim/pattern.js');
  const states = [{ colourGains: [2, 0.5], exposureTime: 5000 }, {}, { brightness: 0.1 }];
  const shown = stateIndexes(report.rgb, states, (frame, state) =>
    Buffer.from(frame.data, 'base64').equals(pattern.rgb888(16, 16, frame.sequence, state)), 'RGB frame');
  // The later brightness call did not bring the gains back.
  assert.deepEqual([shown[0], shown[shown.length - 1]], [0, 2]);
  assert.ok(shown.includes(1));
  assert.deepEqual(report.end, { brightness: 0.10000000149011612, targetFps: 200, jpegQuality: 85 });
});
