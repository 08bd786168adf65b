#!/usr/bin/env node
'use strict';
// Record: writes N seconds of H.264 video from the camera to a file (raw Annex B, as the frames
// come), then stops the camera and exits. The file plays in ffplay and VLC as it is; to an MP4,
// without encoding again:
//
//   ffmpeg -framerate 30 -i video.h264 -c copy video.mp4
//
//   node examples/record-h264.js [--seconds 5] [--out video.h264] [--width 1280] [--height 720]
//                                [--fps 30] [--bitrate BITS] [--keyframe-interval FRAMES]
//                                [--profile baseline|main|high] [--encoder auto|v4l2|openh264]
//                                [--camera INDEX-OR-ID]
//
// On a machine without a camera: bin/lentora-sim node examples/record-h264.js

const fs = require('node:fs');
const path = require('node:path');
const { Camera } = require('..');
const { openFailure } = require('./camera_errors');
const { failure, parseCommandLine } = require('./options');

const usage = 'usage: record-h264.js [--seconds N] [--out FILE] [--width W] [--height H] [--fps N] ' +
  '[--bitrate BITS] [--keyframe-interval FRAMES] [--profile baseline|main|high] ' +
  '[--encoder auto|v4l2|openh264] [--camera INDEX-OR-ID]';

const fail = failure('record-h264');

function readOptions() {
  const { values, number, camera } = parseCommandLine('record-h264', usage, {
    seconds: { type: 'string', default: '5' },
    out: { type: 'string', default: 'video.h264' },
    width: { type: 'string', default: '1280' },
    height: { type: 'string', default: '720' },
    fps: { type: 'string', default: '30' },
    bitrate: { type: 'string' },
    'keyframe-interval': { type: 'string' },
    profile: { type: 'string', default: 'baseline' },
    encoder: { type: 'string', default: 'auto' },
    camera: { type: 'string' },
  });
  const fps = number('fps', 1, 240);
  return {
    seconds: number('seconds', 0.001, 24 * 3600, { integer: false }),
    out: path.resolve(values.out),
    width: number('width', 2, 8192),
    height: number('height', 2, 8192),
    fps,
    // The module checks these and names the key when one is wrong.
    bitrate: values.bitrate === undefined ? undefined : Number(values.bitrate),
    // One keyframe a second by default (at the rate the camera gives): a player can seek to any
    // second.
    keyframeInterval: values['keyframe-interval'] === undefined ? undefined : Number(values['keyframe-interval']),
    // Checked by the module, which names the key when the text is none of these.
    profile: /** @type {'baseline' | 'main' | 'high'} */ (values.profile),
    encoder: /** @type {'auto' | 'v4l2' | 'openh264'} */ (values.encoder),
    camera: camera(),
  };
}

function openCamera(options, fps) {
  try {
    return new Camera({
      camera: options.camera,
      streams: [{
        type: 'h264', width: options.width, height: options.height, bitrate: options.bitrate,
        keyframeInterval: options.keyframeInterval ?? fps, profile: options.profile, encoder: options.encoder,
      }],
      controls: { targetFps: fps },
    });
  } catch (err) {
    // A key the module refused names itself; a camera that cannot be set up says why in cause.
    return fail(openFailure(err), 1);
  }
}

function main() {
  const options = readOptions();

  // The sensor mode bounds the frame rate (a camera module 3 gives 56 frames a second at its
  // full-sensor mode): a faster rate would come at the mode's fastest, so the file's rate and
  // the keyframe interval in frames follow what the camera gives.
  let camera = openCamera(options, options.fps);
  const fastest = camera.getCapabilities().targetFps?.max;
  if (fastest !== undefined && options.fps > fastest) {
    process.stderr.write(`record-h264: the camera gives at most ${fastest} frames a second here; recording at ${fastest}\n`);
    camera.close();
    camera = openCamera(options, fastest);
  }

  const file = fs.createWriteStream(options.out);
  const durationNs = BigInt(Math.round(options.seconds * 1e9));
  let first = null; // sensor time of the first frame
  let frames = 0;
  let bytes = 0;
  let finished = false;

  // Stops the camera first: no frame arrives after stop(), so the file ends with a whole frame.
  function finish(code, message) {
    if (finished)
      return;
    finished = true;
    camera.stop();
    file.end(() => {
      if (message)
        process.stderr.write(`record-h264: ${message}\n`);
      else
        process.stdout.write(`recorded ${frames} frames (${(bytes / 1024).toFixed(1)} KiB) to ${options.out}\n`);
      process.exitCode = code;
    });
  }

  file.on('error', (err) => finish(1, `cannot write ${options.out}: ${err.message}`));

  camera.on('frame', (event) => {
    if (event.type === 'error') {
      finish(1, `camera error: ${event.error}`);
      return;
    }
    if (finished)
      return;
    const { data, timestamp } = event.frame;
    // The first frame of a stream is a keyframe; its sensor time starts the clock.
    if (first === null)
      first = timestamp;
    if (timestamp - first >= durationNs) {
      finish(0);
      return;
    }
    // The Buffer stays valid while the stream holds it: frames are never reused.
    file.write(data);
    frames += 1;
    bytes += data.length;
  });

  for (const signal of ['SIGINT', 'SIGTERM'])
    process.on(signal, () => finish(130, `interrupted after ${frames} frame(s)`));

  if (!camera.start())
    process.stderr.write('record-h264: the camera did not start\n'); // an error event follows
}

main();
