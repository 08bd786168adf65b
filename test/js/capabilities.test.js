'use strict';
// getCapabilities(): ranges and mode names, with and without a focus lens, at any time.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera } = require('./camera_fixture');
const { fastModes } = require('./helpers');

const AF_MODES = ['manual', 'auto', 'continuous'];
const AWB_MODES = ['auto', 'incandescent', 'tungsten', 'fluorescent', 'indoor', 'daylight', 'cloudy', 'custom'];

// Reports the capabilities before start, while running (with the handler set) and after stop.
const reportThroughout = `
  const camera = new Camera({ streams: [{ type: 'rgb', width: 16, height: 16 }] });
  const before = camera.getCapabilities('ignored');
  const second = camera.getCapabilities();
  before.afModes.push('changed');
  before.extra = 1;
  camera.on('frame', () => {
    const running = camera.getCapabilities();
    camera.stop();
    report({ before, second, distinct: before !== second, running,
      afterStop: camera.getCapabilities(),
      daylight: second.awbModes[controls.AwbMode.DAYLIGHT],
      continuous: second.afModes[controls.AfMode.CONTINUOUS] });
    process.exit(0);
  });
  camera.start();
`;

// What the default simulated camera lists beside its exposure, gain and lens ranges.
const TUNING = {
  brightness: { min: -1, max: 1, default: 0 },
  contrast: { min: 0, max: 32, default: 1 },
  saturation: { min: 0, max: 32, default: 1 },
  sharpness: { min: 0, max: 16, default: 1 },
  // No default, as a Raspberry Pi lists none: 0, which leaves white balance automatic.
  colourGains: { min: 0, max: 32, default: 0 },
  // The full-sensor mode's FrameDurationLimits, 17849 to 1000000 us with no default: up to 56
  // frames a second, and by default the rate the module sets up.
  targetFps: { min: 1, max: 56, default: 30 },
};
const EXPOSURE_MODES = ['normal', 'short', 'long', 'custom'];

test('a camera with a lens reports every range and mode list it has, in order', async () => {
  const sim = { cameras: [{ id: 'lens', lens: true, controls: {
    ExposureTime: { min: 100, max: 66666, default: 20000 },
    AnalogueGain: { min: 1, max: 16, default: 1 },
    LensPosition: { min: 0, max: 32, default: 1 },
  } }] };
  const { report, code, stderr } = await runCamera(reportThroughout, { sim });
  assert.equal(code, 0, stderr);
  const expected = {
    exposureTime: { min: 100, max: 66666, default: 20000 },
    analogueGain: { min: 1, max: 16, default: 1 },
    lensPosition: { min: 0, max: 32, default: 1 },
    afModes: AF_MODES,
    awbModes: AWB_MODES,
    exposureModes: EXPOSURE_MODES,
    ...TUNING,
  };
  assert.deepEqual(report.second, expected);
  assert.deepEqual(Object.keys(report.second), Object.keys(expected));
  assert.deepEqual(Object.keys(report.second.exposureTime), ['min', 'max', 'default']);
  // Changing one result changes no other.
  assert.equal(report.distinct, true);
  assert.deepEqual(report.before.afModes, [...AF_MODES, 'changed']);
  assert.deepEqual(report.running, expected);
  assert.deepEqual(report.afterStop, expected);
  assert.equal(report.daylight, 'daylight');
  assert.equal(report.continuous, 'continuous');
});

test('the mode lists and ranges are those the camera lists: no lens, a USB camera, fewer modes', async () => {
  const cases = [
    { name: 'no lens', sim: { lens: false },
      expect: { afModes: [], awbModes: AWB_MODES }, missing: ['lensPosition'] },
    { name: 'a USB camera', sim: { pipeline: 'uvc' },
      expect: { afModes: [], awbModes: [], exposureModes: [],
        // uvcvideo's mapping of a 0..255 brightness whose default is 128.
        brightness: { min: -1, max: 127 / 128, default: 0 } },
      missing: ['lensPosition', 'colourGains', 'targetFps'] },
    // As a Raspberry Pi lists them: no default exposure or gain, reported as 0, automatic;
    // a default rate the limits do not hold is the nearest they do. (The camera's own limits,
    // with no sensor mode's in their place.)
    { name: 'no default exposure, gain or frame duration, limits of 40 to 60 fps', fast: true,
      sim: { controls: { FrameDurationLimits: { min: 16667, max: 25000 } } },
      expect: { exposureTime: { min: 100, max: 1000000, default: 0 }, analogueGain: { min: 1, max: 16, default: 0 },
        targetFps: { min: 40, max: 60, default: 40 } } },
    { name: 'three white-balance modes, two focus modes, a 10 to 60 fps sensor', fast: true,
      sim: { controls: { AwbMode: { min: 0, max: 2 }, AfMode: { min: 1, max: 2, default: 2 },
        FrameDurationLimits: { min: 16667, max: 100000, default: 33333 } } },
      expect: { awbModes: ['auto', 'incandescent', 'tungsten'], afModes: ['auto', 'continuous'],
        targetFps: { min: 10, max: 60, default: 30 } } },
  ];
  for (const c of cases) {
    const sim = { cameras: [{ id: 'camera', ...c.sim }] };
    const { report, code, stderr } = await runCamera(reportThroughout, { sim: c.fast ? fastModes(sim) : sim });
    assert.equal(code, 0, stderr);
    for (const [key, value] of Object.entries(c.expect)) {
      assert.deepEqual(report.second[key], value, `${c.name}: ${key}`);
    }
    for (const key of c.missing || []) assert.equal(key in report.second, false, `${c.name}: ${key}`);
    assert.deepEqual(report.afterStop, report.second, c.name);
  }
});
