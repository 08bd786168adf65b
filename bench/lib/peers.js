'use strict';
// The peers: what a user would run instead of the module, on the same simulated camera and
// scenario. GStreamer (`libcamerasrc ! jpegenc`, or the RGB frames, into an appsink that a small
// C++ program pulls) and a minimal capture loop over libcamera's Python bindings. A peer that
// cannot run here throws NotMeasured with the reason, so that its figures say "not measured".

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { buildDir, runJson } = require('./sim');
const { NotMeasured } = require('./report');

const gstPeerBin = path.join(buildDir, 'bench', 'lentora_bench_gst_peer');
const pythonPeerScript = path.join(__dirname, '..', 'python_peer.py');
// Debian's interpreter, which python3-libcamera is built for (a python3 of pyenv may come first).
const PYTHON = '/usr/bin/python3';

// Why a peer cannot run, once per process: null when it can.
const cache = new Map();
function once(key, check) {
  if (!cache.has(key)) cache.set(key, check());
  return cache.get(key);
}

function gstMissing() {
  return once('gst', () => {
    if (!fs.existsSync(gstPeerBin)) {
      return 'GStreamer peer not built (Debian package libgstreamer-plugins-base1.0-dev; scripts/setup installs it)';
    }
    for (const [element, pkg] of [['libcamerasrc', 'gstreamer1.0-libcamera'], ['jpegenc', 'gstreamer1.0-plugins-good'],
      ['appsink', 'gstreamer1.0-plugins-base']]) {
      const r = spawnSync('gst-inspect-1.0', [element], { stdio: 'ignore' });
      if (r.status !== 0) return `GStreamer element ${element} missing (Debian package ${pkg}; scripts/setup installs it)`;
    }
    return null;
  });
}

// Debian installs the bindings under the architecture's python3.x/site-packages, outside the
// interpreter's own path: the folder that holds libcamera/__init__.py goes on PYTHONPATH.
function pythonBindings() {
  return once('python', () => {
    if (!fs.existsSync(PYTHON)) return { missing: `${PYTHON} missing (Debian package python3)` };
    for (const arch of fs.readdirSync('/usr/lib').map((d) => path.join('/usr/lib', d))) {
      let versions;
      try {
        versions = fs.readdirSync(arch).filter((d) => d.startsWith('python3'));
      } catch {
        continue; // not a folder
      }
      for (const version of versions) {
        const site = path.join(arch, version, 'site-packages');
        if (fs.existsSync(path.join(site, 'libcamera', '__init__.py'))) return { dir: site };
      }
    }
    return { missing: 'libcamera\'s Python bindings missing (Debian package python3-libcamera; scripts/setup installs it)' };
  });
}

// A peer that crashes or stalls is a figure not measured (with its last words), not a failed run.
async function runPeer(name, command, args, options) {
  try {
    return await runJson(command, args, options);
  } catch (err) {
    const [first, ...rest] = err.message.split('\n');
    const last = rest.filter((l) => l.trim()).pop();
    throw new NotMeasured(`${name} did not run (${first.split(': ').pop()})${last ? `: ${last.trim()}` : ''}`);
  }
}

// The fastest frame rate GStreamer is asked for: a 1 ms frame duration, far above what it
// reaches at 1920x1080. libcamerasrc 0.3 records a request only after Camera::queueRequest()
// returns, so a request that completes before that (as one queued to a starved camera can, when
// the sensor's next frame is due) finds its queue empty and the process crashes; with no frame
// interval at all (the simulated camera's duration 0) that happens on the first frames. Even at
// 1 ms it happens now and then, so a crashed run is tried again.
const GST_FASTEST_FPS = 1000;
const GST_ATTEMPTS = 3;

// { fps, cpuMsPerFrame, rss, peakRss, bytes } of the GStreamer pipeline over `frames` frames
// after `warmup`; `dump` names a file that receives its last JPEG.
async function gstreamer({ type, width, height, fps, quality, warmup, frames, dump }) {
  const missing = gstMissing();
  if (missing) throw new NotMeasured(missing);
  const rate = Math.min(fps, GST_FASTEST_FPS);
  const args = ['--type', type, '--width', String(width), '--height', String(height), '--fps', String(rate),
    '--quality', String(quality), '--warmup', String(warmup), '--frames', String(frames)];
  if (dump) args.push('--dump', dump);
  for (let tries = 1; ; tries++) {
    try {
      return { ...(await runPeer('GStreamer', gstPeerBin, args, { timeoutMs: 60000 })), tries };
    } catch (err) {
      if (tries === GST_ATTEMPTS || !/SIGSEGV/.test(err.message)) throw err;
    }
  }
}

// { fps, cpuMsPerFrame, latencyNs, rss, peakRss, bytes } of the Python loop (RGB frames).
async function python({ width, height, fps, warmup, frames }) {
  const { dir, missing } = pythonBindings();
  if (missing) throw new NotMeasured(missing);
  return runPeer('the Python loop', PYTHON, [pythonPeerScript, JSON.stringify({ width, height, fps, warmup, frames })],
    { timeoutMs: 60000, env: { PYTHONPATH: dir } });
}

// A peer's measurements in one benchmark: its runs, or why it could not be measured.
const newRecord = () => ({ runs: [], notMeasured: null });

// Runs one peer measurement into its record; the first one that cannot be measured marks the
// peer as not measured there, and it is not tried again.
async function attempt(record, run) {
  if (record.notMeasured) return;
  try {
    record.runs.push(await run());
  } catch (err) {
    if (!(err instanceof NotMeasured)) throw err;
    record.notMeasured = err.message;
  }
}

module.exports = { gstreamer, python, newRecord, attempt };
