'use strict';
// H.264 streams through the whole module and the simulated camera: the recorded file decodes with
// Debian's ffmpeg frame for frame, keyframes come where asked, the stream shares its requests
// with JPEG and RGB streams, and mistakes in its keys are named.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runCamera } = require('./camera_fixture');
const { tempDir, fastModes } = require('./helpers');
const h264 = require('./h264_tools');

test('a recorded h264 stream decodes frame for frame, beside a jpeg stream', async () => {
  // Rows aligned to 64 bytes: 288 luma samples padded to 320, 144 chroma samples to 160; the
  // encoder reads the camera's planes where they are.
  const dir = tempDir();
  const file = path.join(dir, 'out.h264');
  const { report, code, stderr } = await runCamera(`
    const fs = require('node:fs');
    const out = fs.openSync(${JSON.stringify(file)}, 'w');
    const camera = new Camera({
      streams: [
        { type: 'h264', width: 288, height: 160, keyframeInterval: 12, bitrate: 2000000 },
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
  `, { sim: { cameras: [{ rowAlignment: 64 }] } });
  assert.equal(code, 0, stderr);
  const { units, bySequence, afterStop } = report;
  assert.equal(afterStop, 0, 'no frame after stop()');
  assert.equal(units.length, 40);
  assert.deepEqual(units[0].keys, ['data', 'timestamp', 'sequence', 'width', 'height', 'stride', 'format', 'streamIndex', 'keyframe']);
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
  assert.ok(frames.every((f) => f.width === 288 && f.height === 160));

  const pattern = require('../../sim/pattern.js');
  const pictures = h264.decode(file, 288, 160);
  assert.equal(pictures.length, 40);
  for (const [i, picture] of pictures.entries()) {
    const source = pattern.yuv420(288, 160, units[i].sequence);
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
    [{ bitrate: -5 }, 'RangeError', 'streams[0].bitrate must be an integer from 10000 to 2000000000 bits per second (got -5)'],
    [{ bitrate: '4M' }, 'TypeError', 'streams[0].bitrate must be an integer from 10000 to 2000000000 bits per second (got "4M")'],
    [{ keyframeInterval: 0 }, 'RangeError', 'streams[0].keyframeInterval must be an integer from 1 to 100000 frames (got 0)'],
    [{ keyframeInterval: 2.5 }, 'RangeError', 'streams[0].keyframeInterval must be an integer from 1 to 100000 frames (got 2.5)'],
    [{ profile: 'extended' }, 'RangeError', 'streams[0].profile must be "baseline", "main" or "high" (got "extended")'],
    [{ profile: 1 }, 'TypeError', 'streams[0].profile must be "baseline", "main" or "high" (got 1)'],
    [{ encoder: 'hardware' }, 'RangeError', 'streams[0].encoder must be "auto", "v4l2" or "openh264" (got "hardware")'],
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

const { withDevice, deviceCalls, recordScript } = h264;

test('a board\'s V4L2 encoder takes the stream when there is one, and its stream decodes', async () => {
  const dir = tempDir();
  const trace = path.join(dir, 'v4l2.jsonl');
  const file = path.join(dir, 'hw.h264');
  const stream = { type: 'h264', width: 320, height: 240, keyframeInterval: 10 };
  const { report, code, stderr } = await runCamera(recordScript(stream, 30, file),
    { env: withDevice([{ path: '/dev/video11', outputFormats: ['NV12'] }], trace) });
  assert.equal(code, 0, stderr);
  assert.deepEqual(report.keyframes, Array.from({ length: 30 }, (_, i) => i % 10 === 0));
  const calls = deviceCalls(trace);
  assert.ok(calls.some((c) => c.call === 'VIDIOC_STREAMON' && c.queue === 'OUTPUT'), 'the device encoded');
  // Every frame delivered went through the device, and so may those encoded after the 30th
  // before stop(): at most the four events on their way and the one the encoder held.
  const queued = calls.filter((c) => c.call === 'VIDIOC_QBUF' && c.queue === 'OUTPUT').length;
  assert.ok(queued >= 30 && queued <= 35, `${queued} frames queued on the device`);
  assert.equal(calls.at(-1).call, 'close');
  assert.ok(report.deviceClosedAtStop, 'the device is let go by stop(), not when the Camera is collected');
  const { frames } = h264.probe(file);
  assert.deepEqual(frames.map((f) => f.key), report.keyframes);
  const pattern = require('../../sim/pattern.js');
  const [first] = h264.decode(file, 320, 240);
  const source = pattern.yuv420(320, 240, 0);
  assert.ok(h264.psnr(first, Buffer.concat([source.y, source.u, source.v])) > 30);
});

test('encoder choice and the device\'s faults: busy, format refused, gone mid-stream', async () => {
  const dir = tempDir();
  const cases = [
    // "auto" goes on with openh264, saying why; "v4l2" fails construction with the reason.
    { name: 'busy, auto', devices: [{ faults: { busy: true } }], stream: {},
      frames: 12, stderr: /H\.264: no V4L2 .* \/dev\/video11: device busy: encoding with openh264/ },
    { name: 'busy, v4l2', devices: [{ faults: { busy: true } }], stream: { encoder: 'v4l2' },
      setup: /^Stream 1 \(h264\): no V4L2 memory-to-memory H\.264 encoder device found that takes the stream; \/dev\/video11: device busy$/ },
    { name: 'format refused, v4l2', devices: [{ maxWidth: 160, maxHeight: 120 }], stream: { encoder: 'v4l2' },
      setup: /\/dev\/video11: format refused: asked for YUV420 320x240, the device gives YUV420 160x120/ },
    { name: 'openh264 forced', devices: [{}], stream: { encoder: 'openh264' }, frames: 12, untouched: true },
    // The device goes away after 5 frames: the stream goes on with openh264 from a keyframe.
    { name: 'gone', devices: [{ faults: { goneAfter: 5 } }], stream: { keyframeInterval: 1000 },
      frames: 12, stderr: /H\.264 encoder device gone \(\/dev\/video11\): encoding goes on with openh264/,
      keyframesAt: [0, 5] },
  ];
  for (const c of cases) {
    const trace = path.join(dir, `${c.name.replace(/\W/g, '_')}.jsonl`);
    const file = path.join(dir, `${c.name.replace(/\W/g, '_')}.h264`);
    const stream = { type: 'h264', width: 320, height: 240, ...c.stream };
    const script = c.setup
      ? `try { new Camera({ streams: [${JSON.stringify(stream)}] }); report(null); }
         catch (error) { report({ code: error.code, cause: error.cause }); }`
      : recordScript(stream, c.frames, file);
    const { report, code, stderr } = await runCamera(script, { env: withDevice(c.devices, trace) });
    assert.equal(code, 0, `${c.name}: ${stderr}`);
    if (c.setup) {
      assert.equal(report.code, 'LENTORA_H264_ENCODER_FAILED', c.name);
      assert.match(report.cause, c.setup, c.name);
      continue;
    }
    assert.equal(report.keyframes.length, c.frames, c.name);
    if (c.stderr) assert.match(stderr, c.stderr, c.name);
    if (c.untouched) assert.deepEqual(deviceCalls(trace), [], `${c.name}: the device was never opened`);
    if (c.keyframesAt)
      assert.deepEqual(report.keyframes.flatMap((k, i) => (k ? [i] : [])), c.keyframesAt, c.name);
    // Whatever the encoder, the file decodes frame for frame.
    assert.equal(h264.probe(file).frames.length, c.frames, c.name);
    assert.equal(h264.decode(file, 320, 240).length, c.frames, c.name);
  }
});

test('capture that ends on its own delivers the h264 frames already taken before its error event', async () => {
  // 1280x720 at full speed, far beyond a board's rate: the camera completes its requests faster
  // than openh264 encodes them, so frames are still in the encoder's queue when capture ends.
  const cases = [
    // Six requests go in and two come back again, then every requeue is refused: eight frames.
    { faults: { queueRequest: 9 }, frames: { exactly: 8 }, error: 'Capture stopped: the camera refused a request' },
    { faults: { unplug: 5 }, frames: { atLeast: 4 }, error: 'Capture stopped: camera disconnected' },
    { faults: { queueRequest: 9 }, frames: { exactly: 8 }, error: 'Capture stopped: the camera refused a request',
      device: true },
  ];
  for (const c of cases) {
    const name = `${JSON.stringify(c.faults)}${c.device ? ' on the V4L2 device' : ''}`;
    const { report, code, stderr } = await runCamera(`
      const camera = new Camera({
        streams: [{ type: 'h264', width: 1280, height: 720, encoder: ${c.device ? "'v4l2'" : "'openh264'"} }],
        controls: { targetFps: 1000 },
      });
      const events = [];
      camera.on('frame', (event) => {
        events.push(event.type === 'frame' ? { sequence: event.frame.sequence } : { error: event.error });
        // Long enough for a late frame or a second error to show.
        if (event.type === 'error') setTimeout(() => { camera.stop(); report(events); }, 300);
      });
      camera.start();
    `, { sim: fastModes({ faults: c.faults }), env: c.device ? withDevice([{}], path.join(tempDir(), 'trace.jsonl')) : {} });
    assert.equal(code, 0, `${name}: ${stderr}`);
    const errors = report.filter((e) => e.error);
    assert.deepEqual(errors, [{ error: c.error }], name);
    assert.deepEqual(report.at(-1), errors[0], `${name}: the error is the last event`);
    const sequences = report.filter((e) => !e.error).map((e) => e.sequence);
    assert.deepEqual(sequences, sequences.map((_, i) => i), `${name}: every frame taken, in order`);
    if (c.frames.exactly !== undefined) assert.equal(sequences.length, c.frames.exactly, name);
    else assert.ok(sequences.length >= c.frames.atLeast, `${name}: ${sequences.length} frames`);
  }
});

test('h264 streams churn: construct, capture, stop from the handler, a handler that blocks, collect; memory comes back', async (t) => {
  const sanitized = Boolean(process.env.LENTORA_SANITIZED);
  const cycles = sanitized ? 8 : 40;
  const { report, code, stderr } = await runCamera(`
    const rss = () => process.memoryUsage().rss / 1048576;
    // Resolves once n frames of the h264 stream have arrived; the handler stops the camera from
    // inside, after blocking the JavaScript thread on every frame when slow is set.
    function capture(n, slow) {
      return new Promise((resolve, reject) => {
        const camera = new Camera({
          streams: [{ type: 'h264', width: 320, height: 240, keyframeInterval: 5 }, { type: 'jpeg', width: 160, height: 120 }],
          controls: { targetFps: 500 },
        });
        let h264 = 0;
        camera.on('frame', (event) => {
          if (event.type !== 'frame') return reject(new Error(event.error));
          if (slow) { const until = Date.now() + 20; while (Date.now() < until); }
          if (event.stream !== 'h264' || ++h264 !== n) return;
          camera.stop();
          resolve();
        });
        camera.start();
      });
    }
    (async () => {
      await capture(10, false);
      await collect();
      const start = rss();
      for (let i = 0; i < ${cycles}; i++) await capture(6, i % 4 === 3);
      await collect();
      report({ grewMiB: rss() - start });
    })().catch((error) => { report({ error: error.message }); process.exitCode = 1; });
  `, { timeoutMs: 180000 });
  assert.equal(code, 0, stderr);
  assert.equal(report.error, undefined);
  if (!sanitized && !require('./helpers').residentMemoryUnavailable(t))
    assert.ok(report.grewMiB < 12, `resident memory grew by ${report.grewMiB.toFixed(1)} MiB over ${cycles} cycles`);
});
