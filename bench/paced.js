'use strict';
// The board's figures: at a paced 30 fps, as a camera on a board delivers, the CPU time each
// delivered frame costs (the whole process, and the JavaScript thread's share), the resident
// memory and the capture-to-handler latency, for JPEG and RGB at 1920x1080 and 640x480. The
// module, its peers (GStreamer, libcamera's Python bindings) and the anchors (one TurboJPEG
// encode paced the same way, the engine alone) take turns round by round on the same simulated
// camera and scenario, so that the load of a shared machine weighs on all of them alike.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { summary, quantile } = require('./lib/stats');
const { fmt } = require('./lib/report');
const peers = require('./lib/peers');

const { attempt, newRecord } = peers;
const { QUALITY, FULL_HD, VGA, moduleProbe, anchor, engineLatency, figure } = require('./lib/probes');

const FPS = 30;
// `latencyOnly`: the module, the paced encode and the engine alone, for the latency rows only.
const SCENARIOS = [
  { key: 'jpeg1080', type: 'jpeg', ...FULL_HD },
  { key: 'jpeg720', type: 'jpeg', width: 1280, height: 720, latencyOnly: true },
  { key: 'jpeg480', type: 'jpeg', ...VGA },
  { key: 'rgb1080', type: 'rgb', ...FULL_HD },
  { key: 'rgb480', type: 'rgb', ...VGA },
];

const size = ({ width, height }) => `${width}x${height}`;
const median = (values) => summary(values).median;
const mib = (bytes) => bytes / 1048576;
const ms = (ns) => ns.map((n) => n / 1e6);

async function measureRounds(plan) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-bench-paced-'));
  const data = {};
  const baseline = [];
  const ticks = [];
  try {
    for (let round = 0; round < plan.pacedRounds; round++) {
      baseline.push((await moduleProbe({ mode: 'baseline' })).rss);
      ticks.push((await moduleProbe({ mode: 'tick', fps: FPS, warmup: plan.pacedWarmup, frames: plan.pacedFrames }))
        .jsThreadCpuMsPerFrame);
      for (const sc of SCENARIOS) {
        const d = (data[sc.key] ??= {
          module: [], engine: [], anchor: [], gstreamer: newRecord(), python: newRecord(), gstJpeg: new Set(),
        });
        const stream = { type: sc.type, width: sc.width, height: sc.height };
        const window = { fps: FPS, warmup: plan.pacedWarmup, frames: plan.pacedFrames };
        d.module.push(await moduleProbe({ mode: 'paced', stream, ...window }, ['--expose-gc']));
        const dump = path.join(dir, `${sc.key}.jpg`);
        if (!sc.latencyOnly) await attempt(d.gstreamer, async () => {
          const g = await peers.gstreamer({ ...stream, ...window, quality: QUALITY, dump: sc.type === 'jpeg' ? dump : '' });
          if (sc.type === 'jpeg' && fs.existsSync(dump)) {
            d.gstJpeg.add(crypto.createHash('sha256').update(fs.readFileSync(dump)).digest('hex'));
          }
          return g;
        });
        if (sc.type === 'rgb') await attempt(d.python, () => peers.python({ ...stream, ...window }));
        else d.anchor.push(await anchor('jpeg', stream, { reps: 1, frames: plan.pacedAnchorFrames, paceMs: 33 }));
        d.engine.push(await engineLatency(stream, { fps: FPS, frames: plan.pacedEngineFrames }));
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return { data, baseline, ticks };
}

// The figure of a peer that could not run here: a row that says so, with the reason.
function notMeasured(id, title, reason) {
  return { id, title, notMeasured: reason };
}

function cpuFigures(sc, d, ticks) {
  const kind = sc.type === 'jpeg' ? 'JPEG' : 'RGB';
  const title = `CPU per ${kind} frame at 30 fps, ${size(sc)}`;
  const cpu = summary(d.module.map((m) => m.cpuMsPerFrame));
  const jsCpu = summary(d.module.map((m) => m.jsThreadCpuMsPerFrame));
  const moduleDetails = {
    processCpuMsPerFrame: cpu, userMsPerFrame: summary(d.module.map((m) => m.userMsPerFrame)),
    jsThreadCpuMsPerFrame: jsCpu, jsThreadShare: jsCpu.median / cpu.median,
    jsThreadBusy: median(d.module.map((m) => m.jsThreadBusy)),
    faultsPerFrame: median(d.module.map((m) => m.faultsPerFrame)),
    fps: summary(d.module.map((m) => m.fps)),
    // The last round's threads, the busiest first: where the process's CPU time goes.
    threadsMsPerFrame: d.module[d.module.length - 1].threads,
  };
  const figures = [];
  const peerFigure = (id, peer, name, target, extra = {}) => {
    if (peer.notMeasured) return notMeasured(id, `${title}, module against ${name}`, peer.notMeasured);
    const peerCpu = peer.runs.map((r) => r.cpuMsPerFrame);
    return figure(id, `${title}, module against ${name}`, 'ms', cpu, {
      anchor: { name: extra.anchorName ?? name, unit: 'ms', value: summary(peerCpu) },
      ratio: cpu.median / median(peerCpu), target,
      details: {
        peerFps: summary(peer.runs.map((r) => r.fps)), ...extra.details,
        // Round by round, on a busy machine the steadier view of the ratio.
        pairedRatio: summary(peer.runs.map((r, i) => d.module[i].cpuMsPerFrame / r.cpuMsPerFrame)),
      },
    });
  };
  if (sc.type === 'jpeg') {
    const anchorCpu = d.anchor.map((a) => a.cpuMsPerFrame);
    figures.push(figure(`cpu_${sc.key}`, title, 'ms', cpu, {
      anchor: { name: 'one tjCompressFromYUVPlanes of that frame, paced at 30 fps', unit: 'ms', value: summary(anchorCpu) },
      ratio: cpu.median / median(anchorCpu), target: { op: '≤', value: 1.1 },
      details: { ...moduleDetails, beyondEncodeMs: cpu.median - median(anchorCpu) },
    }));
    // Same quality, same DCT, same Huffman tables: the same image, byte for byte.
    const moduleBytes = d.module[0].bytes;
    const gstBytes = d.gstreamer.runs[0]?.bytes?.[0];
    const identical = d.gstJpeg.size === 1 && d.gstJpeg.has(d.module[0].sha256);
    const same = gstBytes === moduleBytes
      ? `same JPEG size, ${moduleBytes} bytes${identical ? ', byte-identical' : ''}`
      : `JPEG of ${gstBytes} bytes against the module's ${moduleBytes}: not the same encode`;
    figures.push(peerFigure(`cpu_${sc.key}_gstreamer`, d.gstreamer, 'GStreamer libcamerasrc ! jpegenc',
      { op: '≤', value: 0.9 }, {
        anchorName: `GStreamer libcamerasrc ! jpegenc (${same})`,
        details: { moduleJpegBytes: moduleBytes, gstreamerJpegBytes: gstBytes, byteIdentical: identical },
      }));
  } else {
    figures.push(peerFigure(`cpu_${sc.key}_python`, d.python, 'a Python loop over libcamera\'s bindings',
      { op: '≤', value: 1 }, {
        anchorName: 'a Python loop over libcamera\'s bindings, one copy per frame', details: moduleDetails,
      }));
    figures.push(peerFigure(`cpu_${sc.key}_gstreamer`, d.gstreamer, 'GStreamer libcamerasrc ! appsink', null,
      { anchorName: 'GStreamer libcamerasrc ! appsink, one copy per frame' }));
  }
  // The JavaScript thread against Node's own floor for one event per wake-up: a timer tick that
  // builds the same event without any camera.
  figures.push(figure(`js_thread_${sc.key}`, `of which on the JavaScript thread, ${kind} ${size(sc)} at 30 fps`, 'ms',
    jsCpu, {
      anchor: { name: 'a Node timer tick at 30 fps building the same event, no camera', unit: 'ms', value: summary(ticks) },
      ratio: jsCpu.median / median(ticks),
      details: {
        processCpuMsPerFrame: cpu, jsThreadShare: jsCpu.median / cpu.median,
        jsThreadBusy: moduleDetails.jsThreadBusy, threadsMsPerFrame: moduleDetails.threadsMsPerFrame,
        faultsPerFrame: moduleDetails.faultsPerFrame,
      },
    }));
  return figures;
}

// Resident memory at 1080p30 against Node's own plus one and a half times GStreamer's: as a
// whole, and outside the camera's buffers. The simulated camera draws its buffers in the process
// that captures, so they count there; a board's driver holds them instead, and the module asks
// for more of them than GStreamer does (a raw stream beside the processed one, six buffers each).
function memoryFigures(d, baseline) {
  const ids = ['rss_jpeg1080', 'rss_jpeg1080_own'];
  const title = 'resident memory at 30 fps, JPEG 1920x1080, default queue';
  const titles = [title, `${title}, outside the camera's buffers`];
  if (d.gstreamer.notMeasured) return ids.map((id, i) => notMeasured(id, titles[i], d.gstreamer.notMeasured));
  const node = median(baseline.map(mib));
  const details = {
    nodeBaselineMiB: summary(baseline.map(mib)),
    gstreamerMiB: summary(d.gstreamer.runs.map((r) => mib(r.rss))),
    modulePeakMiB: summary(d.module.map((m) => mib(m.peakRss))),
    gstreamerPeakMiB: summary(d.gstreamer.runs.map((r) => mib(r.peakRss))),
    moduleCameraBuffersMiB: summary(d.module.map((m) => mib(m.cameraBuffers))),
    gstreamerCameraBuffersMiB: summary(d.gstreamer.runs.map((r) => mib(r.cameraBuffers))),
    moduleAnonMiB: summary(d.module.map((m) => mib(m.rssAnon))),
    // After a collection: the delivered frames that only wait for V8 to collect their Buffers
    // are given back; the rest is what capture itself keeps.
    moduleAfterGcMiB: summary(d.module.filter((m) => m.rssAfterGc).map((m) => mib(m.rssAfterGc))),
    moduleFileMiB: summary(d.module.map((m) => mib(m.rssFile))),
    heapUsedMiB: summary(d.module.map((m) => mib(m.heapUsed))),
    externalMiB: summary(d.module.map((m) => mib(m.external))),
  };
  const one = (id, title, own) => {
    const rss = d.module.map((m) => mib(m.rss - (own ? m.cameraBuffers : 0)));
    const gst = median(d.gstreamer.runs.map((r) => mib(r.rss - (own ? r.cameraBuffers : 0))));
    const bound = node + 1.5 * gst;
    return figure(id, title, 'MiB', summary(rss), {
      anchor: {
        name: `Node with the addon loaded (${node.toFixed(0)} MiB) + 1.5 x GStreamer's (${gst.toFixed(0)} MiB)`,
        unit: 'MiB', value: { median: bound },
      },
      ratio: median(rss) / bound, target: { op: '≤', value: 1 }, details,
    });
  };
  return [one(ids[0], titles[0], false), one(ids[1], titles[1], true)];
}

const distribution = (values) => ({ ...summary(values), p99: quantile(values, 0.99) });

function latencyFigures(sc, d, latency) {
  const kind = sc.type === 'jpeg' ? 'JPEG' : 'RGB';
  const moduleMs = d.module.flatMap((m) => ms(m.latencyNs));
  const engineMs = d.engine.flatMap((e) => ms(e.latencyNs.slice(5)));
  const m = distribution(moduleMs);
  latency[sc.key] = moduleMs.map((v) => +v.toFixed(3));
  latency[`${sc.key}Engine`] = engineMs.map((v) => +v.toFixed(3));
  const details = {
    distribution: m, engineOnly: distribution(engineMs),
    javascriptHandOffMs: m.median - median(engineMs),
    gcPauses: d.module.map((x) => x.gc), negative: d.module.reduce((a, x) => a + x.negative, 0),
    zeroTimestamps: d.module.reduce((a, x) => a + x.zero, 0),
  };
  const title = (q) => `${kind} ${size(sc)} @30fps capture-to-handler ${q}`;
  if (sc.type === 'jpeg') {
    const encode = summary(d.anchor.flatMap((a) => ms(a.encodeNs)));
    const anchorValue = { name: 'one tjCompressFromYUVPlanes of that frame, paced at 30 fps', unit: 'ms', value: encode };
    return [['p50', m.median, 1.1], ['p99', m.p99, 1.4]].map(([q, value, target]) =>
      figure(`latency_${sc.key}_${q}`, title(q), 'ms', { median: value, n: m.n }, {
        anchor: anchorValue, ratio: value / encode.median, target: { op: '≤', value: target }, details,
      }));
  }
  // RGB: against what the Python loop's frames take from the sensor to the end of their copy.
  return [['p50', m.median, 0.5], ['p99', m.p99, 0.99]].map(([q, value, at]) => {
    const id = `latency_${sc.key}_${q}`;
    if (d.python.notMeasured) return notMeasured(id, title(q), d.python.notMeasured);
    const python = d.python.runs.flatMap((r) => ms(r.latencyNs));
    const peer = quantile(python, at);
    return figure(id, title(q), 'ms', { median: value, n: m.n }, {
      anchor: { name: `a Python loop over libcamera's bindings, sensor to copied frame, ${q}`, unit: 'ms',
        value: { median: peer, n: python.length } },
      ratio: value / peer, target: { op: '≤', value: 1 }, details,
    });
  });
}

// Every figure of the rounds' measurements; the latency distributions go into `latency` too, for
// the plot.
function figuresFrom({ data, baseline, ticks }, latency) {
  const figures = [];
  for (const sc of SCENARIOS) if (!sc.latencyOnly) figures.push(...cpuFigures(sc, data[sc.key], ticks));
  figures.push(...memoryFigures(data.jpeg1080, baseline));
  for (const sc of SCENARIOS) figures.push(...latencyFigures(sc, data[sc.key], latency));
  return figures;
}

// The sentence bench/README.md opens its figures with: CPU per frame, module beside its peers.
function lead(figures) {
  const byId = new Map(figures.map((f) => [f.id, f]));
  const value = (id, key = 'value') => {
    const f = byId.get(id);
    const v = key === 'processCpu' ? f?.details?.processCpuMsPerFrame : f?.[key];
    return f && !f.notMeasured && v ? `${fmt(v.value?.median ?? v.median)} ms` : 'not measured';
  };
  const parts = [
    `JPEG 1920x1080 ${value('cpu_jpeg1080')} (GStreamer \`libcamerasrc ! jpegenc\` ` +
      `${value('cpu_jpeg1080_gstreamer', 'anchor')}, one TurboJPEG encode ${value('cpu_jpeg1080', 'anchor')})`,
    `JPEG 640x480 ${value('cpu_jpeg480')} (GStreamer ${value('cpu_jpeg480_gstreamer', 'anchor')}, ` +
      `TurboJPEG ${value('cpu_jpeg480', 'anchor')})`,
    `RGB 1920x1080 ${value('js_thread_rgb1080', 'processCpu')} (a Python loop over libcamera's bindings ` +
      `${value('cpu_rgb1080_python', 'anchor')}, GStreamer \`appsink\` ${value('cpu_rgb1080_gstreamer', 'anchor')})`,
  ];
  const js = ['jpeg1080', 'jpeg480', 'rgb1080'].map((k) => value(`js_thread_${k}`).replace(' ms', '')).join(', ');
  return '**CPU time per delivered frame at a paced 30 fps**, what a board\'s four cores run out of ' +
    `(the whole process, user + system, over the window): ${parts.join('; ')}. ` +
    `Of it on the JavaScript thread: ${js} ms (Node's own floor, a timer tick building the same event: ` +
    `${value('js_thread_jpeg1080', 'anchor')}).`;
}

// Threads without a name of their own (Node's and V8's helpers) are summed as one row.
function threadRows(threads) {
  const rows = [];
  const other = { name: 'unnamed threads', ms: 0, faults: 0, wait: 0 };
  for (const t of threads) {
    const name = t.thread.replace(/ \d+$/, '');
    const row = { name, ms: t.msPerFrame, faults: t.faultsPerFrame, wait: t.runQueueWaitMsPerFrame ?? 0 };
    if (t.thread === 'javascript' || name !== 'node') {
      rows.push(row);
    } else {
      for (const key of ['ms', 'faults', 'wait']) other[key] += row[key];
    }
  }
  if (other.ms) rows.push(other);
  return rows.map((r) => {
    const notes = [r.faults >= 1 ? `${fmt(r.faults)} page faults` : '', r.wait >= 0.05 ? `${fmt(r.wait)} ms waiting for a CPU` : '']
      .filter(Boolean);
    return `${r.name} ${fmt(r.ms)} ms${notes.length ? ` (${notes.join(', ')})` : ''}`;
  }).join(', ');
}

// The lines bench/README.md gives after the table: where the module's CPU time per frame goes,
// thread by thread, and what its resident memory at 1080p30 is made of.
function whereItGoes(figures) {
  const lines = ['Where the module\'s CPU time per frame goes at 30 fps, thread by thread (last round):', ''];
  for (const f of figures) {
    if (!f.id?.startsWith('js_thread_') || f.notMeasured || !f.details?.threadsMsPerFrame) continue;
    const what = f.title.replace(/^of which on the JavaScript thread, /, '').replace(/ at 30 fps$/, '');
    lines.push(`- ${what}: ${threadRows(f.details.threadsMsPerFrame)}`);
  }
  const rss = figures.find((f) => f.id === 'rss_jpeg1080' && !f.notMeasured);
  if (rss) {
    const d = rss.details;
    lines.push(`- resident memory at 1080p30 (JPEG): ${fmt(rss.value.median)} MiB, of which the camera's buffers ` +
      `${fmt(d.moduleCameraBuffersMiB.median)} MiB (GStreamer's: ${fmt(d.gstreamerCameraBuffersMiB.median)} MiB), ` +
      `anonymous ${fmt(d.moduleAnonMiB.median)} MiB, files ${fmt(d.moduleFileMiB.median)} MiB; ` +
      `${fmt(d.moduleAfterGcMiB.median)} MiB once V8 has collected the Buffers no one holds; ` +
      `Node with the addon loaded ${fmt(d.nodeBaselineMiB.median)} MiB`);
  }
  return lines.length > 2 ? lines.join('\n') : '';
}

// Registers the paced benchmark; its figures lead the table.
function register(bench, { plan, results }) {
  bench('paced 30 fps', async () => figuresFrom(await measureRounds(plan), results.latency));
}

module.exports = { register, lead, whereItGoes, figuresFrom, SCENARIOS };
