'use strict';
// The benchmark harness's own parsers, on inputs made to break them: JPEG frames split at any
// chunk boundary, callgrind's compressed names, quantiles at the edges; which outcomes of a
// benchmark fail the run; that the engine still has the functions the instruction count looks
// for; and the frames/s of programs measured in turns.
// Run with: node --test bench/

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const test = require('node:test');
const assert = require('node:assert/strict');
const { JpegSplitter } = require('./lib/ffmpeg');
const { parse, account, ENGINE_FUNCTIONS } = require('./lib/callgrind');
const { quantile } = require('./lib/stats');
const { NotMeasured, runBenchmark, line } = require('./lib/report');
const { rateInTurns } = require('./h264_turns');

// Two JPEG-like frames: markers, an FF 00 stuffed byte and an FF D0 restart marker inside.
const frameA = Buffer.from([0xff, 0xd8, 0x11, 0xff, 0x00, 0x22, 0xff, 0xd0, 0x33, 0xff, 0xd9]);
const frameB = Buffer.from([0xff, 0xd8, 0xd9, 0x44, 0xff, 0xd9]);

test('JPEG splitter finds every frame wherever the stream is cut', () => {
  const stream = Buffer.concat([frameA, frameB, frameA]);
  for (let cut = 1; cut < stream.length; cut++) {
    for (const size of [1, 2, 3, cut]) {
      const frames = [];
      const splitter = new JpegSplitter((bytes) => frames.push(bytes));
      for (let i = 0; i < stream.length; i += size) splitter.push(stream.subarray(i, i + size));
      assert.deepEqual(frames, [frameA.length, frameB.length, frameA.length], `cut ${size}`);
    }
  }
});

test('callgrind parser resolves compressed names and splits engine from foreign cost and pool growth', () => {
  const profile = parse([
    'events: Ir',
    'ob=(1) /x/libcamera-base.so.0.3',
    'fn=(1) libcamera::BoundMethodMember::activate',
    '0 5',
    'cob=(2) /x/lentora_bench_engine',
    'cfn=(2) lcam::CameraManager::Impl::requestComplete(libcamera::Request*)',
    'calls=3 0',
    '0 1000',
    'ob=(2)',
    'fn=(2)',
    '0 600',
    'cob=(3) /x/libc.so.6',
    'cfn=(3) memcpy',
    'calls=3 0',
    '0 300',
    'cob=(2)',
    'cfn=(5) lcam::CameraManager::Impl::deliver(libcamera::Request*)',
    'calls=3 0',
    '0 0',
    'cob=(4) /x/sim/libcamera.so.0.3',
    'cfn=(4) libcamera::Camera::queueRequest(libcamera::Request*)',
    'calls=3 0',
    '0 100',
    'fn=(6) lcam::ByteVectorPool::acquire(unsigned long)',
    '0 10',
    'cfn=(7) std::vector<unsigned char, std::allocator<unsigned char> >::_M_default_append(unsigned long)',
    'calls=1 0',
    '0 50',
  ].join('\n'));
  const t = account(profile);
  assert.equal(t.entry, 1000);
  assert.equal(t.foreign, 100); // the simulated libcamera, not the C library
  assert.equal(t.poolGrowth, 50); // a new copy vector's zero fill, counted apart
  assert.equal(t.own, 850);
  assert.equal(t.requeues, 3);
  assert.equal(t.delivers, 3);
  assert.equal(t.encodes, 0);
});

test('quantiles interpolate and stay inside the samples', () => {
  const cases = [
    [[5], 0.99, 5],
    [[1, 2, 3, 4], 0.5, 2.5],
    [[4, 1, 3, 2], 0, 1],
    [[4, 1, 3, 2], 1, 4],
  ];
  for (const [values, q, expected] of cases) assert.equal(quantile(values, q), expected);
  assert.ok(Number.isNaN(quantile([], 0.5)));
});

test('only a benchmark that cannot run fails the run; a figure it cannot measure is reported', async () => {
  const figure = { id: 'f', title: 'a figure', unit: 'x', value: { median: 1 }, ratio: NaN, met: null };
  const cases = [
    { fn: async () => [figure], failed: false, printed: /^a figure: 1 x/ },
    { fn: async () => { throw new NotMeasured('too few frames'); }, failed: false, printed: /^b: not measured \(too few frames\)$/ },
    { fn: async () => { throw new Error('exit 1'); }, failed: true, printed: /^b: FAILED \(exit 1\)$/ },
  ];
  for (const c of cases) {
    const outcome = await runBenchmark({ title: 'b', fn: c.fn });
    assert.equal(outcome.failed, c.failed, String(c.printed));
    assert.equal(outcome.figures.length, 1);
    assert.match(line(outcome.figures[0]), c.printed);
  }
});

test('the engine driver defines every function the instruction count looks for', (t) => {
  const { buildDir } = require('./lib/sim');
  const driver = path.join(buildDir, 'bench', 'lentora_bench_engine');
  if (!fs.existsSync(driver)) {
    t.skip(`${driver} is not built`);
    return;
  }
  const nm = spawnSync('nm', ['-C', '--defined-only', driver], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (nm.status !== 0) {
    t.skip('nm (binutils) cannot read the driver');
    return;
  }
  // "address type name": the demangled name is everything after the second field.
  const names = nm.stdout.split('\n').map((l) => l.split(' ').slice(2).join(' '));
  for (const [what, pattern] of Object.entries(ENGINE_FUNCTIONS)) {
    assert.ok(names.some((n) => pattern.test(n)),
      `the engine has no function matching ${pattern} (${what}): update bench/lib/callgrind.js after the rename`);
  }
});

test('a peer that cannot run gives its rows as not measured, and the module\'s rows stay', () => {
  const { figuresFrom, lead, whereItGoes, SCENARIOS } = require('./paced');
  const moduleRun = {
    cpuMsPerFrame: 2, userMsPerFrame: 1.5, jsThreadCpuMsPerFrame: 0.5, jsThreadBusy: 0.02, faultsPerFrame: 0,
    fps: 30, rss: 100 << 20, peakRss: 110 << 20, cameraBuffers: 50 << 20, rssAnon: 1, rssFile: 1, heapUsed: 1, external: 1, gc: {}, negative: 0, zero: 0,
    latencyNs: [1e6, 2e6, 3e6], bytes: 1000, sha256: 'a',
    threads: [{ thread: 'lcam-jpeg 12', msPerFrame: 1.2, faultsPerFrame: 3 }, { thread: 'javascript', msPerFrame: 0.5, faultsPerFrame: 0 },
      { thread: 'node 14', msPerFrame: 0.2, faultsPerFrame: 0 }, { thread: 'node 15', msPerFrame: 0.1, faultsPerFrame: 0 }],
  };
  const data = {};
  for (const sc of SCENARIOS) {
    data[sc.key] = {
      module: [moduleRun], engine: [{ latencyNs: [5e5, 5e5, 5e5, 5e5, 5e5, 5e5] }],
      anchor: [{ cpuMsPerFrame: 1.5, encodeNs: [1e6] }],
      gstreamer: { runs: [], notMeasured: 'GStreamer element jpegenc missing' },
      python: { runs: [], notMeasured: 'python3-libcamera missing' },
      gstJpeg: new Set(),
    };
  }
  const figures = figuresFrom({ data, baseline: [40 << 20], ticks: [0.25] }, {});
  const byId = new Map(figures.map((f) => [f.id, f]));
  for (const id of ['cpu_jpeg1080_gstreamer', 'cpu_rgb1080_python', 'rss_jpeg1080', 'rss_jpeg1080_own', 'latency_rgb480_p99']) {
    assert.match(line(byId.get(id)), /: not measured \((GStreamer|python3)/, id);
  }
  const own = byId.get('cpu_jpeg1080');
  assert.equal(own.ratio, 2 / 1.5);
  assert.equal(own.met, false);
  assert.equal(byId.get('latency_jpeg1080_p50').value.median, 2);
  assert.equal(byId.get('js_thread_rgb1080').ratio, 2);
  assert.match(lead(figures), /JPEG 1920x1080 2 ms \(GStreamer `libcamerasrc ! jpegenc` not measured, one TurboJPEG encode 1.5 ms\)/);
  // Named threads each get their place, Node's and V8's unnamed ones one sum; no GStreamer, no memory line.
  const where = whereItGoes(figures);
  assert.match(where, /- JPEG 1920x1080: lcam-jpeg 1.2 ms \(3 page faults\), javascript 0.5 ms, unnamed threads 0.3 ms\n/);
  assert.doesNotMatch(where, /resident memory/);
});

test('a rate in turns counts the frames of the turns inside the program\'s own frames, past the settling', () => {
  const ms = 1e6;
  const every = (fromMs, toMs, stepMs) => {
    const times = [];
    for (let t = fromMs; t <= toMs; t += stepMs) times.push(t * ms);
    return times;
  };
  const turn = (fromMs, toMs) => ({ from: fromMs * ms, to: toMs * ms });
  const cases = [
    // Turns before the first frame (a warm-up) and past the last one are not the program's.
    { name: 'steady', times: every(1000, 2000, 2), turns: [turn(500, 750), turn(1000, 1250), turn(1400, 1650), turn(1900, 2150)],
      fps: 500, counted: 2 },
    // A turn inside in which the program made no frame is measured, as zero.
    { name: 'stalled', times: [...every(1000, 1300, 2), ...every(1700, 2000, 2)], turns: [turn(1020, 1270), turn(1400, 1650)],
      fps: 250, counted: 2 },
    // Frames crowding the start of a turn (queued while the program was stopped) are settling.
    { name: 'burst', times: [...every(1000, 1100, 2), ...every(1400.5, 1410, 0.5), ...every(1420, 1650, 2), 2000 * ms],
      turns: [turn(1400, 1650)], fps: 500, counted: 1 },
  ];
  for (const c of cases) {
    const r = rateInTurns(c.times, c.turns);
    assert.equal(r.turns, c.counted, c.name);
    assert.ok(Math.abs(r.fps - c.fps) / c.fps < 0.02, `${c.name}: ${r.fps} frames/s`);
  }
});
