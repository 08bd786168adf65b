'use strict';
// Instruction counts of the engine's JPEG hot path under callgrind: the engine driver runs the
// real engine through the simulated camera; collection is on only inside the engine's two
// per-frame entry points (request completion and the encoder's worker loop).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDir, runJson } = require('./sim');

const ENTRY_POINTS = ['lcam::*requestComplete*', 'lcam::*workerLoop*'];
// Callees whose cost is not the engine's own: TurboJPEG, libcamera (here the simulated stack)
// and the driver's frame callback, which stands for the binding.
const FOREIGN_OBJECT = /libturbojpeg|libcamera(-base)?\.so/;
const FOREIGN_FUNCTION = /^countEncodedFrame/;
const ENCODE = /^tjCompressFromYUVPlanes/;
const REQUEUE = /^libcamera::Camera::queueRequest/;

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

// Splits one thread's collected instructions into the encode, the foreign callees and the
// engine's own remainder, with the number of frames the thread handled.
function account(profile) {
  let foreign = 0;
  let encode = 0;
  let encodes = 0;
  let requeues = 0;
  for (const arc of profile.arcs) {
    const fromForeign = FOREIGN_OBJECT.test(arc.ob) || FOREIGN_FUNCTION.test(arc.fn);
    if (fromForeign) continue;
    if (ENCODE.test(arc.cfn)) {
      encode += arc.cost;
      encodes += arc.calls;
    }
    if (REQUEUE.test(arc.cfn)) requeues += arc.calls;
    if (FOREIGN_OBJECT.test(arc.cob) || FOREIGN_FUNCTION.test(arc.cfn)) foreign += arc.cost;
  }
  const own = profile.total - foreign;
  // Where the engine's own instructions go: exclusive cost outside the foreign objects (an
  // approximation: a C library call made from inside TurboJPEG would land here too).
  const hot = [...profile.exclusive]
    .filter(([key]) => !FOREIGN_OBJECT.test(key.split('\t')[0]))
    .map(([key, cost]) => ({ fn: key.split('\t')[1], object: path.basename(key.split('\t')[0]), cost }))
    .sort((a, b) => b.cost - a.cost)
    .slice(0, 8);
  return { total: profile.total, foreign, own, encode, encodes, requeues, hot };
}

async function run({ width, height, quality, frames }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-callgrind-'));
  const out = path.join(dir, 'callgrind.out');
  try {
    const engine = await runJson('valgrind', [
      '--tool=callgrind', '--separate-threads=yes', '--collect-atstart=no',
      ...ENTRY_POINTS.map((p) => `--toggle-collect=${p}`),
      '--compress-strings=no', '--compress-pos=no', `--callgrind-out-file=${out}`,
      path.join(buildDir, 'bench', 'lentora_bench_engine'),
      '--width', String(width), '--height', String(height), '--quality', String(quality),
      '--frames', String(frames),
    ], { timeoutMs: 280000 });

    let ownPerFrame = 0;
    let encodeTotal = 0;
    let encodeCalls = 0;
    const threads = [];
    for (const file of fs.readdirSync(dir).filter((f) => f.startsWith('callgrind.out'))) {
      const t = account(parse(fs.readFileSync(path.join(dir, file), 'utf8')));
      if (t.total === 0) continue;
      // The worker is normalised by its encodes, the completion thread by the requests it
      // handed back to the camera (one JPEG frame each).
      const perFrame = t.encodes ? t.own / t.encodes : t.requeues ? t.own / t.requeues : NaN;
      ownPerFrame += perFrame;
      encodeTotal += t.encode;
      encodeCalls += t.encodes;
      threads.push({ ...t, perFrame, role: t.encodes ? 'worker' : 'completion' });
    }
    if (!encodeCalls || threads.length < 2 || !Number.isFinite(ownPerFrame)) {
      throw new Error('callgrind: the engine entry points were not found in the profile');
    }
    return {
      frames: engine.frames,
      ownPerFrame,
      encodePerFrame: encodeTotal / encodeCalls,
      threads,
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { run, parse, account };
