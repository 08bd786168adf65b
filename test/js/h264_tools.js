'use strict';
// Reading H.264 streams in tests with Debian's ffmpeg and ffprobe: the frames a file holds (size,
// keyframe flag), the pictures decoded from it, and how close they are to the pattern.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { buildDir, unsanitizedEnv } = require('./helpers');

// Runs Debian's ffmpeg or ffprobe with args, outside a sanitizer run's runtime.
function tool(command, args, options = {}) {
  return spawnSync(command, args, { env: unsanitizedEnv(), maxBuffer: 1 << 30, ...options });
}

// The frames of an Annex B file, as ffprobe sees them: [{ key, type, width, height }], and the
// stream's profile.
function probe(file) {
  const out = tool('ffprobe', ['-v', 'error', '-f', 'h264', '-select_streams', 'v:0',
    '-show_entries', 'stream=profile:frame=key_frame,pict_type,width,height', '-of', 'json', file],
  { encoding: 'utf8' });
  if (out.status !== 0) throw new Error(`ffprobe failed: ${out.stderr}`);
  const json = JSON.parse(out.stdout);
  return {
    profile: json.streams?.[0]?.profile,
    frames: (json.frames || []).map((f) => ({
      key: f.key_frame === 1, type: f.pict_type, width: f.width, height: f.height,
    })),
  };
}

// The decoded pictures of an Annex B file as packed YUV 4:2:0 Buffers, one per frame.
function decode(file, width, height) {
  const out = tool('ffmpeg', ['-v', 'error', '-f', 'h264', '-i', file, '-f', 'rawvideo',
    '-pix_fmt', 'yuv420p', 'pipe:1']);
  if (out.status !== 0) throw new Error(`ffmpeg failed: ${out.stderr}`);
  const size = width * height * 3 / 2;
  const pictures = [];
  for (let offset = 0; offset + size <= out.stdout.length; offset += size)
    pictures.push(out.stdout.subarray(offset, offset + size));
  return pictures;
}

// Peak signal-to-noise ratio of two byte arrays of the same length, in dB.
function psnr(a, b) {
  let squared = 0;
  for (let i = 0; i < a.length; i++) {
    const d = a[i] - b[i];
    squared += d * d;
  }
  if (squared === 0) return 99;
  return 10 * Math.log10((255 * 255) / (squared / a.length));
}

// NAL unit types of an Annex B access unit, in order (7 SPS, 8 PPS, 5 IDR slice, 1 slice).
function nalTypes(unit) {
  const types = [];
  for (let i = 0; i + 3 < unit.length; i++) {
    if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1) {
      types.push(unit[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

// The environment of a child with the simulated V4L2 encoder devices preloaded (the board's
// hardware encoder), their calls traced to the file trace; more holds further top-level keys of
// the scenario (such as dmaHeaps).
const simV4l2 = path.join(buildDir, 'sim_v4l2', 'liblentora_sim_v4l2.so');
function withDevice(devices, trace, more = {}) {
  return {
    LD_PRELOAD: [process.env.LD_PRELOAD, simV4l2].filter(Boolean).join(':'),
    LENTORA_SIM_V4L2: JSON.stringify({ ...more, devices }),
    LENTORA_SIM_V4L2_TRACE: trace,
  };
}

// The calls the simulated devices saw, one object per trace line.
function deviceCalls(trace) {
  if (!fs.existsSync(trace)) return [];
  return fs.readFileSync(trace, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// A child program that records count frames of one h264 stream at fps to file and reports their
// keyframe flags, and whether the simulated device was closed by the time stop() returned.
const recordScript = (stream, count, file, fps = 200) => `
  const fs = require('node:fs');
  const camera = new Camera({ streams: [${JSON.stringify(stream)}], controls: { targetFps: ${fps} } });
  const chunks = [];
  const keyframes = [];
  camera.on('frame', (event) => {
    if (event.type !== 'frame') { report({ error: event.error }); return; }
    if (chunks.length === ${count}) return;
    chunks.push(event.frame.data);
    keyframes.push(event.frame.keyframe);
    if (chunks.length === ${count}) {
      camera.stop();
      fs.writeFileSync(${JSON.stringify(file)}, Buffer.concat(chunks));
      // What the simulated device saw by the time stop() returned, while the Camera lives on.
      const trace = process.env.LENTORA_SIM_V4L2_TRACE;
      const calls = trace && fs.existsSync(trace) ? fs.readFileSync(trace, 'utf8') : '';
      report({ keyframes, deviceClosedAtStop: calls.includes('"call":"close"') });
    }
  });
  camera.start();
`;

module.exports = { probe, decode, psnr, nalTypes, tool, withDevice, deviceCalls, recordScript };
