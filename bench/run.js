#!/usr/bin/env node
'use strict';
// `npm run bench [-- --quick]`: every benchmark through the real addon and the simulated camera
// in its static-content mode, each figure side by side with its anchor in this same run. Prints
// one line per figure (figure, anchor, ratio, target) and writes bench/results.json; the full run
// also draws bench/latency.png, bench/throughput.png and bench/threads.png and updates the
// block in bench/README.md.
// --quick (CI smoke) runs each benchmark once on a few frames (two minutes on a loaded machine)
// and writes build/bench/results-quick.json;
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
const paced = require('./paced');
const peers = require('./lib/peers');
const {
  QUALITY, FULL_HD, FULL_SPEED_FPS, anchorBin, engineBin, moduleProbe, anchor, figure, withAnchor,
} = require('./lib/probes');

const { values: options } = parseArgs({
  options: { quick: { type: 'boolean', default: false }, only: { type: 'string', default: '' } },
  strict: true,
  allowPositionals: false,
});
const quick = options.quick;
// --only=jpeg,rgb runs the benchmarks whose names contain one of the words (the clock check
// always runs), for working on one figure; such a run writes no results file.
const only = options.only.split(',').filter(Boolean);

// Repetitions: enough windows for a median and a spread; the quick mode keeps a few of each.
const plan = quick
  ? {
    rounds: 2, windows: 2, jpegFrames: 40, jpegWarmup: 20, rgbFrames: 60, rgbWarmup: 20, tinyFrames: 2000,
    pacedRounds: 1, pacedWarmup: 5, pacedFrames: 15, pacedAnchorFrames: 10, pacedEngineFrames: 10,
    anchorWindowMs: 300, clockFrames: 30,
    rssCheckpoints: [200, 2000], callgrindFrames: { short: 4, long: 16 }, callgrindRepeats: 3,
  }
  : {
    rounds: 5, windows: 3, jpegFrames: 150, jpegWarmup: 500, rgbFrames: 200, tinyFrames: 20000,
    // RGB 1920x1080 at full speed: the copy pool grows to the frames V8's collections leave in
    // flight over the first few hundred frames (each new copy faults in 6 MiB); the memcpy anchor
    // copies into destinations it touched beforehand, so the module's window starts once its pool
    // has grown too.
    rgbWarmup: 400,
    // Paced warm-up: 3 s, for the module's pools to grow to the frames in flight between two
    // collections (about 70 RGB 640x480 frames); before that every copy lands in fresh pages.
    pacedRounds: 5, pacedWarmup: 90, pacedFrames: 150, pacedAnchorFrames: 90, pacedEngineFrames: 60,
    anchorWindowMs: 1000, clockFrames: 300,
    rssCheckpoints: [1000, 20000], callgrindFrames: { short: 6, long: 36 }, callgrindRepeats: 5,
  };

// Module and anchor alternate round by round, so that drift of the machine hits both alike.
// Peers given as { name: (stream, window) => measurement } run in the same rounds.
async function throughputPair(stream, frames, anchorMode, { threads = 1, warmup = 45, peerRuns = {} } = {}) {
  const peerRecords = Object.fromEntries(Object.keys(peerRuns).map((name) => [name, peers.newRecord()]));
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
    for (const [name, run] of Object.entries(peerRuns)) {
      await peers.attempt(peerRecords[name], () => run(stream, { fps: FULL_SPEED_FPS, warmup, frames }));
    }
    const a = await anchor(anchorMode, stream, { reps: plan.windows, frames, threads, windowMs: plan.anchorWindowMs });
    anchorFps.push(...a.fps);
    anchorFaults.push(a.faultsPerFrame);
    anchorBytes = a.jpegBytes ?? a.bytes;
    pairedRatios.push(summary(m.fps).median / summary(a.fps).median);
  }
  return {
    moduleFps, anchorFps, moduleBytes: [...moduleBytes], anchorBytes, gaps, peers: peerRecords,
    // Round by round, on a busy machine the steadier view of the ratio.
    pairedRatio: summary(pairedRatios),
    faultsPerFrame: { module: summary(moduleFaults).median, anchor: summary(anchorFaults).median },
    cpuMsPerFrame: summary(cpuMsPerFrame).median, jsThreadBusy: summary(jsThreadBusy).median,
    jsThreadCpuMsPerFrame: summary(jsThreadCpu).median,
  };
}

// The module's frames/s at full speed against a peer's in the same rounds: reported, no target.
function peerFpsFigure(id, title, moduleFps, record, anchorName) {
  if (record.notMeasured) return { id, title, notMeasured: record.notMeasured };
  const fps = record.runs.map((r) => r.fps);
  return figure(id, title, 'fps', summary(moduleFps), {
    anchor: withAnchor(anchorName, 'fps', fps), ratio: summary(moduleFps).median / summary(fps).median,
    details: {
      peerCpuMsPerFrame: summary(record.runs.map((r) => r.cpuMsPerFrame)),
      // Runs the peer needed (GStreamer's crashed ones are tried again).
      peerTries: record.runs.map((r) => r.tries ?? 1),
    },
  });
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

paced.register(bench, { plan, results });
require('./h264').register(bench, { plan, results });
require('./h264_v4l2_input').register(bench, { plan, results });

// The encoder's thread counts measured: each against as many TurboJPEG threads encoding side by
// side, the limit of this machine for that many threads.
const ENCODER_THREADS = [1, 2, 4];
const jpegFps = new Map(); // frames/s by encoder thread count, for the ffmpeg comparison
let jpegBytes = 0;
bench('jpeg throughput', async () => {
  const figures = [];
  for (const threads of ENCODER_THREADS) {
    // A longer warm-up than the other streams' (a second or two of frames): the pool of JPEG
    // images fills up with the first collections of the Buffers, and until then every image
    // lands in fresh pages.
    const warmup = plan.jpegWarmup * threads;
    // GStreamer's jpegenc encodes on one thread: the peer of the module's one encoder thread.
    const peerRuns = threads === 1
      ? { gstreamer: (stream, window) => peers.gstreamer({ ...stream, ...window, quality: QUALITY }) } : {};
    const p = await throughputPair({ type: 'jpeg', ...FULL_HD }, plan.jpegFrames, 'jpeg',
      { threads, warmup, peerRuns });
    const moduleFps = summary(p.moduleFps);
    const anchorFps = summary(p.anchorFps);
    jpegBytes = p.anchorBytes;
    jpegFps.set(threads, p.moduleFps);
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
      ratio: moduleFps.median / anchorFps.median, target: { op: '≥', value: one ? 0.97 : 0.85 },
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
    if (p.peers.gstreamer) {
      figures.push(peerFpsFigure('jpeg_fps_gstreamer', 'JPEG 1920x1080 frames/s, module (one encoder thread) against GStreamer',
        p.moduleFps, p.peers.gstreamer, 'GStreamer libcamerasrc ! jpegenc'));
    }
  }
  return figures;
});

// ffmpeg as a Node program would spawn it, at one thread and at as many as the module's most
// threads, each against the module with the same thread count; the standard Huffman tables the
// module's encoder writes, and the qscale whose JPEG size comes closest to the module's.
bench('ffmpeg', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-bench-'));
  const file = path.join(dir, 'frame.yuv');
  try {
    await runJson(anchorBin, ['dump', '--width', '1920', '--height', '1080', '--out', file]);
    const frame = fs.readFileSync(file);
    const base = { ...FULL_HD };
    const q = await ffmpeg.matchQscale(frame, base, jpegBytes || 200000);
    const windows = { warmup: 10, frames: plan.jpegFrames, windows: plan.windows };
    const figures = [];
    for (const threads of [1, Math.max(...ENCODER_THREADS)]) {
      const fps = [];
      const aloneFps = [];
      let args = '';
      let bytes = [];
      for (let r = 0; r < plan.rounds; r++) {
        const m = await ffmpeg.measure(frame, { ...base, qscale: q.qscale, threads }, windows);
        fps.push(...m.fps);
        ({ args, bytes } = m);
        aloneFps.push(await ffmpeg.alone(file, { ...base, qscale: q.qscale, threads }, plan.jpegFrames * 2));
      }
      const moduleFps = jpegFps.get(threads) ?? [];
      const ratio = summary(moduleFps).median / summary(fps).median;
      const plural = threads === 1 ? 'thread' : 'threads';
      figures.push(figure(`jpeg_vs_ffmpeg_${threads}_threads`,
        `JPEG 1920x1080 frames/s, module against ffmpeg, ${threads} ${plural} each`, 'fps', summary(moduleFps), {
          anchor: withAnchor(`ffmpeg MJPEG through pipes (-q:v ${q.qscale}, -huffman default, -threads ${threads})`,
            'fps', fps),
          ratio, target: { op: '≥', value: 2 },
          details: {
            ffmpegArgs: args, qscaleBytes: q.bytes, ffmpegJpegBytes: bytes, moduleJpegBytes: jpegBytes,
            ffmpegMsPerFrame: 1000 / summary(fps).median,
            // ffmpeg reading a file and writing nothing: what its encoder does without the pipes
            // a Node program feeds it through (which bound the figure above where this is higher).
            ffmpegAloneFps: summary(aloneFps),
          },
        }));
    }
    return figures;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

bench('rgb throughput', async () => {
  const p = await throughputPair({ type: 'rgb', ...FULL_HD }, plan.rgbFrames, 'copy', {
    warmup: plan.rgbWarmup,
    peerRuns: { python: (stream, window) => peers.python({ ...stream, ...window }),
      gstreamer: (stream, window) => peers.gstreamer({ ...stream, ...window, quality: QUALITY }) },
  });
  const fresh = await anchor('copy-fresh', FULL_HD, { reps: plan.windows, frames: plan.rgbFrames });
  const ratio = summary(p.moduleFps).median / summary(p.anchorFps).median;
  return [figure('rgb_fps', 'RGB 1920x1080 frames/s to a JS handler', 'fps', summary(p.moduleFps), {
    anchor: withAnchor('memcpy into 8 reused buffers', 'fps', p.anchorFps),
    ratio, target: { op: '≥', value: 0.8 },
    details: {
      bytes: p.anchorBytes, sequenceGaps: p.gaps, pairedRatio: p.pairedRatio,
      faultsPerFrame: p.faultsPerFrame,
      copyIntoFreshPagesFps: summary(fresh.fps), freshPagesFaultsPerFrame: fresh.faultsPerFrame,
    },
  }),
  peerFpsFigure('rgb_fps_python', 'RGB 1920x1080 frames/s, module against a Python loop', p.moduleFps, p.peers.python,
    'a Python loop over libcamera\'s bindings, one copy per frame'),
  peerFpsFigure('rgb_fps_gstreamer', 'RGB 1920x1080 frames/s, module against GStreamer', p.moduleFps, p.peers.gstreamer,
    'GStreamer libcamerasrc ! appsink, one copy per frame')];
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

bench('on-demand stills', async () => {
  // A 640x480 JPEG preview alone, beside a 2304x1296 JPEG stream that is on demand (idle, and
  // with a still every second), and beside the same stream encoded with every frame: what a
  // full-size still costs a live view. Round by round, so that drift hits all alike.
  const preview = { type: 'jpeg', width: 640, height: 480 };
  const full = { type: 'jpeg', width: 2304, height: 1296 };
  const cases = {
    alone: { streams: [preview] },
    idle: { streams: [preview, { ...full, onDemand: true }] },
    stillPerSecond: { streams: [preview, { ...full, onDemand: true }], stillEvery: 30 },
    everyFrame: { streams: [preview, full] },
  };
  const cpu = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  const details = {};
  for (let r = 0; r < plan.rounds; r++) {
    for (const [name, c] of Object.entries(cases)) {
      const m = await moduleProbe({ mode: 'stills', fps: 30, warmup: 30, frames: plan.pacedFrames * 2, ...c });
      cpu[name].push(m.cpuMsPerFrame);
      details[name] = { taken: m.taken, stillBytes: m.stillBytes };
    }
  }
  const alone = summary(cpu.alone);
  const against = (name, id, title, target) => figure(id, title, 'ms/frame', summary(cpu[name]), {
    anchor: withAnchor('the 640x480 JPEG stream alone', 'ms/frame', cpu.alone),
    ratio: summary(cpu[name]).median / alone.median, target, details: details[name],
  });
  return [
    against('idle', 'on_demand_idle', 'CPU per frame, 640x480 JPEG beside an on-demand 2304x1296 JPEG stream', { op: '≤', value: 1.1 }),
    against('stillPerSecond', 'on_demand_still_per_second', 'CPU per frame, the same with a 2304x1296 still every second', null),
    against('everyFrame', 'on_demand_every_frame', 'CPU per frame, 640x480 JPEG beside a 2304x1296 JPEG stream encoded every frame', null),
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

bench('memory stalled', async () => {
  // A handler that holds the JavaScript thread for 4 s at 1920x1080 JPEG, 30 fps, the default
  // queue: the camera goes on, and what the module keeps meanwhile is bounded by its queues
  // (4 events waiting for JavaScript, 33 YUV copies waiting for the encoder).
  const runs = [];
  for (let r = 0; r < (quick ? 1 : 3); r++) {
    runs.push(await moduleProbe({ mode: 'stall', stream: { type: 'jpeg', ...FULL_HD }, fps: 30, warmup: 60,
      stallMs: quick ? 1500 : 4000 }));
  }
  const mib = (b) => b / 1048576;
  const peak = summary(runs.map((m) => mib(m.peak)));
  const atStall = summary(runs.map((m) => mib(m.atStall)));
  const title = 'resident memory while a handler stalls 4 s, JPEG 1920x1080 at 30 fps, default queue';
  return [figure('rss_stalled_handler', title, 'MiB', peak, {
    anchor: { name: 'when the stall begins', unit: 'MiB', value: atStall },
    ratio: peak.median / atStall.median,
    details: {
      afterStallMiB: summary(runs.map((m) => mib(m.afterStall))),
      cameraBuffersMiB: summary(runs.map((m) => mib(m.cameraBuffers))),
      // What the default queue of YUV copies holds when full.
      encoderQueueMiB: (33 * FULL_HD.width * FULL_HD.height * 1.5) / 1048576,
    },
  })];
});

bench('memory 4k', async () => {
  // What each encoder thread adds at 3840x2160: its output buffer grows with the images it
  // makes (TurboJPEG's own), where it used to be a zero-filled worst case of 3 bytes a pixel
  // (25 MB a thread). At full speed, so that every worker takes frames.
  const streams = [{ type: 'jpeg', width: 3840, height: 2160 }];
  const checkpoints = quick ? [20, 60] : [30, 150];
  const rss = {};
  for (const threads of [1, 4]) {
    const m = await moduleProbe({ mode: 'rss', streams, countStream: 'jpeg', checkpoints, fps: 1000, threads },
      ['--expose-gc']);
    rss[threads] = m.samples[m.samples.length - 1].rss / 1048576;
  }
  const title = 'resident memory at 3840x2160 JPEG with 4 encoder threads, after a GC';
  return [figure('rss_4k_threads', title, 'MiB', { median: rss[4] }, {
    anchor: { name: 'with 1 encoder thread', unit: 'MiB', value: { median: rss[1] } },
    ratio: rss[4] / rss[1],
    details: { worstCaseOutputBufferMiB: 3840 * 2160 * 3 / 1048576 },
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
  const needed = [path.join(buildDir, 'lentora.js.node'), anchorBin, engineBin];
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
    if (!failed) report.writeReadme(path.join(root, 'bench', 'README.md'), results,
      paced.lead(results.figures), paced.whereItGoes(results.figures));
  }
  process.exit(failed ? 1 : 0);
}

main();
