'use strict';
// Hostile input: generated values of every wrong kind thrown at each entry point of Camera.
// Each property runs in child processes, in batches with their own seeds, so that a crash, an
// abort or a hang shows as a failing exit of one batch instead of taking the test runner down.
// The only outcomes allowed are the documented results, a TypeError or an Error; after every
// construction, failed or not, the camera must be free again.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ci, runScript, fastModes } = require('./helpers');

const fastCheck = require.resolve('fast-check');
const sanitized = Boolean(process.env.LENTORA_SANITIZED);
// Fewer runs under sanitizers, whose builds are several times slower.
const scale = sanitized ? 0.25 : 1;

// Seeds. Under CI (CI=true) each property runs its fixed seeds and the seeds that once found a
// fault in it, so every run tries the same inputs and a failure belongs to the change under
// test. A local run adds one random seed per property to look further. LENTORA_HOSTILE_SEED=N
// runs seed N alone, to replay the failure a batch printed.
const FIXED_SEEDS = [104729, 271828, 314159, 577215];
// Seeds that found a fault, by property, each with what it found; they keep it from coming back.
const FAULT_SEEDS = {
  construction: [],
  setControls: [],
  methods: [],
};

function seedsFor(name, batches) {
  if (process.env.LENTORA_HOSTILE_SEED) return [Number(process.env.LENTORA_HOSTILE_SEED)];
  const seeds = [...FIXED_SEEDS.slice(0, batches), ...FAULT_SEEDS[name].map((f) => f.seed)];
  if (!ci) seeds.push(Date.now() % 1000000);
  return seeds;
}

// Runs in the child before each property: the generators and the checks shared by all of them.
const prelude = `
'use strict';
const fc = require(${JSON.stringify(fastCheck)});
const fs = require('node:fs');
const { Camera, controls } = require(process.env.LENTORA_ROOT);

// Values thrown by our own hostile objects; they may propagate unchanged.
class Planted extends Error {}
const plantedString = 'planted string';
const boom = () => { throw new Planted('getter threw'); };

const overflowing = [65536, 65537, 46341, 37838, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 32 + 640,
  2 ** 53, 1e300, -1, -(2 ** 31), -(2 ** 32) + 2];
const oddNumbers = [NaN, Infinity, -Infinity, -0, 0.5, -0.5, 1.5, 1e-300, Number.MAX_VALUE,
  Number.MIN_VALUE, Number.EPSILON];

// Something of every kind that is not what the entry point expects.
const wrongKind = fc.oneof(
  fc.anything({ maxDepth: 2, withBigInt: true, withBoxedValues: true, withMap: true,
    withSet: true, withNullPrototype: true, withObjectString: true, withTypedArray: true,
    withSparseArray: true, withDate: true }),
  fc.constantFrom(...overflowing, ...oddNumbers),
  fc.bigInt(), fc.double(), fc.string(),
  fc.constantFrom(undefined, null, true, false, Symbol('hostile'), Symbol.iterator,
    () => 1, function named() {}, new Proxy(function () {}, {}), [], [,,,],
    new ArrayBuffer(8), new Uint8Array(3), Object.create(null), new Error('value'),
    Promise.resolve(1), new WeakMap(), /re/g, new Date(NaN))
);

// A copy of object whose key throws when read (an array's length, which cannot be redefined,
// through a Proxy).
function throwingKey(object, key, thrower) {
  const copy = Object.assign(Array.isArray(object) ? [] : {}, object);
  if (Array.isArray(copy) && key === 'length')
    return new Proxy(copy, { get: (t, k, r) => (k === 'length' ? thrower() : Reflect.get(t, k, r)) });
  Object.defineProperty(copy, key, { get: thrower, enumerable: true, configurable: true });
  return copy;
}

// Makes an object hostile in one of several ways: keys that throw when read or tested, keys
// that come from its prototype, or a Proxy that throws or lies.
function disguise(object, how, key, lie) {
  if (object === null || (typeof object !== 'object' && typeof object !== 'function')) return object;
  switch (how) {
  case 'plain': return object;
  case 'inherited': return Object.setPrototypeOf({}, object);
  case 'getterThrows': return throwingKey(object, key, boom);
  case 'getterThrowsString': return throwingKey(object, key, () => { throw plantedString; });
  case 'proxyThrowsHas': return new Proxy(object, { has: boom });
  case 'proxyThrowsGet': return new Proxy(object, { get: boom });
  case 'proxyLies': return new Proxy(object, { has: () => true, get: () => lie });
  case 'frozen': return Object.freeze(object);
  default: return object;
  }
}
const disguises = fc.oneof(
  { weight: 10, arbitrary: fc.constantFrom('plain', 'inherited', 'frozen') },
  { weight: 3, arbitrary: fc.constantFrom('getterThrows', 'getterThrowsString', 'proxyThrowsHas',
    'proxyThrowsGet', 'proxyLies') });
// The hostile objects are built only when a run uses them: fast-check itself looks into the
// values it generates, and a Proxy that throws would throw at fast-check.
class Lazy {
  constructor(value, how, key, lie) { Object.assign(this, { value, how, key, lie }); }
}
const disguised = (arbitrary, keys) =>
  fc.tuple(arbitrary, disguises, fc.constantFrom(...keys), wrongKind)
    .map(([value, how, key, lie]) => new Lazy(value, how, key, lie));
// Builds the value a recipe describes: every Lazy inside it becomes its hostile object; arrays
// keep their holes.
function materialize(value) {
  if (value instanceof Lazy) return disguise(materialize(value.value), value.how, value.key, value.lie);
  if (Array.isArray(value)) {
    const out = new Array(value.length);
    for (const index of Object.keys(value)) out[index] = materialize(value[index]);
    return out;
  }
  if (value !== null && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    const out = {};
    for (const key of Object.keys(value)) out[key] = materialize(value[key]);
    return out;
  }
  return value;
}

const size = fc.oneof(
  { weight: 4, arbitrary: fc.integer({ min: 0, max: 4100 }) },
  { weight: 2, arbitrary: fc.constantFrom(...overflowing, ...oddNumbers, 1, 2, 3, 15, 16, 17) },
  { weight: 1, arbitrary: wrongKind });
const streamType = fc.oneof(
  { weight: 4, arbitrary: fc.constantFrom('jpeg', 'rgb') },
  { weight: 1, arbitrary: fc.constantFrom('JPEG', 'yuv', '', 'raw', 'jpeg\\0', ' rgb') },
  { weight: 1, arbitrary: wrongKind });
const streamEntry = fc.oneof(
  { weight: 5, arbitrary: disguised(fc.record({ type: streamType, width: size, height: size },
    { requiredKeys: [] }), ['type', 'width', 'height']) },
  { weight: 1, arbitrary: wrongKind });
const streams = fc.oneof(
  { weight: 5, arbitrary: fc.array(streamEntry, { maxLength: 4 }) },
  { weight: 1, arbitrary: fc.sparseArray(streamEntry, { maxLength: 5 }) },
  { weight: 1, arbitrary: disguised(fc.array(streamEntry, { maxLength: 3 }), ['0', '1', 'length']) },
  { weight: 1, arbitrary: wrongKind });

const number = fc.oneof(
  { weight: 3, arbitrary: fc.double() },
  { weight: 3, arbitrary: fc.integer() },
  { weight: 2, arbitrary: fc.constantFrom(...overflowing, ...oddNumbers) },
  { weight: 1, arbitrary: wrongKind });
// A frame rate that keeps capture fast whatever it converts to: ToInt32 of these is either at
// least 200, zero or negative (both of which the camera runs as fast as it can), or the read
// fails; a generated 1 would make every later frame of the batch take a second.
const fastFps = fc.oneof(
  fc.integer({ min: 200, max: 100000 }),
  fc.constantFrom(0, -1, -30, 2 ** 31 - 1, -(2 ** 31), 2 ** 32 + 500, NaN, Infinity, 1e10, 0.5),
  wrongKind.filter((v) => typeof v !== 'number' && !(v instanceof Number)));
const controlKeys = ['exposureMode', 'exposureTime', 'analogueGain', 'afMode', 'afTrigger',
  'lensPosition', 'awbMode', 'colourGains', 'brightness', 'contrast', 'saturation', 'sharpness',
  'targetFps', 'jpegQuality'];
const controlValues = {};
for (const key of controlKeys) controlValues[key] = number;
controlValues.targetFps = fastFps;
controlValues.colourGains = fc.oneof(fc.array(number, { maxLength: 4 }),
  fc.sparseArray(number, { maxLength: 3 }), wrongKind);
const controlsObject = disguised(fc.record(controlValues, { requiredKeys: [] }), controlKeys);

// Well-typed configurations with edge values: these reach the engine and the camera, where
// sizes that overflow 32-bit products, odd or tiny sizes, repeated and surplus streams and
// queue sizes of 0 or 1 must still end in a Camera or in "Failed to initialize camera".
const edgeSize = fc.oneof(fc.integer({ min: 0, max: 4700 }),
  fc.constantFrom(0, 1, 2, 3, 15, 16, 17, 63, 65, 641, 65535, 65536, 65537, 46341, 37838,
    2 ** 31, 2 ** 32 - 2, 2 ** 32 - 1, 2 ** 32, 2 ** 32 + 640, -1, -2, 0.5, NaN, Infinity, 1e300));
const edgeStream = fc.record({ type: fc.constantFrom('jpeg', 'rgb', 'yuv', 'JPEG'),
  width: edgeSize, height: edgeSize }, { requiredKeys: ['type'] });
const edgeConfig = fc.record({
  rawStream: fc.record({ width: edgeSize, height: edgeSize }, { requiredKeys: [] }),
  streams: fc.array(edgeStream, { maxLength: 4 }),
  controls: fc.record({ targetFps: fc.constantFrom(0, 1000, 5000, -1, 2 ** 31 - 1),
    jpegQuality: fc.constantFrom(-1, 0, 1, 50, 100, 101, 2 ** 31 - 1),
    brightness: fc.double(), colourGains: fc.array(fc.double(), { maxLength: 3 }) },
    { requiredKeys: ['targetFps'] }),
  jpegEncoderQueueSize: fc.constantFrom(0, 1, 2, 3, 33, 2 ** 32 - 1, -1, 2 ** 32),
}, { requiredKeys: ['streams', 'controls'] });

const config = fc.oneof(
  { weight: 4, arbitrary: edgeConfig },
  { weight: 6, arbitrary: disguised(fc.record({
    rawStream: fc.oneof(disguised(fc.record({ width: size, height: size }, { requiredKeys: [] }),
      ['width', 'height']), wrongKind),
    streams,
    controls: fc.oneof(controlsObject, wrongKind),
    jpegEncoderQueueSize: fc.oneof(fc.integer({ min: 0, max: 40 }), size),
  }, { requiredKeys: [] }), ['rawStream', 'streams', 'controls', 'jpegEncoderQueueSize']) },
  { weight: 1, arbitrary: wrongKind });

// What the runs came to, reported by each batch so that coverage can be seen.
const stats = {};
const count = (what) => { stats[what] = (stats[what] || 0) + 1; };

// A thrown value is allowed when it is an Error (TypeError included) or one we planted.
function allowedThrow(value) {
  return value instanceof Error || value === plantedString;
}
function describe(value) {
  try {
    if (typeof value === 'symbol' || typeof value === 'bigint') return String(value);
    return require('node:util').inspect(value, { depth: 3, breakLength: Infinity });
  } catch (err) { return '<uninspectable>'; }
}

// The trace lines the simulated camera wrote since the last call.
const traceFile = process.env.LENTORA_SIM_TRACE;
let traceOffset = 0;
function newTrace() {
  if (!traceFile || !fs.existsSync(traceFile)) return [];
  const text = fs.readFileSync(traceFile, 'utf8');
  const fresh = text.slice(traceOffset);
  const end = fresh.lastIndexOf('\\n') + 1;
  traceOffset += end;
  return fresh.slice(0, end).split('\\n').filter(Boolean).map((line) => JSON.parse(line));
}
let acquired = 0;
function trackAcquisitions() {
  for (const line of newTrace()) {
    if (line.event === 'acquire') acquired++;
    if (line.event === 'release') acquired--;
  }
  return acquired;
}

// Fails the property with the given text when the camera is still acquired by someone once
// the collector has had its rounds (finalizers run on later turns of the loop, not at once).
async function expectCameraFree(what) {
  let held;
  for (let round = 0; round < 100; round++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
    held = trackAcquisitions();
    if (held === 0) return;
  }
  throw new Error(what + ': camera still acquired (' + held + ') afterwards');
}
`;

// A sensor smaller than the default keeps each start cheap (the simulated camera draws every
// raw buffer when it allocates it); sizes above it are adjusted down by the camera.
const smallSensor = { cameras: [{ sensor: { width: 640, height: 480 } }] };

// Runs one property in child processes, one per seed (see seedsFor), each with `runs` runs.
async function runBatches(name, body, { batches, runs, timeoutMs = 120000, sim = smallSensor }) {
  const count = Math.max(20, Math.round(runs * scale));
  for (const seed of seedsFor(name, batches)) {
    const code = `${prelude}
      let atEnd = () => {};
      (async () => {
        ${body}
        await fc.assert(property, { seed: ${seed}, numRuns: ${count}, endOnFailure: true, includeErrorInReport: true });
        atEnd();
        console.log(JSON.stringify({ done: ${count}, stats }));
        // A registered handler keeps the process alive after stop, by design.
        process.exit(0);
      })().catch((err) => {
        console.log(JSON.stringify({ failed: String(err && err.stack || err) }));
        process.exit(1);
      });
    `;
    const result = await runScript(code, { args: ['--expose-gc'], timeoutMs, sim });
    const where = `${name}, seed ${seed} (replay: LENTORA_HOSTILE_SEED=${seed})`;
    assert.equal(result.signal, null, `${where}: killed by ${result.signal}\n${result.stderr.slice(-3000)}`);
    assert.equal(result.code, 0, `${where}: exit ${result.code}\n${result.stdout.slice(-6000)}\n${result.stderr.slice(-3000)}`);
    assert.match(result.stdout, /"done"/, `${where}: no result\n${result.stderr.slice(-3000)}`);
    if (process.env.LENTORA_HOSTILE_STATS) console.log(`# ${where}: ${result.stdout.trim()}`);
  }
}

test('new Camera with generated configurations: a Camera, a TypeError or an Error', async () => {
  await runBatches('construction', `
    const property = fc.asyncProperty(config, fc.boolean(), async (recipe, capture) => {
      const cfg = materialize(recipe);
      let camera;
      try {
        camera = new Camera(cfg);
      } catch (err) {
        if (!allowedThrow(err)) throw new Error('construction threw ' + describe(err));
        count(err instanceof TypeError ? 'TypeError' : err instanceof Planted ? 'planted' :
          err === plantedString ? 'planted' : err.message);
      }
      if (camera !== undefined) {
        if (!(camera instanceof Camera)) throw new Error('construction gave ' + describe(camera));
        count('constructed');
        // A configuration the camera accepted must also survive start and stop.
        if (capture) {
          camera.on('frame', () => {});
          const started = camera.start();
          if (typeof started !== 'boolean') throw new Error('start gave ' + describe(started));
          count(started ? 'started' : 'start refused');
          await new Promise((resolve) => setImmediate(resolve));
          camera.stop();
        }
        const got = camera.getControls();
        if (got === null || typeof got !== 'object') throw new Error('getControls gave ' + describe(got));
        const caps = camera.getCapabilities();
        if (!Array.isArray(caps.afModes) || !Array.isArray(caps.awbModes))
          throw new Error('getCapabilities gave ' + describe(caps));
      }
      // A failed construction gives the camera back at once; a Camera only once collected.
      const constructed = camera !== undefined;
      camera = undefined;
      if (constructed || trackAcquisitions() !== 0)
        await expectCameraFree('configuration ' + describe(recipe));
    });
  `, { batches: 4, runs: 400 });
});

// Hundreds of runs, each waiting a few frames: the frames come far faster than a board's.
test('setControls with generated values while frames flow: true, a TypeError or an Error', async () => {
  await runBatches('setControls', `
    const camera = new Camera({
      streams: [{ type: 'rgb', width: 64, height: 48 }, { type: 'jpeg', width: 64, height: 48 }],
      controls: { targetFps: 1000 },
    });
    let frames = 0;
    let waiting = null;
    camera.on('frame', (event) => {
      if (event.type !== 'frame') throw new Error('unexpected event ' + describe(event));
      frames++;
      if (waiting && frames >= waiting.until) { const w = waiting; waiting = null; w.resolve(); }
    });
    if (camera.start() !== true) throw new Error('start failed');
    const nextFrames = (n) => new Promise((resolve) => { waiting = { until: frames + n, resolve }; });
    const property = fc.asyncProperty(fc.oneof(controlsObject, wrongKind), fc.nat(3),
      async (recipe, wait) => {
        const values = materialize(recipe);
        let result;
        try {
          result = camera.setControls(values);
          if (result !== true) throw new Error('setControls gave ' + describe(result));
        } catch (err) {
          if (!allowedThrow(err)) throw new Error('setControls threw ' + describe(err));
        }
        // Let completions take the values, so that they reach the camera's requests.
        if (wait) await nextFrames(wait);
        const got = camera.getControls();
        for (const [key, value] of Object.entries(got)) {
          const ok = key === 'colourGains'
            ? Array.isArray(value) && value.length === 2 && value.every((v) => typeof v === 'number')
            : typeof value === 'number';
          if (!ok || key === 'afTrigger') throw new Error('getControls gave ' + describe(got));
        }
      });
    atEnd = () => camera.stop();
  `, { batches: 3, runs: 700, sim: fastModes(smallSensor) });
});

test('on and the other methods with generated arguments and receivers', async () => {
  await runBatches('methods', `
    const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }] });
    const methods = ['start', 'stop', 'setControls', 'getControls', 'getCapabilities', 'on'];
    const receivers = fc.oneof(wrongKind, fc.constantFrom(Object.create(Camera.prototype),
      Camera.prototype, Camera, class K {}, new Proxy(camera, {}), Object.setPrototypeOf({}, camera)));
    let handlerSet = false;
    const property = fc.asyncProperty(
      fc.oneof(fc.constantFrom('frame', 'error', 'data', 'Frame', ''), wrongKind),
      fc.oneof(fc.constant(() => {}), wrongKind), fc.constantFrom(...methods), receivers,
      fc.array(wrongKind, { maxLength: 3 }),
      async (name, handler, method, receiver, args) => {
        // on: undefined, or a TypeError when the name is no string or the handler no function.
        let result;
        try {
          result = camera.on(name, handler);
        } catch (err) {
          if (!(err instanceof TypeError) || err.message !== 'Expected event name and callback')
            throw new Error('on(' + describe(name) + ', ' + describe(handler) + ') threw ' + describe(err));
          if (typeof name === 'string' && typeof handler === 'function')
            throw new Error('on refused a string and a function');
        }
        if (result !== undefined) throw new Error('on gave ' + describe(result));
        if ((name === 'frame' || name === 'error') && typeof handler === 'function') handlerSet = true;
        // start without a handler is refused; with one it returns a boolean.
        try {
          const started = camera.start();
          if (!handlerSet || typeof started !== 'boolean') throw new Error('start gave ' + describe(started));
          camera.stop();
        } catch (err) {
          if (handlerSet || err.message !== 'Event handler not set') throw err;
        }
        // Any method on any receiver with any arguments: an allowed result or an Error.
        try {
          Camera.prototype[method].apply(receiver, args);
        } catch (err) {
          if (!allowedThrow(err)) throw new Error(method + ' threw ' + describe(err));
        }
        try {
          camera[method](...args);
        } catch (err) {
          if (!allowedThrow(err)) throw new Error(method + '(' + describe(args) + ') threw ' + describe(err));
        }
        camera.stop();
        // Subclasses, Reflect.construct with another new.target, and calls without new.
        try { Reflect.construct(Camera, args, function Other() {}); } catch (err) {
          if (!allowedThrow(err)) throw new Error('Reflect.construct threw ' + describe(err));
        }
        try { Camera(...args); throw new Error('Camera() without new returned'); } catch (err) {
          if (!(err instanceof TypeError)) throw err;
        }
      });
    atEnd = () => camera.stop();
  `, { batches: 3, runs: 500 });
});

// Sizes the camera accepts but that are awkward for the engine: JPEG streams of different
// sizes (each buffer must be encoded at its own size, never read past), padded rows, the
// smallest frames. Every frame must have the size of its own stream.
const sizeCases = [
  { name: 'two JPEG streams, larger first', streams: [['jpeg', 640, 480], ['jpeg', 320, 240]] },
  { name: 'two JPEG streams, smaller first', streams: [['jpeg', 320, 240], ['jpeg', 640, 480]] },
  { name: 'padded rows', rowAlignment: 64, streams: [['jpeg', 100, 62], ['rgb', 98, 60]] },
  { name: 'the smallest frames', streams: [['jpeg', 16, 16], ['rgb', 16, 16]] },
  { name: 'RGB at the full sensor size beside a tiny JPEG', streams: [['rgb', 640, 480], ['jpeg', 16, 16]] },
];
for (const c of sizeCases) {
  test(`awkward sizes: ${c.name}`, async () => {
    const camera = { sensor: { width: 640, height: 480 }, ...(c.rowAlignment && { rowAlignment: c.rowAlignment }) };
    const result = await runScript(`
      const { Camera } = require(process.env.LENTORA_ROOT);
      const streams = ${JSON.stringify(c.streams)}.map(([type, width, height]) => ({ type, width, height }));
      const camera = new Camera({ streams, controls: { targetFps: 1000 } });
      const frames = [];
      // The width and height in a JPEG's start-of-frame segment.
      function jpegSize(data) {
        for (let i = 2; i + 8 < data.length; ) {
          if (data[i] !== 0xff) throw new Error('bad JPEG marker at ' + i);
          const marker = data[i + 1];
          if (marker >= 0xc0 && marker <= 0xc2) return [data.readUInt16BE(i + 7), data.readUInt16BE(i + 5)];
          i += 2 + data.readUInt16BE(i + 2);
        }
        throw new Error('JPEG without a frame header');
      }
      // Each request brings one frame per stream, the JPEG ones later than the RGB one (they
      // wait for the encoder): capture runs until ten requests have brought all of theirs.
      const perRequest = new Map();
      let complete = 0;
      camera.on('frame', (event) => {
        if (event.type !== 'frame') throw new Error(event.error);
        const { data, sequence } = event.frame;
        const size = event.stream === 'jpeg' ? jpegSize(data) : [data.length];
        frames.push({ stream: event.stream, sequence, size, end: event.stream === 'jpeg' ? data.readUInt16BE(data.length - 2) : 0 });
        perRequest.set(sequence, (perRequest.get(sequence) ?? 0) + 1);
        if (perRequest.get(sequence) === streams.length) complete++;
        if (complete === 10 || frames.length === 100 * streams.length) {
          camera.stop();
          console.log(JSON.stringify(frames));
          process.exit(0);
        }
      });
      if (!camera.start()) throw new Error('start failed');
    `, { sim: { cameras: [camera] } });
    assert.equal(result.signal, null, result.stderr);
    assert.equal(result.code, 0, result.stderr);
    const frames = JSON.parse(result.stdout);
    // What the camera configured for each output stream, after its own adjustments.
    const configured = result.trace.find((l) => l.event === 'configure').streams.slice(1);
    const expected = configured.map((s) => (s.pixelFormat === 'YU12'
      ? { stream: 'jpeg', size: [s.width, s.height] }
      : { stream: 'rgb', size: [s.width * s.height * 3] })).map((e) => JSON.stringify(e)).sort();
    const bySequence = new Map();
    for (const f of frames) {
      if (f.stream === 'jpeg') assert.equal(f.end, 0xffd9, 'JPEG without its end marker');
      if (!bySequence.has(f.sequence)) bySequence.set(f.sequence, []);
      bySequence.get(f.sequence).push(JSON.stringify({ stream: f.stream, size: f.size }));
    }
    for (const [sequence, got] of bySequence) {
      // The last request may be cut short by stop; every complete one has a frame per stream.
      if (got.length < expected.length) continue;
      assert.deepEqual(got.sort(), expected, `sequence ${sequence}`);
    }
    assert.ok([...bySequence.values()].filter((g) => g.length === expected.length).length >= 10,
      'ten requests with a frame for every stream');
  });
}
