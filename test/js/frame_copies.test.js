'use strict';
// RGB frame copies reused after garbage collection: every frame of every stream arrives, carries
// its own stream's bytes in a Buffer of its stream's size, and Buffers kept by JavaScript never
// see their bytes reused.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera } = require('./camera_fixture');
const { fastModes } = require('./helpers');

test('reused RGB copies: right bytes per stream and frame, kept Buffers untouched', async () => {
  const streams = [{ width: 64, height: 48 }, { width: 32, height: 24 }];
  const { reports, code, stderr } = await runCamera(`
    const crypto = require('node:crypto');
    const pattern = require(${JSON.stringify(require.resolve('../../sim/pattern.js'))});
    const streams = ${JSON.stringify(streams)};
    const digest = (data) => crypto.createHash('sha256').update(data).digest('hex');
    const camera = new Camera({ streams: streams.map((s) => ({ type: 'rgb', ...s })),
      controls: { targetFps: 500 } });
    const kept = [];
    const wrong = [];
    // Sequences delivered per stream, the stream told by the frame's size.
    const seen = streams.map(() => []);
    let count = 0;
    camera.on('frame', ({ stream, frame }) => {
      count++;
      const { data, sequence } = frame;
      const index = streams.findIndex((s) => data.length === s.width * s.height * 3);
      // Each frame has the size and the content of its own stream's image.
      if (stream !== 'rgb' || index < 0) {
        wrong.push({ stream, sequence, length: data.length });
      } else {
        const { width, height } = streams[index];
        if (!data.equals(pattern.rgb888(width, height, sequence))) wrong.push({ index, sequence });
        seen[index].push(sequence);
      }
      if (count % 7 === 0) kept.push({ data, digest: digest(data) });
      // Collections while capture runs hand the dropped copies back for the next frames.
      if (count % 10 === 0) global.gc();
      if (count === 300) {
        camera.stop();
        report({ wrong, seen, kept: kept.length,
          changed: kept.filter((k) => digest(k.data) !== k.digest).length });
        process.exit(0);
      }
    });
    camera.start();
  `, { sim: fastModes() });
  assert.equal(code, 0, stderr);
  const [result] = reports;
  assert.deepEqual(result.wrong, []);
  // Every request carries one frame of each stream, each sequence once: the two streams saw the
  // same sequences, but for the request whose second frame came after the stop.
  for (const [index, sequences] of result.seen.entries()) {
    assert.ok(sequences.length >= 149, `stream ${index}: ${sequences.length} frames`);
    assert.ok(sequences.every((s, i) => i === 0 || s > sequences[i - 1]), `stream ${index} in order`);
  }
  const [first, second] = result.seen.map((list) => new Set(list));
  const onlyOne = [...first].filter((s) => !second.has(s)).concat([...second].filter((s) => !first.has(s)));
  assert.ok(onlyOne.length <= 1, `sequences delivered on one stream only: ${onlyOne}`);
  assert.equal(result.kept, 300 / 7 | 0);
  assert.equal(result.changed, 0);
});

test('RGB copies come back through V8\'s own collections while capture runs, never from a kept Buffer', async () => {
  // No gc() here: V8 collects by itself, on the part of each frame's bytes it is told about
  // (half, at this size), and only its collections give the copies back for reuse.
  const { report, code, stderr } = await runCamera(`
    const crypto = require('node:crypto');
    const { PerformanceObserver, constants } = require('node:perf_hooks');
    const pattern = require(${JSON.stringify(require.resolve('../../sim/pattern.js'))});
    const width = 1280;
    const height = 720;
    const digest = (data) => crypto.createHash('sha256').update(data).digest('hex');
    let collections = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.detail?.kind === constants.NODE_PERFORMANCE_GC_MAJOR) collections++;
      }
    }).observe({ entryTypes: ['gc'] });
    const kept = [];
    let count = 0;
    const camera = new Camera({ streams: [{ type: 'rgb', width, height }], controls: { targetFps: 500 } });
    camera.on('frame', ({ type, frame }) => {
      if (type !== 'frame') return;
      count++;
      if (count % 12 === 0) kept.push({ data: frame.data, sequence: frame.sequence, digest: digest(frame.data) });
      if (count === 300) {
        camera.stop();
        // What each kept Buffer shows now: the frame counter the picture's strip reads, and
        // whether any byte changed since its delivery.
        report({ collections, kept: kept.map((k) => ({ sequence: k.sequence,
          shows: pattern.sequenceOf(k.data, width, height), changed: digest(k.data) !== k.digest })) });
        process.exit(0);
      }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  // The copies were reused: V8 collected several times on its own during capture.
  assert.ok(report.collections >= 2, `${report.collections} collections during capture`);
  assert.equal(report.kept.length, 25);
  for (const k of report.kept) assert.deepEqual(k, { sequence: k.sequence, shows: k.sequence, changed: false });
});
