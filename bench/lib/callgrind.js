'use strict';
// Instruction counts of the engine's JPEG hot path under callgrind: the engine driver runs the
// real engine through the simulated camera, and the count is the inclusive cost of the engine's
// per-frame entry points (request completion on libcamera's thread, the camera's delivery
// thread, the encoder's worker loop), thread by thread, less what they spend in other libraries. (Callgrind's toggle-collect cannot be used
// for this: its on/off state is shared by all threads.)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDir, runJson } = require('./sim');
const { summary } = require('./stats');
const { NotMeasured } = require('./report');

const ENGINE_ENTRIES = {
  'request completion': /^lcam::CameraManager::Impl::requestComplete\(/,
  'delivery thread loop': /^lcam::DeliveryThread::run\(/,
  'encoder worker loop': /^lcam::JpegEncoder::workerLoop\(/,
};
const ENTRY = new RegExp(Object.values(ENGINE_ENTRIES).map((r) => r.source).join('|'));
// Callees whose cost is not the engine's own: TurboJPEG, libcamera (here the simulated stack)
// and the driver's frame callback, which stands for the binding.
const FOREIGN_OBJECT = /libturbojpeg|libcamera(-base)?\.so/;
const FOREIGN_FUNCTION = /^countFrame/;
const ENGINE_OBJECT = /lentora_bench_engine$/;
const ENCODE = /^tjCompressFromYUVPlanes/;
const REQUEUE = /^libcamera::Camera::queueRequest/;
// The zero fill of a vector the frame copy pool makes new: a one-off while the pool grows to the
// number of copies in flight, which the threads' timing decides (about 3 million instructions
// for a 1920x1080 frame, several frames' worth of the engine's own work). It is counted apart.
const POOL = /^lcam::ByteVectorPool::/;
const POOL_GROWTH = /_M_default_append/;
// One call per completed request the engine took in: the frame copied for the encoder.
const DELIVER = /^lcam::CameraManager::Impl::deliver\(/;

// Parses one callgrind output file written with --compress-strings=no --compress-pos=no (the
// compressed "(id) name" forms are understood too). Returns exclusive cost per function and
// every call arc with its inclusive cost.
function parse(text) {
  const names = { ob: new Map(), fn: new Map() };
  const resolve = (kind, value) => {
    const m = /^\((\d+)\)(?: (.*))?$/.exec(value);
    if (!m) return value;
    if (m[2] !== undefined) names[kind].set(m[1], m[2]);
    return names[kind].get(m[1]);
  };
  const exclusive = new Map();
  const arcs = [];
  let ob = '';
  let fn = '';
  let cob = null;
  let cfn = null;
  let pendingCalls = null;
  let total = 0;
  for (const line of text.split('\n')) {
    if (line.startsWith('ob=')) ob = resolve('ob', line.slice(3));
    else if (line.startsWith('fn=')) fn = resolve('fn', line.slice(3));
    else if (line.startsWith('cob=')) cob = resolve('ob', line.slice(4));
    else if (line.startsWith('cfn=')) cfn = resolve('fn', line.slice(4));
    else if (line.startsWith('calls=')) pendingCalls = Number(line.slice(6).split(' ')[0]);
    else if (/^[+-]?\d/.test(line)) {
      const cost = Number(line.trim().split(/\s+/)[1] || 0);
      if (pendingCalls !== null) {
        arcs.push({ ob, fn, cob: cob ?? ob, cfn, calls: pendingCalls, cost });
        pendingCalls = null;
        cob = null;
      } else {
        const key = `${ob}\t${fn}`;
        exclusive.set(key, (exclusive.get(key) || 0) + cost);
        total += cost;
      }
    }
  }
  return { exclusive, arcs, total };
}

// Splits one thread's instructions spent in the engine's entry points into the encode, the
// foreign callees and the engine's own remainder, with the number of frames the thread handled.
function account(profile) {
  let entry = 0;
  let foreign = 0;
  let encode = 0;
  let encodes = 0;
  let requeues = 0;
  let delivers = 0;
  let poolGrowth = 0;
  for (const arc of profile.arcs) {
    // Only calls made by the engine's own code (linked into the driver) cross the boundary;
    // what the C library or a foreign object calls in turn is inside that call's cost.
    if (ENTRY.test(arc.cfn) && !ENTRY.test(arc.fn)) entry += arc.cost;
    const fromEngine = ENGINE_OBJECT.test(arc.ob) && !FOREIGN_FUNCTION.test(arc.fn);
    if (!fromEngine) continue;
    if (ENCODE.test(arc.cfn)) {
      encode += arc.cost;
      encodes += arc.calls;
    }
    if (REQUEUE.test(arc.cfn)) requeues += arc.calls;
    if (DELIVER.test(arc.cfn)) delivers += arc.calls;
    if (POOL.test(arc.fn) && POOL_GROWTH.test(arc.cfn)) poolGrowth += arc.cost;
    if (FOREIGN_OBJECT.test(arc.cob) || FOREIGN_FUNCTION.test(arc.cfn)) foreign += arc.cost;
  }
  const own = entry - foreign - poolGrowth;
  // Where the engine's own instructions go: its code's exclusive cost, and its calls into the
  // C and C++ runtime (memcpy, malloc, locks) with their inclusive cost.
  const hot = [];
  for (const [key, cost] of profile.exclusive) {
    const [ob, fn] = key.split('\t');
    if (ENGINE_OBJECT.test(ob) && !FOREIGN_FUNCTION.test(fn)) hot.push({ fn, cost });
  }
  for (const arc of profile.arcs) {
    if (ENGINE_OBJECT.test(arc.ob) && !FOREIGN_FUNCTION.test(arc.fn) && !ENGINE_OBJECT.test(arc.cob) &&
        !FOREIGN_OBJECT.test(arc.cob)) {
      hot.push({ fn: `${arc.fn} -> ${arc.cfn}`, cost: arc.cost });
    }
  }
  hot.sort((a, b) => b.cost - a.cost).splice(8);
  return { entry, foreign, own, encode, encodes, requeues, delivers, poolGrowth, hot };
}

// Two threads' accounts as one: their counts added, their hottest functions merged.
function combine(a, b) {
  const sum = { hot: [...a.hot, ...b.hot].sort((x, y) => y.cost - x.cost).slice(0, 8) };
  for (const key of Object.keys(a)) if (key !== 'hot') sum[key] = a[key] + b[key];
  return sum;
}

// Pace of the profiled runs: below what the encoder manages under callgrind (6 frames/s on an
// idle machine, 2 to 3 on a loaded one), so that its queue stays short as it does at full speed
// without valgrind. Unpaced, the simulated camera outruns the slowed encoder, and the engine's
// per-frame work would be measured in its "queue nearly full" state.
const PROFILE_FPS = 3;
// glibc moves its mmap threshold up after the first large free, so whether a frame's copy gets
// fresh pages or a heap chunk (and so the alignment memcpy works with, which moves its
// instruction count by a few percent) would depend on the threads' timing. A fixed threshold
// gives every copy fresh pages.
const FIXED_MMAP_THRESHOLD = [process.env.GLIBC_TUNABLES, 'glibc.malloc.mmap_threshold=131072']
  .filter(Boolean).join(':');

// One profiled run of the engine driver: the accounting of each thread that ran an entry point.
// The driver lets exactly `frames` frames through; --fair-sched=yes lets its main thread stop
// the engine promptly instead of waiting behind the camera's and encoder's threads.
async function profile({ width, height, quality, frames }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-callgrind-'));
  const out = path.join(dir, 'callgrind.out');
  try {
    const engine = await runJson('valgrind', [
      '--tool=callgrind', '--separate-threads=yes', '--fair-sched=yes',
      '--compress-strings=no', '--compress-pos=no', `--callgrind-out-file=${out}`,
      path.join(buildDir, 'bench', 'lentora_bench_engine'),
      '--width', String(width), '--height', String(height), '--quality', String(quality),
      '--frames', String(frames), '--fps', String(PROFILE_FPS),
    ], { timeoutMs: 280000, env: { GLIBC_TUNABLES: FIXED_MMAP_THRESHOLD } });
    const threads = {};
    for (const file of fs.readdirSync(dir).filter((f) => f.startsWith('callgrind.out'))) {
      const t = account(parse(fs.readFileSync(path.join(dir, file), 'utf8')));
      if (t.entry === 0) continue;
      // The threads that do not encode (libcamera's, which hands each request on, and the
      // delivery thread, which copies and requeues it) are counted together.
      const role = t.encodes ? 'worker' : 'completion';
      threads[role] = threads[role] ? combine(threads[role], t) : t;
    }
    if (!threads.worker || !threads.completion) {
      throw new Error('callgrind: the engine entry points were not found in the profile');
    }
    return { frames: engine.frames, threads };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Per-frame costs from two runs of fixed, different lengths: the difference leaves out what
// happens once (start, stop, the first growth of the output buffer) and keeps what every frame
// costs. The worker is normalised by its encodes, the completion thread by the requests it
// delivered (one JPEG frame copied each), both as the profiles count them. (Not by the
// requests it handed back: the last one it takes in while the engine stops is copied but not
// handed back, and would count as the cost of other frames.)
// A difference too small to rest on several frames is not a measurement (NotMeasured).
async function measure({ width, height, quality, frames }) {
  const short = await profile({ width, height, quality, frames: frames.short });
  const long = await profile({ width, height, quality, frames: frames.long });
  const w = (k) => long.threads.worker[k] - short.threads.worker[k];
  const c = (k) => long.threads.completion[k] - short.threads.completion[k];
  const enough = Math.max(2, Math.floor((frames.long - frames.short) / 2));
  if (w('encodes') < enough || c('delivers') < enough) {
    throw new NotMeasured(`callgrind: the long run encoded ${w('encodes')} and delivered ` +
      `${c('delivers')} frames more than the short one, fewer than ${enough}`);
  }
  const workerPerFrame = w('own') / w('encodes');
  const completionPerFrame = c('own') / c('delivers');
  return {
    counts: {
      driver: [short.frames, long.frames],
      encodes: [short.threads.worker.encodes, long.threads.worker.encodes],
      delivers: [short.threads.completion.delivers, long.threads.completion.delivers],
      requeues: [short.threads.completion.requeues, long.threads.completion.requeues],
      poolGrowth: [short.threads.completion.poolGrowth, long.threads.completion.poolGrowth],
    },
    ownPerFrame: workerPerFrame + completionPerFrame,
    encodePerFrame: w('encode') / w('encodes'),
    workerPerFrame,
    completionPerFrame,
    hot: { worker: long.threads.worker.hot, completion: long.threads.completion.hot },
  };
}

// `repeats` measurements, so that their spread is reported beside the figure.
async function run({ width, height, quality, frames, repeats }) {
  const runs = [];
  for (let r = 0; r < repeats; r++) runs.push(await measure({ width, height, quality, frames }));
  const of = (k) => runs.map((m) => m[k]);
  return {
    runs: runs.map(({ hot, ...m }) => m),
    ownPerFrame: summary(of('ownPerFrame')),
    encodePerFrame: summary(of('encodePerFrame')),
    workerPerFrame: summary(of('workerPerFrame')),
    completionPerFrame: summary(of('completionPerFrame')),
    hot: runs[runs.length - 1].hot,
  };
}

// The engine functions the count finds by name, each of which the engine driver must define: a
// rename in the engine would otherwise leave the figure silently empty or wrong
// (bench/harness.test.js checks them against the built driver).
const ENGINE_FUNCTIONS = {
  ...ENGINE_ENTRIES,
  'frame delivery': DELIVER,
  'frame copy pool': POOL,
};

module.exports = { run, parse, account, ENGINE_FUNCTIONS };
