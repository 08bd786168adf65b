'use strict';
// The module's and the anchors' measurements as the benchmarks call them, and the figure record
// every benchmark returns.

const path = require('node:path');
const { buildDir, runJson } = require('./sim');
const { summary } = require('./stats');
const report = require('./report');

const QUALITY = 85;
const FULL_HD = { width: 1920, height: 1080 };
const VGA = { width: 640, height: 480 };
// The frame rate that asks the camera for frame duration 0: as fast as requests come back.
const FULL_SPEED_FPS = 2000000;
const anchorBin = path.join(buildDir, 'bench', 'lentora_bench_anchors');
const engineBin = path.join(buildDir, 'bench', 'lentora_bench_engine');
const probe = path.join(__dirname, '..', 'probe.js');

// One bench/probe.js run through the real addon, in a node process of its own.
function moduleProbe(params, nodeArgs = [], env = {}) {
  const addon = path.join(buildDir, 'lentora.js.node');
  return runJson(process.execPath, [...nodeArgs, probe, JSON.stringify({ addon, quality: QUALITY, ...params })], { env });
}

function anchor(mode, { width, height }, { reps, frames, quality = QUALITY, threads = 1, paceMs = 0, windowMs = 0 }) {
  const args = [mode, '--width', String(width), '--height', String(height),
    '--quality', String(quality), '--reps', String(reps), '--frames', String(frames),
    '--threads', String(threads), '--pace-ms', String(paceMs)];
  if (windowMs) args.push('--window-ms', String(windowMs));
  return runJson(anchorBin, args);
}

// The engine alone (no Node.js): its latencies from sensor timestamp to frame callback.
function engineLatency({ type, width, height }, { fps, frames }) {
  return runJson(engineBin, ['--type', type, '--width', String(width), '--height', String(height),
    '--fps', String(fps), '--frames', String(frames)]);
}

// `value` is a summary (median and spread) or, for a quantile or a single count, { median }.
function figure(id, title, unit, value, extra = {}) {
  const f = { id, title, unit, value, anchor: null, ratio: NaN, target: null, ...extra };
  f.met = report.isMet(f.ratio, f.target);
  return f;
}

function withAnchor(name, unit, values) {
  return { name, unit, value: summary(values) };
}

module.exports = {
  QUALITY, FULL_HD, VGA, FULL_SPEED_FPS, anchorBin, engineBin, moduleProbe, anchor, engineLatency, figure, withAnchor,
};
