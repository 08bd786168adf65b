'use strict';
// The alternative a Node user would reach for: Debian's ffmpeg spawned from Node, raw YUV 4:2:0
// frames written to its stdin, MJPEG read back from its stdout and split into JPEG frames.

const { spawn } = require('node:child_process');

function ffmpegArgs({ width, height, qscale, threads }) {
  return [
    '-hide_banner', '-loglevel', 'error', '-nostdin',
    // yuvj420p: full-range samples, what TurboJPEG is given too, so ffmpeg converts nothing.
    '-f', 'rawvideo', '-pix_fmt', 'yuvj420p', '-s', `${width}x${height}`, '-r', '30',
    '-i', 'pipe:0',
    // -huffman default: the standard tables that TurboJPEG writes (ffmpeg's own default
    // optimises them per frame, a smaller file for more work).
    '-c:v', 'mjpeg', '-q:v', String(qscale), '-huffman', 'default',
    ...(threads ? ['-threads', String(threads)] : []),
    '-f', 'mjpeg', 'pipe:1',
  ];
}

// Splits the MJPEG byte stream into frames at the end-of-image marker. Inside entropy-coded
// data a 0xFF byte is always followed by 0x00 or a restart marker, so FF D9 ends an image.
class JpegSplitter {
  constructor(onFrame) {
    this.onFrame = onFrame;
    this.previous = -1;
    this.bytes = 0;
  }

  push(chunk) {
    let start = 0;
    for (let i = chunk.indexOf(0xd9); i !== -1; i = chunk.indexOf(0xd9, i + 1)) {
      const before = i > 0 ? chunk[i - 1] : this.previous;
      if (before !== 0xff) continue;
      this.onFrame(this.bytes + (i + 1 - start));
      this.bytes = 0;
      start = i + 1;
    }
    this.bytes += chunk.length - start;
    this.previous = chunk[chunk.length - 1];
  }
}

// Feeds `total` copies of the frame and calls onFrame(bytes) for every JPEG read back.
function pipeFrames(frame, options, total, onFrame) {
  return new Promise((resolve, reject) => {
    const child = spawn('ffmpeg', ffmpegArgs(options), { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    let parsed = 0;
    const splitter = new JpegSplitter((bytes) => {
      parsed++;
      onFrame(bytes);
    });
    child.stdout.on('data', (chunk) => splitter.push(chunk));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code === 0 && parsed === total) resolve(parsed);
      else reject(new Error(`ffmpeg: exit ${code}, ${parsed}/${total} frames\n${stderr.trim()}`));
    });
    child.stdin.on('error', () => {}); // reported through the exit status
    let written = 0;
    const write = () => {
      while (written < total) {
        written++;
        if (!child.stdin.write(frame)) {
          child.stdin.once('drain', write);
          return;
        }
      }
      child.stdin.end();
    };
    write();
  });
}

// The qscale whose output size is closest to the module's JPEG at its quality: sizes shrink as
// qscale grows, so the search stops at the first one at or below the target.
async function matchQscale(frame, options, targetBytes) {
  let best = { qscale: 2, bytes: 0, distance: Infinity };
  for (let qscale = 2; qscale <= 31; qscale++) {
    let bytes = 0;
    await pipeFrames(frame, { ...options, qscale }, 1, (b) => (bytes = b));
    const distance = Math.abs(bytes - targetBytes);
    if (distance < best.distance) best = { qscale, bytes, distance };
    if (bytes <= targetBytes) break;
  }
  return best;
}

// Frames/s over windows of `frames` consecutive JPEGs read back, after `warmup` frames.
async function measure(frame, options, { warmup, frames, windows }) {
  const fps = [];
  const sizes = new Set();
  let count = 0;
  let windowStart = 0n;
  await pipeFrames(frame, options, warmup + frames * windows, (bytes) => {
    sizes.add(bytes);
    count++;
    if (count === warmup) windowStart = process.hrtime.bigint();
    if (count > warmup && (count - warmup) % frames === 0) {
      const now = process.hrtime.bigint();
      fps.push((frames * 1e9) / Number(now - windowStart));
      windowStart = now;
    }
  });
  return { fps, bytes: [...sizes].slice(0, 4), args: ffmpegArgs(options).join(' ') };
}

// Frames/s of ffmpeg alone: the frame file looped as input, the output thrown away, so that no
// pipe limits it. Timed from spawn to exit, start-up included, over `frames` frames.
function alone(file, { width, height, qscale, threads }, frames) {
  const args = ffmpegArgs({ width, height, qscale, threads });
  const input = args.indexOf('pipe:0');
  args.splice(input - 1, 2, '-stream_loop', String(frames - 1), '-i', file);
  args.splice(args.indexOf('-f', input), 3, '-f', 'null', '-');
  return new Promise((resolve, reject) => {
    const begin = process.hrtime.bigint();
    const child = spawn('ffmpeg', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code === 0) resolve((frames * 1e9) / Number(process.hrtime.bigint() - begin));
      else reject(new Error(`ffmpeg ${args.join(' ')}: exit ${code}\n${stderr.trim()}`));
    });
  });
}

module.exports = { measure, matchQscale, alone, JpegSplitter };
