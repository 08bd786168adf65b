'use strict';
// How frames reach a V4L2 encoder, in CPU time: an h264 stream on the simulated V4L2 device at a
// paced 30 fps, the camera's buffers given to the device by dma-buf against the same device
// refusing dma-bufs, so that every frame is copied into its own buffers. The two take turns
// round by round. The simulated device encodes with openh264 on the encoder's thread, as a
// board's would not, so the difference of the two is the figure: the copy the dma-buf saves.
// At 1920x1080 the device pads its luma plane to 8 rows (1080 fit as they are); with the
// default 16, as the Raspberry Pi's codec pads, a 1080-row camera frame is copied either way.

const path = require('node:path');
const fs = require('node:fs');
const { summary } = require('./lib/stats');
const { buildDir } = require('./lib/sim');
const { NotMeasured } = require('./lib/report');
const { FULL_HD, moduleProbe, figure } = require('./lib/probes');

const simV4l2 = path.join(buildDir, 'sim_v4l2', 'liblentora_sim_v4l2.so');
const SIZES = [
  { key: '1080', ...FULL_HD, device: { heightAlignment: 8 } },
  { key: '720', width: 1280, height: 720, device: {} },
];
const FPS = 30;

const median = (values) => summary(values).median;
const size = ({ width, height }) => `${width}x${height}`;

function deviceEnv(device) {
  return {
    LD_PRELOAD: [process.env.LD_PRELOAD, simV4l2].filter(Boolean).join(':'),
    LENTORA_SIM_V4L2: JSON.stringify({ devices: [device] }),
  };
}

// CPU per frame of the encoder's thread (where the device's ioctls, and so its copies, run).
function encoderThreadMs(run) {
  return run.threads.filter((t) => t.thread.startsWith('lcam-h264'))
    .reduce((sum, t) => sum + t.msPerFrame, 0);
}

async function measure(plan) {
  const data = {};
  for (let round = 0; round < plan.pacedRounds; round++) {
    for (const sc of SIZES) {
      const d = (data[sc.key] ??= { dmabuf: [], copy: [] });
      const stream = { type: 'h264', width: sc.width, height: sc.height, encoder: 'v4l2' };
      const window = { mode: 'paced', stream, fps: FPS, warmup: plan.pacedWarmup, frames: plan.pacedFrames };
      d.dmabuf.push(await moduleProbe(window, [], deviceEnv(sc.device)));
      d.copy.push(await moduleProbe(window, [], deviceEnv({ ...sc.device, faults: { dmabufRefused: true } })));
    }
  }
  return data;
}

function figures(data) {
  return SIZES.map((sc) => {
    const d = data[sc.key];
    const cpu = summary(d.dmabuf.map((m) => m.cpuMsPerFrame));
    const copyCpu = d.copy.map((m) => m.cpuMsPerFrame);
    return figure(`h264_v4l2_dmabuf_${sc.key}`, `CPU per H.264 frame at 30 fps on a V4L2 encoder by dma-buf, ${size(sc)}`,
      'ms', cpu, {
        anchor: { name: 'the same device refusing dma-bufs: a copy into its buffers', unit: 'ms', value: summary(copyCpu) },
        ratio: cpu.median / median(copyCpu),
        details: {
          savedMsPerFrame: median(copyCpu) - cpu.median,
          encoderThreadMsPerFrame: {
            dmabuf: summary(d.dmabuf.map(encoderThreadMs)), copy: summary(d.copy.map(encoderThreadMs)),
          },
          fps: summary(d.dmabuf.map((m) => m.fps)),
        },
      });
  });
}

function register(bench, { plan }) {
  bench('h264 v4l2 input', async () => {
    if (!fs.existsSync(simV4l2)) throw new NotMeasured('the simulated V4L2 encoder is not built (no openh264 found)');
    return figures(await measure(plan));
  });
}

module.exports = { register };
