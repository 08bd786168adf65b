#!/usr/bin/env node
'use strict';
// Snapshot: saves N JPEG frames (or, with --rgb, uncompressed PPM pictures) from the camera to a
// folder, every frame or one per interval (a timelapse), with a progress line, then closes the
// camera and ends. One frame comes from
// capture(), more from a frames() loop; both wait for exposure to settle first.
//
//   node examples/snapshot.js [--count 10] [--interval 0] [--out snapshots]
//                             [--width 1280] [--height 720] [--quality 85] [--fps N]
//                             [--rgb] [--camera INDEX-OR-ID] [--list]
//
// On a machine without a camera: bin/lentora-sim node examples/snapshot.js (in a checkout), or
// npx lentora-sim node snapshot.js (in an application, with camera_errors.js and options.js beside
// it)

const fs = require('node:fs');
const path = require('node:path');
const { Camera } = require('..');
const { openFailure } = require('./camera_errors');
const { failure, parseCommandLine } = require('./options');

const usage = 'usage: snapshot.js [--count N] [--interval SECONDS] [--out DIR] ' +
  '[--width W] [--height H] [--quality 1-100] [--fps N] [--rgb] [--camera INDEX-OR-ID] [--list]';

const fail = failure('snapshot');

const maxIntervalSeconds = 365 * 24 * 3600;

function readOptions() {
  const { values, number, camera } = parseCommandLine('snapshot', usage, {
    count: { type: 'string', default: '10' },
    interval: { type: 'string', default: '0' },
    out: { type: 'string', default: 'snapshots' },
    width: { type: 'string', default: '1280' },
    height: { type: 'string', default: '720' },
    quality: { type: 'string', default: '85' },
    fps: { type: 'string' },
    rgb: { type: 'boolean' },
    camera: { type: 'string' },
    list: { type: 'boolean' },
  });
  if (values.list) {
    listCameras();
    process.exit(0);
  }
  // Seconds as a whole number of nanoseconds: 1e300 is finite, but no timelapse and no BigInt
  // the sums below can take. A year is the longest interval.
  const interval = Number(values.interval);
  if (!Number.isFinite(interval) || interval < 0 || interval > maxIntervalSeconds)
    fail(`--interval must be a number of seconds from 0 to ${maxIntervalSeconds}`);
  // A timelapse needs only a few frames per interval; the camera then runs slower.
  const defaultFps = interval > 0 ? Math.min(30, Math.max(1, Math.ceil(2 / interval))) : 30;
  return {
    count: number('count', 1, 1e6),
    intervalNs: BigInt(Math.round(interval * 1e9)),
    out: path.resolve(values.out),
    width: number('width', 2, 8192),
    height: number('height', 2, 8192),
    quality: number('quality', 1, 100),
    fps: values.fps === undefined ? defaultFps : number('fps', 1, 240),
    rgb: Boolean(values.rgb),
    camera: camera(),
  };
}

// --list: one line per camera, with the index and the id that --camera takes.
function listCameras() {
  const cameras = Camera.list();
  if (cameras.length === 0)
    process.stdout.write('no camera found\n');
  cameras.forEach((info, index) => {
    const size = info.pixelArraySize ? ` ${info.pixelArraySize.width}x${info.pixelArraySize.height}` : '';
    process.stdout.write(`${index}: ${info.id} (${info.model ?? 'unknown model'}, ` +
      `${info.location ?? 'location unknown'}${size})\n`);
  });
}

// One line that rewrites itself on a terminal, and one line per frame elsewhere (logs, pipes).
// A PPM picture (P6: red, green, blue) of an RGB frame, whose bytes are blue, green, red. The
// frame says its own size: the camera may have adjusted the one asked for.
function ppm({ data, width, height, stride }) {
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const from = y * stride + x * 3;
      const to = (y * width + x) * 3;
      pixels[to] = data[from + 2];
      pixels[to + 1] = data[from + 1];
      pixels[to + 2] = data[from];
    }
  }
  return Buffer.concat([header, pixels]);
}

function progress(text) {
  if (process.stdout.isTTY)
    process.stdout.write(`\r${text}\x1b[K`);
  else
    process.stdout.write(`${text}\n`);
}

// The sensor time of a frame; a camera that reports none gives 0n, and the arrival time stands
// in for it.
function timeOf(frame) {
  return frame.timestamp || process.hrtime.bigint();
}

async function main() {
  const options = readOptions();
  fs.mkdirSync(options.out, { recursive: true });

  let camera;
  try {
    camera = new Camera({
      camera: options.camera,
      streams: [{ type: options.rgb ? 'rgb' : 'jpeg', width: options.width, height: options.height }],
      controls: { jpegQuality: options.quality, targetFps: options.fps },
    });
  } catch (err) {
    fail(openFailure(err, { notFound: 'see --list for the cameras' }), 1);
  }

  // Ctrl-C (or a supervisor's SIGTERM) ends the capture and the loop below.
  const interrupt = new AbortController();
  for (const signal of ['SIGINT', 'SIGTERM'])
    process.on(signal, () => interrupt.abort());
  const { signal } = interrupt;

  const digits = String(options.count).length;
  let written = 0;
  let firstTimestamp = null; // sensor time of the first saved frame
  // `timestamp` is the one the loop went by: read again, an arrival time would be a later one.
  async function save(frame, timestamp = timeOf(frame)) {
    firstTimestamp ??= timestamp;
    written += 1;
    const rgb = frame.format === 'bgr24';
    const name = `frame-${String(written).padStart(6, '0')}.${rgb ? 'ppm' : 'jpg'}`;
    const data = rgb ? ppm(frame) : frame.data;
    await fs.promises.writeFile(path.join(options.out, name), data);
    const at = Number(timestamp - firstTimestamp) / 1e9;
    progress(`[${String(written).padStart(digits)}/${options.count}] ${name} ` +
      `${(data.length / 1024).toFixed(1)} KiB at +${at.toFixed(3)} s`);
  }

  let failure = null;
  try {
    if (options.count === 1) {
      // One still, once exposure and white balance have settled.
      await save((await camera.capture({ signal })).frame);
    } else {
      // Every frame or one per interval, from the first settled one on. A frame that comes
      // while the previous one is written is dropped once a newer one follows, so a slow disk
      // costs frames, never memory; the next frame is due an interval after the one taken.
      let nextDue = 0n;
      for await (const { frame } of camera.frames({ signal })) {
        const timestamp = timeOf(frame);
        if (timestamp < nextDue)
          continue;
        nextDue = timestamp + options.intervalNs;
        await save(frame, timestamp);
        if (written === options.count)
          break;
      }
    }
  } catch (err) {
    failure = err.name === 'AbortError' ? `interrupted after ${written} frame(s)`
      : `camera error: ${err.message}`;
    process.exitCode = err.name === 'AbortError' ? 130 : 1;
  }
  // Given back at once; with nothing left to do the script ends by itself.
  camera.close();
  if (process.stdout.isTTY)
    process.stdout.write('\n');
  if (failure)
    process.stderr.write(`snapshot: ${failure}\n`);
  else
    process.stdout.write(`saved ${written} frame(s) to ${options.out}\n`);
}

main();
