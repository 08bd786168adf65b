'use strict';
// The H.264 figures: the module's h264 stream (openh264 on its worker thread) at 1920x1080 and
// 1280x720 at full speed, against openh264's own encode loop on the same camera frame with the
// same settings (the limit of one thread), and against GStreamer's `libcamerasrc ! openh264enc`
// on the same simulated camera; and the CPU time per frame at a paced 30 fps, against one
// openh264 encode paced the same way. Both encode the same instructions per frame, yet measured
// one after the other their frames/s differed by as much as the shared machine's speed did from
// one second to the next: the module and openh264's loop run in quarter-second turns
// (bench/h264_turns.js), the paced pair side by side. Round by round the peer follows. The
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
const { inTurns, TURN_MS } = require('./h264_turns');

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

function anchorArgs(sc, { reps, frames, fps, paceMs = 0, warmup = 0 }) {
  return ['--width', String(sc.width), '--height', String(sc.height), '--reps', String(reps),
    '--frames', String(frames), '--fps', String(fps), '--pace-ms', String(paceMs), '--warmup', String(warmup)];
}

function anchor(sc, options) {
  return runJson(anchorBin, anchorArgs(sc, options));
}

// The module's stream at full speed and openh264's loop, in turns; the probe's frames decide how
// long. The module's rate control plans for the frame rate it was given, the camera's
// FULL_SPEED_FPS: the anchor is given the same.
async function fullSpeedInTurns(sc, stream, frames, windows) {
  const probe = path.join(__dirname, 'probe.js');
  const addon = path.join(buildDir, 'lentora.js.node');
  const warmup = 30;
  const params = { addon, mode: 'throughput', stream, warmup, frames, windows, frameTimes: true };
  const r = await inTurns([process.execPath, [probe, JSON.stringify(params)]],
    [anchorBin, [...anchorArgs(sc, { reps: 1, frames: 1, fps: FULL_SPEED_FPS, warmup }), '--until-signal', '1']]);
  return {
    module: { ...r.moduleOutput, fps: [r.module.fps], turns: r.module.turns },
    anchor: { ...r.anchorOutput, fps: [r.anchor.fps], turns: r.anchor.turns },
  };
}

async function measure(plan) {
  const data = {};
  const gstReason = gstMissing();
  for (let round = 0; round < plan.rounds; round++) {
    for (const sc of SIZES) {
      const d = (data[sc.key] ??= { module: [], anchor: [], gst: peers.newRecord(), paced: [], pacedAnchor: [] });
      const stream = { type: 'h264', width: sc.width, height: sc.height };
      const frames = plan.jpegFrames;
      const pair = await fullSpeedInTurns(sc, stream, frames, plan.windows * 2);
      d.module.push(pair.module);
      d.anchor.push(pair.anchor);
      if (gstReason) d.gst.notMeasured = gstReason;
      else {
        await peers.attempt(d.gst, () => peers.gstreamer({
          type: 'h264', ...sc, fps: FULL_SPEED_FPS, quality: 0, warmup: 30, frames: frames * plan.windows,
        }));
      }
      const window = { fps: PACED_FPS, warmup: plan.pacedWarmup, frames: plan.pacedFrames };
      // Side by side, over the same frames: at 30 fps neither takes much of a CPU from the
      // other, and both are measured in the same seconds of a machine whose speed varies.
      const [paced, pacedAnchor] = await Promise.all([
        moduleProbe({ mode: 'paced', stream, ...window }),
        anchor(sc, { reps: 1, frames: plan.pacedFrames, warmup: plan.pacedWarmup, fps: PACED_FPS, paceMs: 33 }),
      ]);
      d.paced.push(paced);
      d.pacedAnchor.push(pacedAnchor);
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
    // Each round's module and anchor shared the same seconds: the ratio is the rounds' median.
    const roundRatios = d.module.map((m, i) => m.fps[0] / d.anchor[i].fps[0]);
    out.push(figure(`h264_fps_${sc.key}`, `H.264 frames/s through the module, ${size(sc)}`, 'frames/s', fps, {
      anchor: { name: `openh264 encode loop, same frame and settings, in ${TURN_MS} ms turns with the module`,
        unit: 'frames/s', value: summary(anchorFps) },
      ratio: median(roundRatios), target: { op: '≥', value: 0.95 },
      details: {
        roundRatios,
        turns: d.module.map((m, i) => [m.turns, d.anchor[i].turns]),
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
