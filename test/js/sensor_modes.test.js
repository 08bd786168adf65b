'use strict';
// The sensor mode a configuration runs in bounds its frame duration, exposure and gain, as a
// board's IPA sets the limits at configure(): the capability report follows the mode, a frame
// rate beyond it comes at the mode's fastest, and an H.264 encoder plans for that rate.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { runCamera, traceEvents } = require('./camera_fixture');
const { buildDir, tempDir } = require('./helpers');

// Two modes as a board's sensor has them: the full sensor at 56 frames a second, and binned by
// two at 120, with a shorter exposure and its own gain range.
const MODES = [
  { width: 2304, height: 1296, frameDurationLimits: [17849, 1000000] },
  { width: 1152, height: 648, frameDurationLimits: [8333, 1000000], exposureTime: [26, 990000], analogueGain: [1.12, 16] },
];
const SIM = { cameras: [{ sensor: { width: 2304, height: 1296, modes: MODES } }] };

// Opens a camera with `streams` and the raw stream that picks the sensor mode, reports its
// capabilities and the metadata of a few frames.
const probe = ({ streams, rawStream, controls }) => `
  const camera = new Camera({ streams: ${JSON.stringify(streams)}, rawStream: ${JSON.stringify(rawStream)},
    metadata: true, controls: ${JSON.stringify(controls)} });
  const { exposureTime, analogueGain, targetFps } = camera.getCapabilities();
  const durations = [];
  camera.on('frame', (event) => {
    if (event.type === 'error') { report({ error: event.error }); camera.stop(); return; }
    durations.push(event.frame.metadata.frameDuration);
    if (durations.length === 6) {
      camera.stop();
      report({ exposureTime, analogueGain, targetFps, durations: durations.slice(3) });
    }
  });
  camera.start();
`;

test('the capability report and the frame duration follow the sensor mode the raw stream picks', async () => {
  const cases = [
    {
      name: 'a 640x480 raw stream runs binned: 300 frames a second come at its 120',
      streams: [{ type: 'rgb', width: 320, height: 240 }],
      rawStream: { width: 640, height: 480 },
      controls: { targetFps: 300 },
      mode: { width: 1152, height: 648 },
      expected: {
        exposureTime: { min: 26, max: 990000, default: 0 },
        analogueGain: { min: 1.12, max: 16, default: 0 },
        targetFps: { min: 1, max: 120, default: 30 },
        durations: [8333, 8333, 8333],
      },
    },
    {
      name: 'the default raw stream is the full sensor: at most 56 frames a second, the camera\'s exposure and gain',
      streams: [{ type: 'rgb', width: 320, height: 240 }, { type: 'jpeg', width: 1920, height: 1080 }],
      controls: { targetFps: 100 },
      mode: { width: 2304, height: 1296 },
      expected: {
        exposureTime: { min: 100, max: 1000000, default: 0 },
        analogueGain: { min: 1, max: 16, default: 0 },
        targetFps: { min: 1, max: 56, default: 30 },
        durations: [17849, 17849, 17849],
      },
    },
    {
      name: 'a rate the mode allows is kept',
      streams: [{ type: 'rgb', width: 320, height: 240 }],
      rawStream: { width: 1152, height: 648 },
      controls: { targetFps: 100 },
      mode: { width: 1152, height: 648 },
      expected: {
        exposureTime: { min: 26, max: 990000, default: 0 },
        analogueGain: { min: 1.12, max: 16, default: 0 },
        targetFps: { min: 1, max: 120, default: 30 },
        durations: [10000, 10000, 10000],
      },
    },
  ];
  for (const c of cases) {
    const { report, trace, code, stderr } = await runCamera(probe(c), { sim: SIM, timeoutMs: 30000 });
    assert.equal(code, 0, `${c.name}\n${stderr}`);
    // The gain is a 32-bit float: its ends read back to the nearest of those.
    for (const key of ['min', 'max', 'default'])
      assert.ok(Math.abs(report.analogueGain[key] - c.expected.analogueGain[key]) < 1e-6, `${c.name}: analogueGain.${key} ${report.analogueGain[key]}`);
    assert.deepEqual({ ...report, analogueGain: c.expected.analogueGain }, c.expected, c.name);
    assert.deepEqual(traceEvents(trace, 'configure')[0].sensorMode, c.mode, c.name);
  }
});

// The default camera's modes are a Raspberry Pi camera module 3's: the full sensor at 56 frames a
// second, binned at 120. `modeLimits: false` lifts them for the suites that need more speed.
test('the default camera clamps the frame rate as a board does, unless its mode limits are lifted', async () => {
  const streams = [{ type: 'rgb', width: 320, height: 240 }];
  const cases = [
    { name: 'the default raw stream: the full-sensor mode', sim: true, max: 56, durations: [17849, 17849, 17849] },
    { name: 'a binned raw stream', sim: true, rawStream: { width: 1152, height: 648 }, max: 120, durations: [8333, 8333, 8333] },
    { name: 'the smallest mode', sim: true, rawStream: { width: 576, height: 324 }, max: 120, durations: [8333, 8333, 8333] },
    { name: 'limits lifted', sim: { modeLimits: false }, max: 1000000, durations: [3333, 3333, 3333] },
  ];
  for (const c of cases) {
    const { report, code, stderr } = await runCamera(probe({ streams, rawStream: c.rawStream, controls: { targetFps: 300 } }),
      { sim: c.sim, timeoutMs: 30000 });
    assert.equal(code, 0, `${c.name}\n${stderr}`);
    assert.deepEqual(report.targetFps, { min: 1, max: c.max, default: 30 }, c.name);
    assert.deepEqual(report.durations, c.durations, c.name);
  }
});

// The rate control of a board's hardware encoder is told the rate frames come at, not one the
// sensor mode cannot give.
test('an H.264 encoder is set up for the frame rate the sensor mode allows', async () => {
  const dir = tempDir();
  const trace = path.join(dir, 'v4l2.jsonl');
  const device = path.join(buildDir, 'sim_v4l2', 'liblentora_sim_v4l2.so');
  const rates = [];
  for (const targetFps of [300, 60]) {
    fs.rmSync(trace, { force: true });
    const { report, code, stderr } = await runCamera(`
      const camera = new Camera({ streams: [{ type: 'h264', width: 320, height: 240 }], rawStream: { width: 1152, height: 648 },
        controls: { targetFps: ${targetFps} } });
      let frames = 0;
      camera.on('frame', (event) => {
        if (event.type === 'error') report({ error: event.error });
        if (event.type === 'error' || ++frames === 3) { camera.stop(); report({ frames }); }
      });
      camera.start();
    `, {
      sim: SIM,
      env: {
        LD_PRELOAD: [process.env.LD_PRELOAD, device].filter(Boolean).join(':'),
        LENTORA_SIM_V4L2: JSON.stringify({ devices: [{ path: '/dev/video11', outputFormats: ['NV12'] }] }),
        LENTORA_SIM_V4L2_TRACE: trace,
      },
    });
    assert.equal(code, 0, stderr);
    assert.deepEqual(report, { frames: 3 });
    const calls = fs.readFileSync(trace, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    rates.push(calls.find((c) => c.call === 'VIDIOC_S_PARM').timeperframe);
  }
  assert.deepEqual(rates, [[1, 120], [1, 60]]);
});
