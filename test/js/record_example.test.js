'use strict';
// examples/record-h264.js as a user runs it on the simulated camera: it records N seconds by the
// sensor's clock, says how many frames it wrote, and the file decodes and remuxes to MP4 with the
// one ffmpeg command the documentation gives.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { root, runProgram } = require('./helpers');
const { useBuild } = require('./live_server');
const h264 = require('./h264_tools');

const example = path.join(root, 'examples', 'record-h264.js');

test('record-h264 writes N seconds of decodable video that remuxes to MP4 without encoding', async () => {
  const result = await runProgram(process.execPath, ['-r', useBuild, example, '--seconds', '1',
    '--width', '320', '--height', '240', '--fps', '60', '--keyframe-interval', '20', '--out', 'clip.h264']);
  assert.equal(result.code, 0, result.stderr);
  const match = /^recorded (\d+) frames \([\d.]+ KiB\) to (.*clip\.h264)$/m.exec(result.stdout);
  assert.ok(match, result.stdout);
  const frames = Number(match[1]);
  // One second by the sensor's clock at 60 fps: at most 61 frames, fewer when the camera had to
  // drop some (a loaded machine), never none.
  assert.ok(frames >= 1 && frames <= 61, `${frames} frames`);

  const probed = h264.probe(match[2]);
  assert.equal(probed.frames.length, frames);
  assert.deepEqual(probed.frames.map((f, i) => f.key ? i : -1).filter((i) => i >= 0),
    [0, 20, 40, 60].filter((i) => i < frames));

  // The command of the documentation, run as it stands there (with this clip's frame rate).
  const mp4 = path.join(result.dir, 'clip.mp4');
  const remux = h264.tool('ffmpeg', ['-v', 'error', '-framerate', '60', '-i', match[2], '-c', 'copy', mp4],
    { encoding: 'utf8' });
  assert.equal(remux.status, 0, remux.stderr);
  const counted = h264.tool('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=codec_name,nb_frames', '-of', 'json', mp4], { encoding: 'utf8' });
  const [stream] = JSON.parse(counted.stdout).streams;
  assert.equal(stream.codec_name, 'h264');
  assert.equal(Number(stream.nb_frames), frames);
});

// The default camera's full-sensor mode gives at most 56 frames a second, as a camera module 3's
// does: 120 asked for is recorded at 56, with a keyframe each second of those.
test('record-h264 records at the rate the sensor mode gives, one keyframe a second of it', async () => {
  const result = await runProgram(process.execPath, ['-r', useBuild, example, '--seconds', '1.5',
    '--width', '320', '--height', '240', '--fps', '120', '--out', 'clip.h264']);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stderr, /^record-h264: the camera gives at most 56 frames a second here; recording at 56$/m);
  const frames = Number(/^recorded (\d+) frames/m.exec(result.stdout)[1]);
  // 1.5 s at 56 fps: at most 85 frames, fewer when the camera had to drop some.
  assert.ok(frames >= 57 && frames <= 85, `${frames} frames`);
  const probed = h264.probe(path.join(result.dir, 'clip.h264'));
  assert.deepEqual(probed.frames.map((f, i) => f.key ? i : -1).filter((i) => i >= 0), [0, 56]);
});

test('record-h264 names a wrong key of the module and exits 1', async () => {
  const result = await runProgram(process.execPath, ['-r', useBuild, example, '--profile', 'extended']);
  assert.equal(result.code, 1);
  assert.match(result.stderr, /streams\[0\]\.profile must be "baseline", "main" or "high" \(got "extended"\)/);
});
