#!/usr/bin/env node
'use strict';
// `npm run bench [-- --quick]`: every benchmark through the real addon and the simulated camera
// in its static-content mode, each figure side by side with its anchor in this same run. Prints
// one line per figure (figure, anchor, ratio, target) and writes bench/results.json; the full run
// also draws bench/latency.png, bench/throughput.png and bench/threads.png and updates the
// block in bench/README.md.
// --quick (CI smoke) finishes in under a minute and writes build/bench/results-quick.json;
// --only=WORD[,WORD] runs the benchmarks whose names hold a word and prints their details
// instead of writing results.
// Exit status: 1 only when a benchmark could not run; a missed target is reported, not failed,
// and a figure that could not be measured is printed as "not measured" with its reason.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const { summary, quantile } = require('./lib/stats');
const { root, buildDir, runJson } = require('./lib/sim');
const ffmpeg = require('./lib/ffmpeg');
const callgrind = require('./lib/callgrind');
const report = require('./lib/report');

const { values: options } = parseArgs({
  options: { quick: { type: 'boolean', default: false }, only: { type: 'string', default: '' } },
  strict: true,
  allowPositionals: false,
});
const quick = options.quick;
// --only=jpeg,rgb runs the benchmarks whose names contain one of the words (the clock check
// always runs), for working on one figure; such a run writes no results file.
const only = options.only.split(',').filter(Boolean);
const anchorBin = path.join(buildDir, 'bench', 'lentora_bench_anchors');
const probe = path.join(__dirname, 'probe.js');

// Repetitions: enough windows for a median and a spread; the quick mode keeps a few of each.
const plan = quick
  ? {
    rounds: 2, windows: 2, jpegFrames: 40, jpegWarmup: 20, rgbFrames: 60, tinyFrames: 2000,
    latencyFrames: 45, latencyRounds: 1, pacedFrames: 20, clockFrames: 30,
    rssCheckpoints: [200, 2000], callgrindFrames: { short: 4, long: 16 }, callgrindRepeats: 3,
  }
  : {
    rounds: 5, windows: 3, jpegFrames: 150, jpegWarmup: 500, rgbFrames: 200, tinyFrames: 20000,
    latencyFrames: 600, latencyRounds: 3, pacedFrames: 90, clockFrames: 300,
    rssCheckpoints: [1000, 20000], callgrindFrames: { short: 6, long: 36 }, callgrindRepeats: 5,
  };
const FULL_HD = { width: 1920, height: 1080 };
const QUALITY = 85;

function moduleProbe(params, nodeArgs = []) {
  const addon = path.join(buildDir, 'lentora.js.node');
  return runJson(process.execPath, [...nodeArgs, probe, JSON.stringify({ addon, quality: QUALITY, ...params })]);
}

function anchor(mode, { width, height }, { reps, frames, quality = QUALITY, threads = 1, paceMs = 0 }) {
  return runJson(anchorBin, [mode, '--width', String(width), '--height', String(height),
    '--quality', String(quality), '--reps', String(reps), '--frames', String(frames),
    '--threads', String(threads), '--pace-ms', String(paceMs)]);
}

// `value` is a summary (median and spread) or, for a quantile or a single count, { median }.
function figure(id, title, unit, value, extra = {}) {
  const f = { id, title, unit, value, anchor: null, ratio: NaN, target: null, ...extra };
  f.met = report.isMet(f.ratio, f.target);
  return f;
}

function withAnchor(name, unit, values) {
  return { name, unit, value: summary(values) };
}

// Module and anchor alternate round by round, so that drift of the machine hits both alike.
async function throughputPair(stream, frames, anchorMode, { threads = 1, warmup = 45 } = {}) {
  const moduleFps = [];
  const anchorFps = [];
  const moduleBytes = new Set();
  const pairedRatios = [];
  const moduleFaults = [];
  const anchorFaults = [];
  const cpuMsPerFrame = [];
  const jsThreadBusy = [];
  const jsThreadCpu = [];
  let anchorBytes = 0;
  let gaps = 0;
  for (let r = 0; r < plan.rounds; r++) {
    const m = await moduleProbe({ mode: 'throughput', stream, warmup, frames, windows: plan.windows, threads });
    moduleFps.push(...m.fps);
    m.bytes.forEach((b) => moduleBytes.add(b));
    moduleFaults.push(m.faultsPerFrame);
    cpuMsPerFrame.push(m.cpuMsPerFrame);
    jsThreadBusy.push(m.jsThreadBusy);
    jsThreadCpu.push(m.jsThreadCpuMsPerFrame);
    gaps += m.gaps;
    const a = await anchor(anchorMode, stream, { reps: plan.windows, frames, threads });
    anchorFps.push(...a.fps);
    anchorFaults.push(a.faultsPerFrame);
    anchorBytes = a.jpegBytes ?? a.bytes;
    pairedRatios.push(summary(m.fps).median / summary(a.fps).median);
  }
  return {
    moduleFps, anchorFps, moduleBytes: [...moduleBytes], anchorBytes, gaps,
    // Round by round, on a busy machine the steadier view of the ratio.
    pairedRatio: summary(pairedRatios),
    faultsPerFrame: { module: summary(moduleFaults).median, anchor: summary(anchorFaults).median },
    cpuMsPerFrame: summary(cpuMsPerFrame).median, jsThreadBusy: summary(jsThreadBusy).median,
    jsThreadCpuMsPerFrame: summary(jsThreadCpu).median,
  };
}

const results = {
  date: new Date().toISOString(),
  quick,
  machine: {
    cpu: os.cpus()[0]?.model.trim() ?? 'unknown',
    cores: os.cpus().length,
    node: process.versions.node,
    kernel: os.release(),
    // Other work on the machine moves every figure; the load is recorded beside them.
    loadAverageAtStart: os.loadavg()[0],
  },
  clock: null,
  figures: [],
  sweep: [],
  threads: [],
  latency: {},
};

const benchmarks = [];
const bench = (title, fn) => benchmarks.push({ title, fn });

bench('clock', async () => {
  // Sensor timestamps are CLOCK_MONOTONIC; process.hrtime.bigint() is libuv's monotonic clock.
  // The anchor reads CLOCK_MONOTONIC in another process: it must fall between two hrtime
  // readings taken around it, and the sensor timestamp must precede its completion.
  const before = process.hrtime.bigint();
  const c = await runJson(anchorBin, ['clock', '--width', '640', '--height', '480',
    '--frames', String(plan.clockFrames)]);
  const after = process.hrtime.bigint();
  const now = BigInt(c.monotonicNow);
  const age = BigInt(c.completionMonotonic) - BigInt(c.sensorTimestamp);
  results.clock = {
    hrtimeIsMonotonic: before <= now && now <= after,
    sensorToCompletionNs: Number(age),
    sensorTimestampIsMonotonic: age >= 0n && age < 1000000000n,
    // How late the simulated sensor's own timer completes a frame at 30 fps: part of every
    // latency figure, and no part of the module.
    completionDelayMs: (() => {
      const ms = c.completionDelayNs.slice(1).map((n) => n / 1e6);
      return { ...summary(ms), p99: quantile(ms, 0.99) };
    })(),
  };
  console.log(`clock: hrtime.bigint() and CLOCK_MONOTONIC agree: ${results.clock.hrtimeIsMonotonic}; ` +
    `sensor timestamp ${Number(age) / 1e3} us before its completion: ${results.clock.sensorTimestampIsMonotonic}`);
  if (!results.clock.hrtimeIsMonotonic || !results.clock.sensorTimestampIsMonotonic) {
    throw new Error('clocks disagree: latency figures would be meaningless');
  }
  return [];
});

// The encoder's thread counts measured: each against as many TurboJPEG threads encoding side by
// side, the limit of this machine for that many threads.
const ENCODER_THREADS = [1, 2, 4];
let jpegBest = null; // the thread count with the most frames/s, for the ffmpeg comparison
let jpegBytes = 0;
bench('jpeg throughput', async () => {
  const figures = [];
  for (const threads of ENCODER_THREADS) {
    // A longer warm-up than the other streams' (a second or two of frames): the pool of JPEG
    // images fills up with the first collections of the Buffers, and until then every image
    // lands in fresh pages.
    const warmup = plan.jpegWarmup * threads;
    const p = await throughputPair({ type: 'jpeg', ...FULL_HD }, plan.jpegFrames, 'jpeg',
      { threads, warmup });
    const moduleFps = summary(p.moduleFps);
    const anchorFps = summary(p.anchorFps);
    jpegBytes = p.anchorBytes;
    if (!jpegBest || moduleFps.median > summary(jpegBest.fps).median) jpegBest = { threads, fps: p.moduleFps };
    results.threads.push({ threads, moduleFps: moduleFps.median, anchorFps: anchorFps.median });
    const one = threads === 1;
    const title = `JPEG 1920x1080 q85 frames/s to a JS handler${one ? '' : `, ${threads} encoder threads`}`;
    const anchorName = one ? 'tjCompressFromYUVPlanes, one thread'
      : `${threads} threads of tjCompressFromYUVPlanes side by side`;
    // Equal JPEG sizes show that both encoded the same frame with the same settings.
    // Where the time goes beyond the encode: at full speed the default queue is always full, so
    // each YUV copy waits 33 frames (about 100 MiB of copies at 1080p) and has left the caches
    // by the time it is encoded. A queue of 2 shows what that costs.
    const shortQueue = await moduleProbe({
      mode: 'throughput', stream: { type: 'jpeg', ...FULL_HD }, warmup,
      frames: plan.jpegFrames, windows: plan.windows, threads, queueSize: 2,
    });
    figures.push(figure(one ? 'jpeg_fps' : `jpeg_fps_${threads}_threads`, title, 'fps', moduleFps, {
      anchor: withAnchor(anchorName, 'fps', p.anchorFps),
      ratio: moduleFps.median / anchorFps.median, target: { op: '≥', value: one ? 0.95 : 0.85 },
      details: {
        threads, moduleJpegBytes: p.moduleBytes, anchorJpegBytes: p.anchorBytes,
        sequenceGaps: p.gaps, pairedRatio: p.pairedRatio, faultsPerFrame: p.faultsPerFrame,
        processCpuMsPerFrame: p.cpuMsPerFrame, jsThreadBusy: p.jsThreadBusy,
        jsThreadCpuMsPerFrame: p.jsThreadCpuMsPerFrame,
        // The JavaScript thread's CPU time per frame against the time per frame at this rate:
        // near 1, that thread is what limits the rate.
        jsThreadShareOfFrameTime: p.jsThreadCpuMsPerFrame * moduleFps.median / 1000,
        queueOf2Fps: summary(shortQueue.fps), queueOf2Ratio: summary(shortQueue.fps).median / anchorFps.median,
      },
    }));
  }
  return figures;
});

bench('ffmpeg', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-bench-'));
  const file = path.join(dir, 'frame.yuv');
  try {
    await runJson(anchorBin, ['dump', '--width', '1920', '--height', '1080', '--out', file]);
    const frame = fs.readFileSync(file);
    const base = { ...FULL_HD };
    const q = await ffmpeg.matchQscale(frame, base, jpegBytes || 200000);
    const windows = { warmup: 10, frames: plan.jpegFrames, windows: plan.windows };
    const fps = [];
    const singleFps = [];
    let args = '';
    for (let r = 0; r < plan.rounds; r++) {
      const m = await ffmpeg.measure(frame, { ...base, qscale: q.qscale }, windows);
      fps.push(...m.fps);
      args = m.args;
      const s = await ffmpeg.measure(frame, { ...base, qscale: q.qscale, threads: 1 }, windows);
      singleFps.push(...s.fps);
    }
    const moduleFps = jpegBest?.fps ?? [];
    const ratio = summary(moduleFps).median / summary(fps).median;
    const title = `JPEG 1920x1080 frames/s, module (${jpegBest?.threads ?? '?'} encoder threads) against ffmpeg`;
    return [figure('jpeg_vs_ffmpeg', title, 'fps', summary(moduleFps), {
      anchor: withAnchor(`ffmpeg MJPEG through pipes (-q:v ${q.qscale})`, 'fps', fps),
      ratio, target: { op: '≥', value: 2 },
      details: {
        moduleThreads: jpegBest?.threads, ffmpegArgs: args, qscaleBytes: q.bytes, moduleJpegBytes: jpegBytes,
        ffmpegMsPerFrame: 1000 / summary(fps).median,
        ffmpegSingleThread: summary(singleFps),
      },
    })];
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

bench('rgb throughput', async () => {
  const p = await throughputPair({ type: 'rgb', ...FULL_HD }, plan.rgbFrames, 'copy');
  const fresh = await anchor('copy-fresh', FULL_HD, { reps: plan.windows, frames: plan.rgbFrames });
  const ratio = summary(p.moduleFps).median / summary(p.anchorFps).median;
  return [figure('rgb_fps', 'RGB 1920x1080 frames/s to a JS handler', 'fps', summary(p.moduleFps), {
    anchor: withAnchor('memcpy into 8 reused buffers', 'fps', p.anchorFps),
    ratio, target: { op: '≥', value: 0.6 },
    details: {
      bytes: p.anchorBytes, sequenceGaps: p.gaps, pairedRatio: p.pairedRatio,
      faultsPerFrame: p.faultsPerFrame,
      copyIntoFreshPagesFps: summary(fresh.fps), freshPagesFaultsPerFrame: fresh.faultsPerFrame,
    },
  })];
});

// Module and engine alone alternate in rounds on the same stream, so that the machine's mood
// weighs on both alike: their difference is the binding's hand-off to JavaScript.
async function latencyPair(stream) {
  const moduleNs = [];
  const engineNs = [];
  let faults = 0;
  let negative = 0;
  let zero = 0;
  const gc = { count: 0, maxMs: 0, totalMs: 0 };
  const frames = Math.ceil(plan.latencyFrames / plan.latencyRounds);
  for (let r = 0; r < plan.latencyRounds; r++) {
    const m = await moduleProbe({ mode: 'latency', stream, fps: 30, warmup: 10, frames });
    moduleNs.push(...m.latencyNs);
    faults += m.faultsPerFrame / plan.latencyRounds;
    negative += m.negative;
    zero += m.zero;
    gc.count += m.gc.count;
    gc.totalMs += m.gc.totalMs;
    gc.maxMs = Math.max(gc.maxMs, m.gc.maxMs);
    const e = await runJson(path.join(buildDir, 'bench', 'lentora_bench_engine'), [
      '--type', stream.type, '--width', String(stream.width), '--height', String(stream.height),
      '--fps', '30', '--frames', String(frames + 10)]);
    engineNs.push(...e.latencyNs.slice(10));
  }
  const dist = (ns) => {
    const ms = ns.map((n) => n / 1e6);
    return { ms, summary: { ...summary(ms), p99: quantile(ms, 0.99) } };
  };
  return { module: dist(moduleNs), engine: dist(engineNs), faultsPerFrame: faults, gc, negative, zero };
}

bench('jpeg latency', async () => {
  const stream = { type: 'jpeg', width: 1280, height: 720 };
  // One encode of the frame after the idle interval of a 30 fps stream, as each frame of the
  // stream is encoded: colder than in a tight loop (caches, clock), measured before and after.
  const pacedAnchor = () => anchor('jpeg', stream, { reps: 1, frames: plan.pacedFrames, paceMs: 33 });
  const before = await pacedAnchor();
  const l = await latencyPair(stream);
  const after = await pacedAnchor();
  const tight = await anchor('jpeg', stream, { reps: 3, frames: 60 });
  // For scale, per-frame work on one thread paced at 30 fps: the encode started cold, plus a
  // YUV copy into a fresh job and the JPEG copied out into a fresh vector (what the engine did
  // before its pools).
  const paced = await runJson(anchorBin, ['jpeg-copies', '--width', '1280', '--height', '720',
    '--reps', '1', '--frames', String(plan.pacedFrames), '--pace-ms', '33']);
  const pacedMs = paced.encodeNs.map((n) => n / 1e6);
  const encodeMs = [...before.encodeNs, ...after.encodeNs].map((n) => n / 1e6);
  const encode = summary(encodeMs);
  const distribution = l.module.summary;
  results.latency.jpeg720 = l.module.ms.map((v) => +v.toFixed(3));
  results.latency.jpeg720Engine = l.engine.ms.map((v) => +v.toFixed(3));
  const anchorValue = { name: 'one tjCompressFromYUVPlanes of that frame, paced at 30 fps', unit: 'ms', value: encode };
  const tightMs = tight.encodeNs.map((n) => n / 1e6);
  const completion = results.clock?.completionDelayMs?.median ?? NaN;
  const details = {
    distribution, engineOnly: l.engine.summary, tightLoopEncode: summary(tightMs),
    // Where the median goes beyond the paced encode: the simulated sensor's own delay before
    // it completes a request, the engine's copy and hand-off to its worker (engine alone less
    // sensor and encode), and the hand-off to the JavaScript thread (module less engine).
    beyondEncodeMs: {
      simulatedSensorDelay: completion,
      engineCopyAndHandOff: l.engine.summary.median - encode.median - completion,
      javascriptHandOff: distribution.median - l.engine.summary.median,
    },
    pacedEncodeWithCopies: { ...summary(pacedMs), p99: quantile(pacedMs, 0.99) },
    faultsPerFrame: l.faultsPerFrame, gcPauses: l.gc, negative: l.negative, zeroTimestamps: l.zero,
  };
  return [
    figure('jpeg_latency_p50', 'JPEG 1280x720 @30fps capture-to-handler p50', 'ms',
      { median: distribution.median, n: distribution.n }, {
        anchor: anchorValue, ratio: distribution.median / encode.median,
        target: { op: '≤', value: 1.15 }, details,
      }),
    figure('jpeg_latency_p99', 'JPEG 1280x720 @30fps capture-to-handler p99', 'ms',
      { median: distribution.p99, n: distribution.n }, {
        anchor: anchorValue, ratio: distribution.p99 / encode.median,
        target: { op: '≤', value: 1.5 }, details,
      }),
  ];
});

bench('rgb latency', async () => {
  const stream = { type: 'rgb', width: 640, height: 480 };
  const l = await latencyPair(stream);
  const distribution = l.module.summary;
  const intervalMs = 1000 / 30;
  results.latency.rgb480 = l.module.ms.map((v) => +v.toFixed(3));
  results.latency.rgb480Engine = l.engine.ms.map((v) => +v.toFixed(3));
  return [figure('rgb_latency_p99', 'RGB 640x480 @30fps capture-to-handler p99', 'ms',
    { median: distribution.p99, n: distribution.n }, {
      anchor: { name: 'frame interval', unit: 'ms', value: { median: intervalMs } },
      ratio: distribution.p99 / intervalMs, target: { op: '≤', value: 0.1 },
      details: {
        distribution, engineOnly: l.engine.summary, faultsPerFrame: l.faultsPerFrame,
        gcPauses: l.gc, simulatedSensorDelay: results.clock?.completionDelayMs,
        negative: l.negative, zeroTimestamps: l.zero,
      },
    })];
});

bench('events', async () => {
  const stream = { type: 'rgb', width: 64, height: 48 };
  // Without and with per-frame metadata, round by round, so that drift hits both alike.
  const fps = [];
  const metadataFps = [];
  const pairedRatios = [];
  for (let r = 0; r < plan.rounds; r++) {
    const probe = (metadata) => moduleProbe({
      mode: 'throughput', stream, warmup: 200, frames: plan.tinyFrames, windows: plan.windows, metadata,
    });
    const plain = await probe(false);
    const withMetadata = await probe(true);
    fps.push(...plain.fps);
    metadataFps.push(...withMetadata.fps);
    pairedRatios.push(summary(withMetadata.fps).median / summary(plain.fps).median);
  }
  // For scale: a token handed between two threads and back, the wake-ups any hand-off pays.
  const w = await runJson(anchorBin, ['wakeup', '--reps', String(plan.rounds * 2), '--frames', '2000']);
  const roundTrip = summary(w.roundTripsPerSecond);
  return [
    figure('tiny_events', 'events/s, RGB 64x48 at full speed', 'events/s', summary(fps), {
      details: { usPerEvent: 1e6 / summary(fps).median, threadWakeupRoundTripUs: 1e6 / roundTrip.median },
    }),
    figure('tiny_events_metadata', 'events/s with metadata: true, RGB 64x48 at full speed', 'events/s',
      summary(metadataFps), {
        anchor: withAnchor('the same events without metadata', 'events/s', fps),
        ratio: summary(metadataFps).median / summary(fps).median,
        details: { usPerEvent: 1e6 / summary(metadataFps).median, pairedRatio: summary(pairedRatios) },
      }),
  ];
});

bench('memory', async () => {
  const streams = [{ type: 'jpeg', width: 640, height: 480 }, { type: 'rgb', width: 640, height: 480 }];
  // Paced so that the encoder keeps up: at full speed its queue of 33 YUV copies is full or not
  // depending on the moment, which would move the resident size by more than any leak.
  const m = await moduleProbe({
    mode: 'rss', streams, countStream: 'rgb', checkpoints: plan.rssCheckpoints, fps: 500,
  }, ['--expose-gc']);
  const [first, last] = [m.samples[0], m.samples[m.samples.length - 1]];
  const ratio = last.rss / first.rss;
  const mib = (b) => b / 1048576;
  const title = `resident memory after ${last.frames} frames and a GC (JPEG+RGB 640x480)`;
  return [figure('rss_growth', title, 'MiB', { median: mib(last.rss) }, {
    anchor: { name: `after ${first.frames} frames`, unit: 'MiB', value: { median: mib(first.rss) } },
    ratio, target: { op: '≤', value: 1.05 },
    details: { samples: m.samples },
  })];
});

bench('callgrind', async () => {
  const c = await callgrind.run({
    ...FULL_HD, quality: QUALITY, frames: plan.callgrindFrames, repeats: plan.callgrindRepeats,
  });
  const ratio = c.ownPerFrame.median / c.encodePerFrame.median;
  const title = 'engine instructions per JPEG frame outside TurboJPEG (1920x1080)';
  return [figure('engine_instructions', title, 'Ir', c.ownPerFrame, {
    anchor: { name: 'tjCompressFromYUVPlanes', unit: 'Ir', value: c.encodePerFrame },
    ratio, target: { op: '≤', value: 0.03 },
    details: {
      // Largest minus smallest over the repeats, against the median.
      spreadPercent: 100 * (c.ownPerFrame.max - c.ownPerFrame.min) / c.ownPerFrame.median,
      workerPerFrame: c.workerPerFrame, completionPerFrame: c.completionPerFrame,
      runs: c.runs, hot: c.hot,
    },
  })];
});

if (!quick) {
  bench('sweep', async () => {
    // Throughput against frame size, for the plot; 1920x1080 comes from the figures above.
    for (const [width, height] of [[320, 240], [640, 480], [1280, 720]]) {
      for (const [type, mode] of [['jpeg', 'jpeg'], ['rgb', 'copy']]) {
        const stream = { type, width, height };
        const m = await moduleProbe({ mode: 'throughput', stream, warmup: 45, frames: 200, windows: 3 });
        const a = await anchor(mode, stream, { reps: 3, frames: 200 });
        results.sweep.push({
          type, width, height, moduleFps: summary(m.fps).median, anchorFps: summary(a.fps).median,
        });
      }
    }
    for (const f of results.figures) {
      if (f.id === 'jpeg_fps' || f.id === 'rgb_fps') {
        results.sweep.push({ type: f.id === 'jpeg_fps' ? 'jpeg' : 'rgb', ...FULL_HD,
          moduleFps: f.value.median, anchorFps: f.anchor.value.median });
      }
    }
    return [];
  });
}

function missingBuild() {
  const needed = [path.join(buildDir, 'lentora.js.node'), anchorBin,
    path.join(buildDir, 'bench', 'lentora_bench_engine')];
  const missing = needed.filter((f) => !fs.existsSync(f));
  const sim = path.join(buildDir, 'sim');
  if (!fs.existsSync(sim) || !fs.readdirSync(sim).some((f) => f.startsWith('libcamera.so'))) missing.push(sim);
  return missing;
}

// The benchmarks run what `npm install` builds; a checkout that has not been built yet is built
// here the same way.
function ensureBuild() {
  if (missingBuild().length === 0) return;
  console.log('bench: building the addon, the simulated camera and the anchors first');
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')], {
    cwd: root, stdio: ['ignore', 'ignore', 'inherit'],
  });
  const missing = missingBuild();
  if (r.status !== 0 || missing.length) {
    console.error(`bench: not built: ${missing.join(', ') || 'build failed'}`);
    process.exit(1);
  }
}

function plot(file) {
  for (const python of ['python3', '/usr/bin/python3']) {
    const probeResult = spawnSync(python, ['-c', 'import matplotlib'], { stdio: 'ignore' });
    if (probeResult.status !== 0) continue;
    const r = spawnSync(python, [path.join(__dirname, 'plot.py'), file, __dirname], { stdio: 'inherit' });
    return r.status === 0;
  }
  console.error('bench: no python3 with matplotlib; plots not drawn (scripts/setup installs it)');
  return false;
}

async function main() {
  ensureBuild();
  const started = Date.now();
  console.log(`lentora.js benchmarks (${quick ? 'quick' : 'full'}), ${results.machine.cpu}, ${results.machine.cores} cores`);
  let failed = 0;
  const selected = benchmarks.filter((b) => !only.length || b.title === 'clock' ||
    only.some((word) => b.title.includes(word)));
  results.benchmarkSeconds = {};
  for (const b of selected) {
    const begin = Date.now();
    const outcome = await report.runBenchmark(b);
    for (const f of outcome.figures) {
      results.figures.push(f);
      console.log(report.line(f));
      if (only.length && f.details) console.log(`  ${JSON.stringify(f.details)}`);
    }
    if (outcome.failed) {
      failed++;
      console.error(outcome.reason);
    }
    results.benchmarkSeconds[b.title] = (Date.now() - begin) / 1000;
  }
  results.seconds = (Date.now() - started) / 1000;
  results.machine.loadAverageAtEnd = os.loadavg()[0];
  if (only.length) process.exit(failed ? 1 : 0);
  const out = quick ? path.join(buildDir, 'bench', 'results-quick.json') : path.join(__dirname, 'results.json');
  report.writeJson(out, results);
  console.log(`wrote ${path.relative(root, out)} in ${results.seconds.toFixed(1)} s ` +
    `(load average ${results.machine.loadAverageAtStart.toFixed(1)} at start, ` +
    `${results.machine.loadAverageAtEnd.toFixed(1)} at end)`);
  if (!quick) {
    plot(out);
    if (!failed) report.writeReadme(path.join(root, 'bench', 'README.md'), results);
  }
  process.exit(failed ? 1 : 0);
}

main();
