'use strict';
// The H.264 figures: the module's h264 stream (openh264 on its worker thread) at 1920x1080 and
// 1280x720 at full speed, against openh264's own encode loop on the same camera frame with the
// same settings (the limit of one thread), and against GStreamer's `libcamerasrc ! openh264enc`
// on the same simulated camera; and the CPU time per frame at a paced 30 fps, against one
// openh264 encode paced the same way. Module, anchor and peer take turns round by round. The
// simulated camera's content is static, as for every benchmark: each frame is the same picture,
// which makes the P-frames cheap for all three alike.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { summary } = require('./lib/stats');
const { buildDir, runJson } = require('./lib/sim');
const { NotMeasured } = require('./lib/report');
const peers = require('./lib/peers');
const { FULL_HD, FULL_SPEED_FPS, moduleProbe, figure } = require('./lib/probes');

const anchorBin = path.join(buildDir, 'bench', 'lentora_bench_h264_anchor');
const SIZES = [{ key: '1080', ...FULL_HD }, { key: '720', width: 1280, height: 720 }];
const PACED_FPS = 30;

const size = ({ width, height }) => `${width}x${height}`;
const median = (values) => summary(values).median;

function missing() {
  if (!fs.existsSync(anchorBin))
    return 'the H.264 anchor is not built (the build found no openh264: Debian package libopenh264-dev)';
  return null;
}

function gstMissing() {
  const r = spawnSync('gst-inspect-1.0', ['openh264enc'], { stdio: 'ignore' });
  return r.status === 0 ? null
    : 'GStreamer element openh264enc missing (Debian package gstreamer1.0-plugins-bad; scripts/setup installs it)';
}

function anchor(sc, { reps, frames, fps, paceMs = 0 }) {
  return runJson(anchorBin, ['--width', String(sc.width), '--height', String(sc.height),
    '--reps', String(reps), '--frames', String(frames), '--fps', String(fps), '--pace-ms', String(paceMs)]);
}

async function measure(plan) {
  const data = {};
  const gstReason = gstMissing();
  for (let round = 0; round < plan.rounds; round++) {
    for (const sc of SIZES) {
      const d = (data[sc.key] ??= { module: [], anchor: [], gst: peers.newRecord(), paced: [], pacedAnchor: [] });
      const stream = { type: 'h264', width: sc.width, height: sc.height };
      const frames = plan.jpegFrames;
      d.module.push(await moduleProbe({ mode: 'throughput', stream, warmup: 30, frames, windows: plan.windows }));
      // The module's rate control plans for the frame rate it was given: at full speed, the
      // camera's FULL_SPEED_FPS. The anchor is given the same.
      d.anchor.push(await anchor(sc, { reps: plan.windows, frames, fps: FULL_SPEED_FPS }));
      if (gstReason) d.gst.notMeasured = gstReason;
      else {
        await peers.attempt(d.gst, () => peers.gstreamer({
          type: 'h264', ...sc, fps: FULL_SPEED_FPS, quality: 0, warmup: 30, frames: frames * plan.windows,
        }));
      }
      const window = { fps: PACED_FPS, warmup: plan.pacedWarmup, frames: plan.pacedFrames };
      d.paced.push(await moduleProbe({ mode: 'paced', stream, ...window }));
      d.pacedAnchor.push(await anchor(sc, { reps: 1, frames: plan.pacedAnchorFrames, fps: PACED_FPS, paceMs: 33 }));
    }
  }
  return data;
}

function figures(data) {
  const out = [];
  for (const sc of SIZES) {
    const d = data[sc.key];
    const fps = summary(d.module.flatMap((m) => m.fps));
    const anchorFps = d.anchor.flatMap((a) => a.fps);
    out.push(figure(`h264_fps_${sc.key}`, `H.264 frames/s through the module, ${size(sc)}`, 'frames/s', fps, {
      anchor: { name: 'openh264 encode loop, same frame and settings', unit: 'frames/s', value: summary(anchorFps) },
      ratio: fps.median / median(anchorFps), target: { op: '≥', value: 0.95 },
      details: {
        moduleCpuMsPerFrame: summary(d.module.map((m) => m.cpuMsPerFrame)),
        bytesPerFrame: median(d.anchor.map((a) => a.bytesPerFrame)),
        gaps: d.module.reduce((sum, m) => sum + m.gaps, 0),
      },
    }));
    if (d.gst.notMeasured) {
      out.push({ id: `h264_gst_${sc.key}`, title: `H.264 frames/s, ${size(sc)}, module against GStreamer`,
        notMeasured: d.gst.notMeasured });
    } else {
      const gstFps = d.gst.runs.map((r) => r.fps);
      out.push(figure(`h264_gst_${sc.key}`, `H.264 frames/s, ${size(sc)}, module against GStreamer`, 'frames/s', fps, {
        anchor: { name: 'libcamerasrc ! openh264enc ! appsink', unit: 'frames/s', value: summary(gstFps) },
        ratio: fps.median / median(gstFps), target: { op: '≥', value: 1.0 },
        details: { gstCpuMsPerFrame: summary(d.gst.runs.map((r) => r.cpuMsPerFrame)) },
      }));
    }
    const cpu = summary(d.paced.map((m) => m.cpuMsPerFrame));
    const anchorCpu = d.pacedAnchor.map((a) => a.cpuMsPerFrame);
    out.push(figure(`h264_cpu_${sc.key}`, `CPU per H.264 frame at 30 fps, ${size(sc)}`, 'ms', cpu, {
      anchor: { name: 'one openh264 encode of that frame, paced at 30 fps', unit: 'ms', value: summary(anchorCpu) },
      ratio: cpu.median / median(anchorCpu), target: { op: '≤', value: 1.1 },
      details: { beyondEncodeMs: cpu.median - median(anchorCpu), fps: summary(d.paced.map((m) => m.fps)) },
    }));
  }
  return out;
}

function register(bench, { plan }) {
  bench('h264', async () => {
    const reason = missing();
    if (reason) throw new NotMeasured(reason);
    return figures(await measure(plan));
  });
}

module.exports = { register };
