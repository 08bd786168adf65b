'use strict';
// Frame and error events: their shapes, the bytes they carry and how long those bytes live,
// and a slow handler slowing capture down instead of losing frames.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents, jpegSize } = require('./camera_fixture');

const RGB = { width: 64, height: 48 };
const JPEG = { width: 320, height: 240 };

test('frame events: shapes, key orders, JPEG and RGB bytes, sequences and timestamps', async () => {
  const { report, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [
      { type: 'jpeg', width: ${JPEG.width}, height: ${JPEG.height} },
      { type: 'rgb', width: ${RGB.width}, height: ${RGB.height} },
    ], controls: { targetFps: 120 } });
    const seen = [];
    camera.on('frame', (event) => {
      const { frame } = event;
      seen.push({
        keys: Object.keys(event), frameKeys: Object.keys(frame), type: event.type,
        stream: event.stream, isBuffer: Buffer.isBuffer(frame.data),
        timestampType: typeof frame.timestamp, sequenceType: typeof frame.sequence,
        timestamp: frame.timestamp, sequence: frame.sequence,
        bytes: event.stream === 'jpeg' ? [...frame.data] : frame.data.toString('base64'),
        length: frame.data.length,
      });
      if (seen.filter((s) => s.stream === 'jpeg').length === 4) {
        camera.stop();
        report(seen);
        process.exit(0);
      }
    });
    report('started ' + camera.start());
  `);
  assert.equal(code, 0, stderr);
  const seen = report;
  const jpeg = seen.filter((s) => s.stream === 'jpeg');
  const rgb = seen.filter((s) => s.stream === 'rgb');
  // One completion hands on both frames of a request before the next one begins, so the JPEG
  // encoder can run at most one request ahead of the RGB frames.
  assert.ok(rgb.length >= jpeg.length - 1, 'RGB frames arrive beside JPEG ones');
  for (const s of seen) {
    assert.deepEqual(s.keys, ['type', 'stream', 'frame']);
    assert.deepEqual(s.frameKeys, ['data', 'timestamp', 'sequence', 'width', 'height', 'stride', 'format', 'streamIndex']);
    assert.equal(s.type, 'frame');
    assert.equal(s.isBuffer, true);
    assert.equal(s.timestampType, 'bigint');
    assert.equal(s.sequenceType, 'number');
    assert.ok(BigInt(s.timestamp) > 0n);
  }
  for (const s of jpeg) {
    assert.deepEqual(jpegSize(s.bytes), JPEG, 'a complete JPEG stream of the configured size');
    assert.equal(s.bytes.length, s.length);
  }
  for (const s of rgb) assert.equal(s.length, RGB.width * RGB.height * 3);

  // Both streams of one request carry its sequence and timestamp; RGB arrives in order.
  const rgbBySequence = new Map(rgb.map((s) => [s.sequence, s]));
  for (const s of jpeg) {
    const twin = rgbBySequence.get(s.sequence);
    if (twin) assert.equal(twin.timestamp, s.timestamp);
  }
  const sequences = rgb.map((s) => s.sequence);
  assert.deepEqual(sequences, [...sequences].sort((a, b) => a - b));
  assert.equal(sequences[0], 0);
});

test('RGB bytes are exactly the camera\'s pattern, under the controls in force, padded rows or not', async () => {
  const pattern = require('../../sim/pattern.js');
  for (const rowAlignment of [1, 64]) {
    const { report, code, stderr } = await runCamera(`
      const camera = new Camera({ streams: [{ type: 'rgb', width: ${RGB.width}, height: ${RGB.height} }],
        controls: { brightness: 0.25, targetFps: 200 } });
      const frames = [];
      camera.on('frame', ({ frame }) => {
        frames.push({ sequence: frame.sequence, data: frame.data.toString('base64') });
        if (frames.length === 3) camera.setControls({ brightness: -0.1, colourGains: [1.5, 0.5] });
        if (frames.length === 20) { camera.stop(); report(frames); process.exit(0); }
      });
      camera.start();
    `, { sim: { cameras: [{ rowAlignment }] } });
    assert.equal(code, 0, stderr);
    const initial = { brightness: 0.25 };
    const changed = { brightness: -0.1, colourGains: [1.5, 0.5] };
    let sawChange = false;
    for (const frame of report) {
      const data = Buffer.from(frame.data, 'base64');
      const name = `row alignment ${rowAlignment}, frame ${frame.sequence}`;
      assert.equal(data.length, RGB.width * RGB.height * 3, name);
      // Frames up to the request that took the new values show the old ones, later the new.
      const after = pattern.rgb888(RGB.width, RGB.height, frame.sequence, changed);
      if (!sawChange && data.equals(after)) sawChange = true;
      if (sawChange) {
        assert.ok(data.equals(after), name);
      } else {
        assert.ok(data.equals(pattern.rgb888(RGB.width, RGB.height, frame.sequence, initial)), name);
      }
    }
    assert.ok(sawChange, 'the new controls reached the image');
  }
});

test('Buffers stay unchanged after later frames, after stop and after the Camera is collected', async () => {
  const { reports, code, stderr } = await runCamera(`
    const crypto = require('node:crypto');
    const digest = (data) => crypto.createHash('sha256').update(data).digest('hex');
    const kept = [];
    let camera = new Camera({ streams: [
      { type: 'jpeg', width: 160, height: 120 },
      { type: 'rgb', width: 64, height: 48 },
    ], controls: { targetFps: 200 } });
    // The registry is kept in a variable: a registry that is itself collected never calls back.
    let registry;
    const collected = new Promise((resolve) => {
      registry = new FinalizationRegistry(resolve);
      registry.register(camera, 'camera');
    });
    // The first three frames of each stream are kept (the JPEG ones come later than the RGB
    // ones, after the encoder), then 40 more frames go by.
    let count = 0;
    let finishing = false;
    const keptOf = (stream) => kept.filter((k) => k.stream === stream).length;
    camera.on('frame', ({ stream, frame }) => {
      if (finishing) return;
      if (keptOf(stream) < 3) kept.push({ stream, data: frame.data, digest: digest(frame.data) });
      if (keptOf('jpeg') === 3 && keptOf('rgb') === 3 && ++count === 40) {
        finishing = true;
        finish();
      }
    });
    function check(stage) {
      report({ stage, unchanged: kept.map((k) => digest(k.data) === k.digest),
        streams: kept.map((k) => k.stream) });
    }
    async function finish() {
      check('later frames');
      camera.stop();
      check('after stop');
      camera = null;
      await collect();
      let wasCollected = false;
      for (let i = 0; i < 50 && !wasCollected; i++) {
        await collect();
        wasCollected = await Promise.race([collected.then(() => true),
          new Promise((r) => setTimeout(() => r(false), 100))]);
      }
      report({ stage: 'collected', collected: wasCollected });
      check('after collection');
      // Garbage for the finalizers of the dropped Buffers, which must not touch the kept ones.
      for (let i = 0; i < 3; i++) Buffer.alloc(1 << 20);
      await collect();
      check('after more collection');
    }
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(reports.map((r) => r.stage),
    ['later frames', 'after stop', 'collected', 'after collection', 'after more collection']);
  assert.equal(reports[2].collected, true, 'the stopped and dropped Camera was collected');
  reports.splice(2, 1);
  for (const r of reports) assert.deepEqual(r.unchanged, [true, true, true, true, true, true], r.stage);
  assert.deepEqual(reports[0].streams.toSorted(), ['jpeg', 'jpeg', 'jpeg', 'rgb', 'rgb', 'rgb']);
});

test('a slow handler slows capture down and no frame goes missing', async () => {
  const frames = 24;
  const { report, trace, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }],
      controls: { targetFps: 1000 } });
    const sequences = [];
    camera.on('frame', ({ frame }) => {
      sequences.push(frame.sequence);
      // Hold the JavaScript thread much longer than a frame lasts.
      const until = Date.now() + 20;
      while (Date.now() < until);
      if (sequences.length === ${frames}) {
        const stoppedAt = String(process.hrtime.bigint());
        camera.stop();
        report({ sequences, stoppedAt });
        process.exit(0);
      }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(report.sequences, Array.from({ length: frames }, (_, i) => i));
  // The camera waited for the handler: while ${frames} frames were handled, only the handful
  // that fill the queue of 4 and the six requests held back were captured beyond them. What the
  // camera completes while stop() runs is not delivered and does not count.
  const completed = traceEvents(trace, 'complete')
    .filter((c) => c.status !== 'cancelled' && BigInt(c.timestamp) < BigInt(report.stoppedAt));
  assert.ok(completed.length <= frames + 4 + 6 + 1, `${completed.length} completions`);
});

test('error events have exactly type and error; a throwing handler reaches uncaughtException', async () => {
  const { reports, code, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
    let events = 0;
    process.on('uncaughtException', (err) => {
      report({ uncaught: err.message });
      if (events === 2) process.exit(0);
    });
    camera.on('error', function (event) {
      events++;
      report({ keys: Object.keys(event), type: event.type, error: event.error,
        thisUndefined: this === undefined });
      throw new Error('thrown by handler ' + events);
    });
    report({ started: [camera.start(), camera.start()] });
  `, { sim: { faults: { allocate: 1 } } });
  assert.equal(code, 0, stderr);
  const allocation = 'Failed to allocate buffers. Insufficient memory or invalid configuration.';
  const event = { keys: ['type', 'error'], type: 'error', error: allocation, thisUndefined: true };
  assert.deepEqual(reports, [
    { started: [false, false] },
    event,
    { uncaught: 'thrown by handler 1' },
    event,
    { uncaught: 'thrown by handler 2' },
  ]);
});

// dropOldFrames: a handler slower than the camera gets the newest frame each time, and capture
// keeps the camera's rate: the frames in between are dropped, oldest first.
test('dropOldFrames: a slow handler sees the newest frame, and capture keeps its frame rate', async () => {
  const fps = 30;
  const handlerMs = 100;
  const run = (dropOldFrames) => runCamera(`
    const camera = new Camera({
      streams: [{ type: 'jpeg', width: 64, height: 48 }, { type: 'rgb', width: 64, height: 48 }],
      controls: { targetFps: ${fps} }, dropOldFrames: ${dropOldFrames} });
    const frames = [];
    camera.on('frame', (event) => {
      if (event.type !== 'frame') throw new Error(event.error);
      // How long after its capture the frame reached the handler.
      frames.push({ stream: event.stream, sequence: event.frame.sequence,
        ageMs: Number(process.hrtime.bigint() - event.frame.timestamp) / 1e6 });
      const until = Date.now() + ${handlerMs};
      while (Date.now() < until);
      if (frames.length === 24) {
        camera.stop();
        report(frames);
      }
    });
    camera.start();
  `);
  const [dropping, waiting] = await Promise.all([run(true), run(false)]);
  for (const result of [dropping, waiting]) assert.equal(result.code, 0, result.stderr);
  const captured = (result) => traceEvents(result.trace, 'complete').filter((c) => c.status === 'complete');

  // Past the first few, every frame is at most one frame interval and one handler call old
  // (and the time it took to compress; 100 ms more is left for a loaded machine).
  const settled = dropping.report.slice(6);
  const oldest = Math.max(...settled.map((f) => f.ageMs));
  assert.ok(oldest <= 1000 / fps + 2 * handlerMs + 100, `a frame reached the handler ${oldest} ms after its capture`);
  // Frames were dropped rather than capture slowed: the camera captured far more than were
  // handled, and each stream's sequences still only go up.
  assert.ok(captured(dropping).length >= 2 * 24 / 2, `${captured(dropping).length} captured`);
  for (const stream of ['jpeg', 'rgb']) {
    const seqs = dropping.report.filter((f) => f.stream === stream).map((f) => f.sequence);
    assert.ok(seqs.every((s, i) => i === 0 || s > seqs[i - 1]), `${stream} sequences ${seqs}`);
    assert.ok(seqs.some((s, i) => i > 0 && s > seqs[i - 1] + 1), `${stream}: no frame was dropped`);
  }
  // Without the key the handler gets every frame, each later than the last.
  const seqs = waiting.report.filter((f) => f.stream === 'rgb').map((f) => f.sequence);
  assert.deepEqual(seqs, seqs.map((_, i) => i));
  assert.ok(Math.max(...waiting.report.slice(6).map((f) => f.ageMs)) > oldest);
});

test('dropOldFrames takes a boolean; undefined leaves the default', async () => {
  const { report, code, stderr } = await runCamera(`
    const outcome = (dropOldFrames) => {
      try {
        new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }], dropOldFrames }).close();
        return 'ok';
      } catch (err) {
        return err.name;
      }
    };
    report(['yes', 1, undefined, false].map(outcome));
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(report, ['TypeError', 'TypeError', 'ok', 'ok']);
});
