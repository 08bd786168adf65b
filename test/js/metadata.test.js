'use strict';
// Per-frame metadata: with "metadata": true each frame carries what the camera reported for its
// request; without it frames are as they always were.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents } = require('./camera_fixture');

const KEYS = ['exposureTime', 'analogueGain', 'digitalGain', 'colourTemperature', 'colourGains',
  'lux', 'focusFoM', 'afState', 'lensPosition', 'frameDuration', 'sensorTemperature'];
// Keys whose values are booleans rather than numbers.
const FLAGS = ['aeLocked', 'awbLocked'];

// The controls in force for each sequence: every request's controls take effect from its own
// frame on, in queueing order.
function controlsBySequence(trace) {
  const inForce = {};
  const bySequence = new Map();
  for (const queued of traceEvents(trace, 'queue')) {
    Object.assign(inForce, queued.controls);
    bySequence.set(queued.sequence, { ...inForce });
  }
  return bySequence;
}

// A sensor that takes exposure and gain on their own frame, so that each frame follows its
// request alone; a board's two-frame delay has a test of its own below.
const AT_ONCE = { cameras: [{ exposureDelay: 0 }] };

// As on a Raspberry Pi, exposure time and gain reach the sensor two frames after the request
// that carries them; the frame's metadata says what the sensor had, the picture shows it, and
// aeLocked is false while they are on their way.
test('exposure and gain take effect two frames after their request, and the frames say so', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 16 }], metadata: true,
      controls: { exposureTime: 8000, analogueGain: 1.5, targetFps: 100 } });
    const frames = [];
    camera.on('frame', (event) => {
      if (event.type !== 'frame') { report({ error: event.error }); process.exit(1); }
      frames.push({ sequence: event.frame.sequence, metadata: event.frame.metadata });
      if (frames.length === 4) camera.setControls({ exposureTime: 5000, analogueGain: 2.5 });
      if (frames.length === 20) { camera.stop(); report(frames); process.exit(0); }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  const carried = traceEvents(trace, 'queue').find((e) => e.controls.ExposureTime === 5000);
  assert.ok(carried, 'a request carried the new exposure');
  // The initial values were in force from the first frame: start() had them too.
  assert.equal(report[0].metadata.exposureTime, 8000);
  for (const { sequence, metadata } of report) {
    const arrived = sequence >= carried.sequence + 2;
    assert.equal(metadata.exposureTime, arrived ? 5000 : 8000, `frame ${sequence}`);
    assert.equal(metadata.analogueGain, arrived ? 2.5 : 1.5, `frame ${sequence}`);
    if (sequence >= carried.sequence && sequence < carried.sequence + 2) {
      assert.equal(metadata.aeLocked, false, `frame ${sequence}: a change on its way`);
    }
  }
});

test('each frame carries the values of the controls that reached its request', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    const camera = new Camera({
      streams: [{ type: 'jpeg', width: 64, height: 48 }, { type: 'rgb', width: 32, height: 16 }],
      metadata: true,
      controls: { exposureTime: 8000, analogueGain: 1.5, colourGains: [1.25, 0.5],
        lensPosition: 2, targetFps: 50 },
    });
    const frames = [];
    let rgb = 0;
    camera.on('frame', (event) => {
      if (event.type !== 'frame') { report({ error: event.error }); process.exit(1); }
      frames.push({ stream: event.stream, sequence: event.frame.sequence,
        keys: Object.keys(event.frame), metadata: event.frame.metadata });
      if (event.stream !== 'rgb') return;
      rgb++;
      if (rgb === 4) {
        camera.setControls({ exposureTime: 5000, analogueGain: 2.5, colourGains: [0.75, 2],
          lensPosition: 4.5, targetFps: 40 });
      }
      if (rgb === 20) { camera.stop(); report(frames); process.exit(0); }
    });
    camera.start();
  `, { sim: AT_ONCE });
  assert.equal(code, 0, stderr);
  const inForce = controlsBySequence(trace);
  const seenExposures = new Set();
  const bySequence = new Map();
  for (const frame of report) {
    assert.deepEqual(frame.keys, ['data', 'timestamp', 'sequence', 'width', 'height', 'stride', 'format', 'streamIndex', 'metadata']);
    const { metadata } = frame;
    for (const [key, value] of Object.entries(metadata)) {
      assert.ok(KEYS.includes(key) || FLAGS.includes(key), `documented key ${key}`);
      if (FLAGS.includes(key)) assert.equal(typeof value, 'boolean', key);
      else if (key === 'colourGains') assert.ok(value.length === 2 && value.every(Number.isFinite));
      else assert.equal(typeof value, 'number', key);
    }
    const controls = inForce.get(frame.sequence);
    assert.deepEqual({
      exposureTime: metadata.exposureTime, analogueGain: metadata.analogueGain,
      colourGains: metadata.colourGains, lensPosition: metadata.lensPosition,
      frameDuration: metadata.frameDuration,
    }, {
      exposureTime: controls.ExposureTime, analogueGain: controls.AnalogueGain,
      colourGains: controls.ColourGains, lensPosition: controls.LensPosition,
      frameDuration: controls.FrameDurationLimits[0],
    }, `${frame.stream} frame ${frame.sequence}`);
    seenExposures.add(metadata.exposureTime);
    // The JPEG and the RGB frame of one request carry the same report.
    const twin = bySequence.get(frame.sequence);
    if (twin) assert.deepEqual(twin, metadata, `both frames of request ${frame.sequence}`);
    bySequence.set(frame.sequence, metadata);
  }
  assert.deepEqual([...seenExposures].sort(), [5000, 8000], 'frames before and after the change');
  assert.ok(report.some((f) => f.stream === 'jpeg'), 'JPEG frames too');
});

test('values the camera does not report are missing; without the option there is no metadata', async () => {
  const cases = [
    { name: 'no lens, no exposure control', metadata: 'true',
      camera: { lens: false, controls: { ExposureTime: null } },
      missing: ['lensPosition', 'exposureTime'], present: ['analogueGain', 'frameDuration'] },
    { name: 'option left out', metadata: null, camera: {}, none: true },
    { name: 'option false', metadata: 'false', camera: {}, none: true },
    { name: 'option undefined keeps the default', metadata: 'undefined', camera: {}, none: true },
  ];
  for (const c of cases) {
    const option = c.metadata === null ? '' : `metadata: ${c.metadata},`;
    const { report, code, stderr } = await runCamera(`
      const camera = new Camera({ ${option} streams: [{ type: 'rgb', width: 16, height: 16 }],
        controls: { targetFps: 200 } });
      camera.on('frame', (event) => {
        camera.stop();
        report({ keys: Object.keys(event.frame), metadata: event.frame.metadata });
        process.exit(0);
      });
      camera.start();
    `, { sim: { cameras: [c.camera] } });
    assert.equal(code, 0, `${c.name}: ${stderr}`);
    if (c.none) {
      assert.deepEqual(report.keys, ['data', 'timestamp', 'sequence', 'width', 'height', 'stride', 'format', 'streamIndex'], c.name);
      continue;
    }
    for (const key of c.missing) assert.equal(key in report.metadata, false, `${c.name}: ${key}`);
    for (const key of c.present) assert.equal(typeof report.metadata[key], 'number', `${c.name}: ${key}`);
  }
});

test('a metadata option that is not a boolean fails construction before the camera is touched', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    try {
      new Camera({ streams: [{ type: 'rgb' }], metadata: 'yes' });
      report('constructed');
    } catch (err) {
      report({ name: err.name, message: err.message });
    }
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(report, { name: 'TypeError', message: 'metadata must be true or false (got "yes")' });
  assert.deepEqual(traceEvents(trace, 'acquire'), []);
});
