'use strict';
// H.264 streams through the whole module and the simulated camera: the recorded file decodes with
// Debian's ffmpeg frame for frame, keyframes come where asked, the stream shares its requests
// with JPEG and RGB streams, and mistakes in its keys are named.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runCamera } = require('./camera_fixture');
const { tempDir } = require('./helpers');
const h264 = require('./h264_tools');

test('a recorded h264 stream decodes frame for frame, beside a jpeg stream', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'out.h264');
  const { report, code, stderr } = await runCamera(`
    const fs = require('node:fs');
    const out = fs.openSync(${JSON.stringify(file)}, 'w');
    const camera = new Camera({
      streams: [
        { type: 'h264', width: 320, height: 240, keyframeInterval: 12, bitrate: 2000000 },
        { type: 'jpeg', width: 160, height: 120 },
      ],
      controls: { targetFps: 200 },
    });
    const units = [];
    const bySequence = {};
    let afterStop = 0;
    let stopped = false;
    camera.on('frame', (event) => {
      if (event.type !== 'frame') throw new Error(event.error);
      if (stopped) { afterStop++; return; }
      const { stream, frame } = event;
      (bySequence[frame.sequence] ||= {})[stream] = String(frame.timestamp);
      if (stream !== 'h264') return;
      fs.writeSync(out, frame.data);
      units.push({ sequence: frame.sequence, keyframe: frame.keyframe, size: frame.data.length,
        head: [...frame.data.subarray(0, 5)], keys: Object.keys(frame) });
      if (units.length === 40) {
        camera.stop();
        stopped = true;
        fs.closeSync(out);
        setTimeout(() => report({ units, bySequence, afterStop }), 100);
      }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  const { units, bySequence, afterStop } = report;
  assert.equal(afterStop, 0, 'no frame after stop()');
  assert.equal(units.length, 40);
  assert.deepEqual(units[0].keys, ['data', 'timestamp', 'sequence', 'keyframe']);
  // One access unit per request, in order, each in Annex B form.
  for (const [i, unit] of units.entries()) {
    if (i > 0) assert.ok(unit.sequence > units[i - 1].sequence, 'in sequence order');
    assert.deepEqual(unit.head.slice(0, 4), [0, 0, 0, 1]);
    assert.equal(unit.keyframe, i % 12 === 0, `keyframe flag of unit ${i}`);
  }
  // Shared requests: the h264 frame of a sequence carries the timestamp of its jpeg frame.
  for (const { sequence } of units.slice(0, 30))
    assert.equal(bySequence[sequence].jpeg, bySequence[sequence].h264, `sequence ${sequence}`);

  const { profile, frames } = h264.probe(file);
  assert.equal(profile, 'Constrained Baseline');
  assert.equal(frames.length, 40, 'ffprobe sees one frame per unit');
  assert.deepEqual(frames.map((f) => f.key), units.map((u) => u.keyframe));
  assert.ok(frames.every((f) => f.width === 320 && f.height === 240));

  const pattern = require('../../sim/pattern.js');
  const pictures = h264.decode(file, 320, 240);
  assert.equal(pictures.length, 40);
  for (const [i, picture] of pictures.entries()) {
    const source = pattern.yuv420(320, 240, units[i].sequence);
    const expected = Buffer.concat([source.y, source.u, source.v]);
    const quality = h264.psnr(picture, expected);
    assert.ok(quality > 30, `frame ${i} (sequence ${units[i].sequence}): PSNR ${quality.toFixed(1)} dB`);
  }
});

test('requestKeyframe() makes the next encoded frame a keyframe with its parameter sets', async () => {
  const { report, code, stderr } = await runCamera(`
    const camera = new Camera({
      streams: [{ type: 'h264', width: 160, height: 120, keyframeInterval: 100000 }],
      controls: { targetFps: 100 },
    });
    const units = [];
    let askedAt = -1;
    camera.on('frame', ({ frame }) => {
      units.push({ keyframe: frame.keyframe, types: frame.data.length });
      const types = [];
      for (let i = 0; i + 4 < frame.data.length; i++)
        if (frame.data[i] === 0 && frame.data[i + 1] === 0 && frame.data[i + 2] === 1) types.push(frame.data[i + 3] & 31);
      units[units.length - 1].types = types;
      if (units.length === 10) { askedAt = units.length; camera.requestKeyframe(); }
      if (units.length === 40) { camera.stop(); report({ units, askedAt }); }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  const { units, askedAt } = report;
  assert.equal(units[0].keyframe, true);
  assert.ok(units.slice(1, askedAt).every((u) => !u.keyframe), 'no keyframe before the request');
  // Frames already encoded when the request came are delivered first: at most the encoder's queue
  // and the event queue's worth.
  const next = units.findIndex((u, i) => i >= askedAt && u.keyframe);
  assert.ok(next >= askedAt && next < askedAt + 20, `keyframe at ${next}, asked at ${askedAt}`);
  assert.deepEqual(units[next].types.slice(0, 3), [7, 8, 5]);
  assert.equal(units.filter((u) => u.keyframe).length, 2);
});

test('profiles main and high decode with ffmpeg and say so', async () => {
  const dir = tempDir();
  const { report, code, stderr } = await runCamera(`
    const fs = require('node:fs');
    const path = require('node:path');
    const files = {};
    for (const profile of ['main', 'high']) {
      const camera = new Camera({ streams: [{ type: 'h264', width: 320, height: 240, profile }],
        controls: { targetFps: 200 } });
      const chunks = [];
      await new Promise((resolve) => {
        camera.on('frame', ({ frame }) => {
          if (chunks.length === 10) return;
          chunks.push(frame.data);
          if (chunks.length === 10) { camera.stop(); resolve(); }
        });
        camera.start();
      });
      files[profile] = path.join(${JSON.stringify(dir)}, profile + '.h264');
      fs.writeFileSync(files[profile], Buffer.concat(chunks));
    }
    report(files);
    process.exit(0);
  `.replace(/^/, '(async () => {\n') + '\n})();');
  assert.equal(code, 0, stderr);
  for (const [profile, name] of [['main', 'Main'], ['high', 'High']]) {
    const { profile: seen, frames } = h264.probe(report[profile]);
    assert.equal(seen, name);
    assert.equal(frames.length, 10);
    const pattern = require('../../sim/pattern.js');
    const [first] = h264.decode(report[profile], 320, 240);
    const source = pattern.yuv420(320, 240, 0);
    assert.ok(h264.psnr(first, Buffer.concat([source.y, source.u, source.v])) > 30);
  }
});

test('mistakes in the keys of an h264 stream are named with their path', async () => {
  const cases = [
    [{ bitrate: -5 }, 'RangeError', 'streams[0].bitrate must be an integer from 10000 to 2000000000 (bits per second)'],
    [{ bitrate: '4M' }, 'TypeError', 'streams[0].bitrate must be an integer from 10000 to 2000000000 (bits per second)'],
    [{ keyframeInterval: 0 }, 'RangeError', 'streams[0].keyframeInterval must be an integer from 1 to 100000 (frames)'],
    [{ keyframeInterval: 2.5 }, 'RangeError', 'streams[0].keyframeInterval must be an integer from 1 to 100000 (frames)'],
    [{ profile: 'extended' }, 'RangeError', 'streams[0].profile must be one of "baseline", "main", "high", not "extended"'],
    [{ profile: 1 }, 'TypeError', 'streams[0].profile must be one of "baseline", "main", "high"'],
    [{ encoder: 'hardware' }, 'RangeError', 'streams[0].encoder must be one of "auto", "v4l2", "openh264", not "hardware"'],
  ];
  const { report, code, stderr } = await runCamera(`
    const seen = [];
    for (const keys of ${JSON.stringify(cases.map(([keys]) => keys))}) {
      try {
        new Camera({ streams: [{ type: 'h264', width: 320, height: 240, ...keys }] });
        seen.push(null);
      } catch (error) {
        seen.push([error.name, error.message]);
      }
    }
    // undefined keeps the defaults, as for every optional key.
    const camera = new Camera({ streams: [{ type: 'h264', width: 320, height: 240,
      bitrate: undefined, keyframeInterval: undefined, profile: undefined, encoder: undefined }] });
    camera.stop();
    report(seen);
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(report, cases.map(([, name, message]) => [name, message]));
});

test('an encoder that cannot be had fails construction with a code and the reason', async () => {
  const { report, code, stderr } = await runCamera(`
    const seen = [];
    for (const stream of [{ encoder: 'v4l2' }]) {
      try {
        new Camera({ streams: [{ type: 'h264', width: 320, height: 240, ...stream }] });
        seen.push(null);
      } catch (error) {
        seen.push({ message: error.message, code: error.code, cause: error.cause });
      }
    }
    // The camera is free again after each failure.
    const camera = new Camera({ streams: [{ type: 'h264', width: 320, height: 240 }] });
    camera.stop();
    report(seen);
  `);
  assert.equal(code, 0, stderr);
  const [v4l2] = report;
  assert.equal(v4l2.message, 'Failed to initialize camera');
  assert.equal(v4l2.code, 'LENTORA_H264_ENCODER_FAILED');
  assert.match(v4l2.cause, /^Stream 1 \(h264\): no V4L2 memory-to-memory H\.264 encoder/);
});
