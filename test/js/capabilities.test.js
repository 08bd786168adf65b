'use strict';
// getCapabilities(): ranges and mode names, with and without a focus lens, at any time.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera } = require('./camera_fixture');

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

test('a camera with a lens reports three ranges and both mode lists, in order', async () => {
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
  };
  assert.deepEqual(report.second, expected);
  assert.deepEqual(Object.keys(report.second), ['exposureTime', 'analogueGain', 'lensPosition', 'afModes', 'awbModes']);
  assert.deepEqual(Object.keys(report.second.exposureTime), ['min', 'max', 'default']);
  // Changing one result changes no other.
  assert.equal(report.distinct, true);
  assert.deepEqual(report.before.afModes, [...AF_MODES, 'changed']);
  assert.deepEqual(report.running, expected);
  assert.deepEqual(report.afterStop, expected);
  assert.equal(report.daylight, 'daylight');
  assert.equal(report.continuous, 'continuous');
});

test('a camera without a lens has no lensPosition key but still lists the focus modes', async () => {
  const { report, code, stderr } = await runCamera(reportThroughout,
    { sim: { cameras: [{ id: 'fixed', lens: false }] } });
  assert.equal(code, 0, stderr);
  assert.equal('lensPosition' in report.second, false);
  assert.deepEqual(Object.keys(report.second), ['exposureTime', 'analogueGain', 'afModes', 'awbModes']);
  assert.deepEqual(report.second.afModes, AF_MODES);
  assert.deepEqual(report.second.awbModes, AWB_MODES);
  assert.deepEqual(report.afterStop, report.second);
});
