'use strict';
// One measurement through the real addon, run by bench/run.js in a node process of its own under
// bin/lentora-sim. Takes a JSON object of parameters as its argument and prints one JSON object.
//   mode "throughput": frames/s over windows of consecutive frames at full speed (with
//                      frameTimes: true, also the time of every frame after the warm-up,
//                      process.hrtime's CLOCK_MONOTONIC ns, for bench/h264_turns.js)
//   mode "paced":      at a paced frame rate: CPU time per frame, latency (sensor timestamp to
//                      handler, same clock) and resident memory
//   mode "baseline":   resident memory of Node with the addon loaded
//   mode "tick":       JavaScript thread's CPU time per timer tick that builds a frame-like event
//   mode "rss":        resident memory after a GC at frame-count checkpoints, at a paced rate
//   mode "stills":     CPU time per request at a paced rate, with stills of an on-demand stream
//   mode "stall":      resident memory while the handler holds the JavaScript thread for a while

const params = JSON.parse(process.argv[2]);
// The addon of the build under measurement (the package's own, build/, by default), with the
// module's JavaScript half over it, as index.js gives it to applications.
const { Camera } = require('../lib/camera').install(require(params.addon));

const FULL_SPEED_FPS = 2000000; // frame duration 0: as fast as requests come back

const { performance } = require('node:perf_hooks');

const minorFaults = () => process.resourceUsage().minorPageFault;

// CPU time of the calling thread so far, in ns (Linux schedstat); NaN where it cannot be read.
function threadCpuNs() {
  try {
    return Number(require('node:fs').readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]);
  } catch {
    return NaN;
  }
}

// Garbage-collection pauses seen by the JavaScript thread while a probe runs.
function watchGc() {
  const { PerformanceObserver } = require('node:perf_hooks');
  const pauses = [];
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) pauses.push(entry.duration);
  });
  observer.observe({ entryTypes: ['gc'] });
  return () => {
    observer.disconnect();
    return { count: pauses.length, maxMs: Math.max(0, ...pauses), totalMs: pauses.reduce((a, b) => a + b, 0) };
  };
}

function finish(result, code = 0) {
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(code);
}

// A probe that sees no frames for this long has failed; it never waits without an end.
function watchdog(ms) {
  let last = Date.now();
  const timer = setInterval(() => {
    if (Date.now() - last > ms) finish({ error: `no frame for ${ms} ms` }, 1);
  }, 250);
  timer.unref();
  return () => (last = Date.now());
}

function openCamera(streams, fps) {
  const config = {
    streams,
    controls: { targetFps: fps, jpegQuality: params.quality ?? 85 },
    jpegEncoderThreads: params.threads ?? 1,
    jpegEncoderQueueSize: params.queueSize ?? 33,
  };
  // Left out unless asked for, so that the default figures measure the default configuration.
  if (params.metadata) config.metadata = true;
  return new Camera(config);
}

// The one handler receives error events too: one ends the probe with the engine's message.
function onFrame(camera, handler) {
  camera.on('frame', (event) => {
    if (event.type === 'error') finish({ error: event.error }, 1);
    else handler(event);
  });
}

function throughput() {
  const { stream, warmup, frames, windows } = params;
  const frameTimes = params.frameTimes ? [] : null;
  const camera = openCamera([stream], FULL_SPEED_FPS);
  const alive = watchdog(15000);
  const fps = [];
  const sizes = new Set();
  let count = 0;
  let lastSequence = -1;
  let gaps = 0;
  let windowStart = 0n;
  let faultsAtStart = 0;
  let cpuAtStart = null;
  let eluAtStart = null;
  let jsCpuAtStart = 0;
  const total = warmup + frames * windows;
  onFrame(camera, (event) => {
    alive();
    const { data, sequence } = event.frame;
    if (lastSequence >= 0 && sequence !== lastSequence + 1) gaps++;
    lastSequence = sequence;
    sizes.add(data.length);
    count++;
    if (count === warmup) {
      windowStart = process.hrtime.bigint();
      faultsAtStart = minorFaults();
      cpuAtStart = process.cpuUsage();
      jsCpuAtStart = threadCpuNs();
      eluAtStart = performance.eventLoopUtilization();
    }
    if (frameTimes && count > warmup) frameTimes.push(Number(process.hrtime.bigint()));
    if (count > warmup && (count - warmup) % frames === 0) {
      const now = process.hrtime.bigint();
      fps.push((frames * 1e9) / Number(now - windowStart));
      windowStart = now;
    }
    if (count === total) {
      const measured = frames * windows;
      const faultsPerFrame = (minorFaults() - faultsAtStart) / measured;
      // Where the time goes: the process's CPU time per frame (all threads), the JavaScript
      // thread's own, and how much of the time its event loop was not waiting for events.
      const cpu = process.cpuUsage(cpuAtStart);
      const cpuMsPerFrame = (cpu.user + cpu.system) / 1000 / measured;
      const jsThreadBusy = performance.eventLoopUtilization(eluAtStart).utilization;
      const jsThreadCpuMsPerFrame = (threadCpuNs() - jsCpuAtStart) / 1e6 / measured;
      setImmediate(() => {
        camera.stop();
        finish({
          mode: 'throughput', stream, threads: params.threads ?? 1, fps, gaps, faultsPerFrame,
          cpuMsPerFrame, jsThreadBusy, jsThreadCpuMsPerFrame, bytes: [...sizes].slice(0, 4),
          ...(frameTimes && { frameTimesNs: frameTimes }),
        });
      });
    }
  });
  if (!camera.start()) finish({ error: 'start failed' }, 1);
}

// A "Name:   N kB" line of /proc/self/status, in bytes.
function statusBytes(name) {
  const m = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) * 1024 : NaN;
}

// CPU time so far of every thread of the process, in ns by thread id (Linux schedstat), with
// the thread's name and its minor page faults.
function threadsCpuNs() {
  const fs = require('node:fs');
  const threads = new Map();
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const dir = `/proc/self/task/${tid}`;
      // schedstat: time on a CPU, time waiting on a run queue for one (ns), time slices.
      const [ns, waitNs] = fs.readFileSync(`${dir}/schedstat`, 'utf8').split(' ').map(Number);
      // stat: "tid (comm) state ..."; minflt is the tenth field, the seventh after the name.
      const stat = fs.readFileSync(`${dir}/stat`, 'utf8');
      const faults = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[7]);
      threads.set(tid, { ns, waitNs, faults, name: fs.readFileSync(`${dir}/comm`, 'utf8').trim() });
    } catch {
      // the thread ended meanwhile
    }
  }
  return threads;
}

// Where the process's CPU time went over a window: each thread's share per frame, the busiest
// first, the JavaScript thread named as such; with its page faults, and the time it was ready
// to run but waited for a CPU (on a loaded machine, what stretches the latencies).
function threadBreakdown(before, frames) {
  const rows = [];
  for (const [tid, { ns, waitNs, faults, name }] of threadsCpuNs()) {
    const was = before.get(tid) ?? { ns: 0, waitNs: 0, faults: 0 };
    const msPerFrame = (ns - was.ns) / 1e6 / frames;
    if (msPerFrame < 0.005) continue;
    rows.push({
      thread: tid === String(process.pid) ? 'javascript' : `${name} ${tid}`, msPerFrame: +msPerFrame.toFixed(4),
      faultsPerFrame: +((faults - was.faults) / frames).toFixed(2),
      runQueueWaitMsPerFrame: +((waitNs - was.waitNs) / 1e6 / frames).toFixed(4),
    });
  }
  return rows.sort((a, b) => b.msPerFrame - a.msPerFrame);
}

// Resident bytes of the camera's own buffers (the simulated camera's memfd frames, drawn in this
// process and mapped by the engine too), which a board's driver would hold instead.
function cameraBufferBytes() {
  let name = '';
  let total = 0;
  for (const line of require('node:fs').readFileSync('/proc/self/smaps', 'utf8').split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) name = line;
    else if (line.startsWith('Rss:') && name.includes('lentora-sim-frame')) total += Number(line.split(/\s+/)[1]) * 1024;
  }
  return total;
}

// At a paced frame rate, as a board runs: for each frame after the warm-up its latency (sensor
// timestamp to handler, same clock), and over the whole window the CPU time per frame of the
// process (every thread: engine, encoder, Node's own) and of the JavaScript thread, and the
// resident memory at its end, before any collection the probe would force.
function paced() {
  const { stream, fps: targetFps, warmup, frames } = params;
  const camera = openCamera([stream], targetFps);
  const alive = watchdog(15000);
  const latencyNs = [];
  let count = 0;
  let negative = 0;
  let zero = 0;
  let done = false;
  let start = null;
  let gcPauses = null;
  onFrame(camera, (event) => {
    const now = process.hrtime.bigint();
    alive();
    const { timestamp, data } = event.frame;
    count++;
    if (done) return;
    if (count <= warmup) {
      if (count === warmup) {
        start = {
          wall: process.hrtime.bigint(), cpu: process.cpuUsage(), jsCpu: threadCpuNs(),
          faults: minorFaults(), elu: performance.eventLoopUtilization(), threads: threadsCpuNs(),
        };
        gcPauses = watchGc();
      }
      return;
    }
    if (timestamp === 0n) zero++;
    const delta = now - timestamp;
    if (delta < 0n) negative++;
    latencyNs.push(Number(delta));
    if (latencyNs.length < frames) return;
    done = true;
    const seconds = Number(process.hrtime.bigint() - start.wall) / 1e9;
    const cpu = process.cpuUsage(start.cpu);
    const result = {
      mode: 'paced', stream, targetFps, frames, fps: frames / seconds,
      cpuMsPerFrame: (cpu.user + cpu.system) / 1000 / frames,
      userMsPerFrame: cpu.user / 1000 / frames,
      jsThreadCpuMsPerFrame: (threadCpuNs() - start.jsCpu) / 1e6 / frames,
      jsThreadBusy: performance.eventLoopUtilization(start.elu).utilization,
      faultsPerFrame: (minorFaults() - start.faults) / frames,
      threads: threadBreakdown(start.threads, frames),
      rss: statusBytes('VmRSS'), peakRss: statusBytes('VmHWM'), cameraBuffers: cameraBufferBytes(),
      rssAnon: statusBytes('RssAnon'), rssFile: statusBytes('RssFile'),
      heapUsed: process.memoryUsage().heapUsed, external: process.memoryUsage().external,
      gc: gcPauses(), latencyNs, negative, zero, bytes: data.length,
      sha256: require('node:crypto').createHash('sha256').update(data).digest('hex'),
    };
    // With --expose-gc, also the resident size once collected garbage (delivered frames whose
    // Buffers no one holds any more) has been given back: the rest is what capture keeps.
    const settled = typeof global.gc === 'function' ? settledRss() : Promise.resolve(null);
    settled.then((usage) => {
      if (usage) result.rssAfterGc = usage.rss;
      camera.stop();
      finish(result);
    });
  });
  if (!camera.start()) finish({ error: 'start failed' }, 1);
}

// Node's own floor for one event at a paced rate, without the camera: a timer wakes the loop
// `fps` times a second and each tick builds what a frame event holds (an event object, a Buffer
// over external bytes, a BigInt timestamp) and calls a handler. The JavaScript thread's CPU time
// per tick is what any delivery of one event per wake-up costs this Node.
function tick() {
  const { fps, warmup, frames } = params;
  const bytes = new Uint8Array(params.bytes ?? 65536);
  let count = 0;
  let start = null;
  let kept = 0;
  const handler = (event) => {
    kept += event.frame.data.length & 1;
  };
  const timer = setInterval(() => {
    count++;
    const data = Buffer.from(bytes.buffer, 0, bytes.length);
    handler({ type: 'frame', stream: 'jpeg', frame: { data, timestamp: process.hrtime.bigint(), sequence: count } });
    if (count === warmup) start = { jsCpu: threadCpuNs(), wall: process.hrtime.bigint() };
    if (count === warmup + frames) {
      clearInterval(timer);
      finish({
        mode: 'tick', fps, frames, kept, jsThreadCpuMsPerFrame: (threadCpuNs() - start.jsCpu) / 1e6 / frames,
        achievedFps: frames / (Number(process.hrtime.bigint() - start.wall) / 1e9),
      });
    }
  }, 1000 / fps);
}

// Node with the addon loaded and nothing else: the resident memory any Node program starts from.
function baseline() {
  setTimeout(() => finish({ mode: 'baseline', rss: statusBytes('VmRSS'), peakRss: statusBytes('VmHWM') }), 500);
}

// Resident size once collected garbage has been given back: each sample collects twice (the
// first collection queues the Buffers' finalizers, which run on a later turn of the loop and
// free the native frames), and the median of three samples 50 ms apart is kept, so that one
// sample taken while frames are in flight does not decide.
async function settledRss() {
  const pause = (ms) => new Promise((resolve) => (ms ? setTimeout(resolve, ms) : setImmediate(resolve)));
  const samples = [];
  for (let n = 0; n < 3; n++) {
    for (let i = 0; i < 2; i++) {
      global.gc();
      await pause(0);
    }
    const usage = process.memoryUsage();
    samples.push({ rss: usage.rss, heapUsed: usage.heapUsed, external: usage.external });
    await pause(50);
  }
  samples.sort((a, b) => a.rss - b.rss);
  return samples[1];
}

function rss() {
  if (typeof global.gc !== 'function') finish({ error: 'run with --expose-gc' }, 1);
  const { streams, checkpoints, countStream, fps } = params;
  const camera = openCamera(streams, fps);
  const alive = watchdog(15000);
  const samples = [];
  const pending = [...checkpoints];
  let count = 0;
  let measuring = false;
  onFrame(camera, (event) => {
    alive();
    if (event.stream !== countStream) return;
    count++;
    if (measuring || count < pending[0]) return;
    measuring = true;
    const at = count;
    settledRss().then((usage) => {
      samples.push({ frames: at, ...usage });
      pending.shift();
      measuring = false;
      if (pending.length === 0) {
        camera.stop();
        finish({ mode: 'rss', streams, samples });
      }
    });
  });
  if (!camera.start()) finish({ error: 'start failed' }, 1);
}

// CPU time per request of the camera, at a paced rate: the first stream is delivered to the
// handler, the others as configured (an on-demand one among them). With `stillEvery`,
// capture() takes a still of stream 1 every that many requests.
function stills() {
  const { streams, fps, warmup, frames, stillEvery } = params;
  const camera = openCamera(streams, fps);
  const alive = watchdog(15000);
  let requests = 0;
  let lastSequence = -1;
  let cpuAtStart = null;
  let taken = 0;
  const stillBytes = new Set();
  onFrame(camera, (event) => {
    alive();
    // Frames of one request share its sequence; a large JPEG may come after the next request's.
    if (event.frame.sequence <= lastSequence) return;
    lastSequence = event.frame.sequence;
    requests++;
    if (requests === warmup) cpuAtStart = process.cpuUsage();
    if (requests > warmup && stillEvery && (requests - warmup) % stillEvery === 0) {
      camera.capture({ stream: 1 }).then((still) => {
        taken++;
        stillBytes.add(still.frame.data.length);
      }, () => {});
    }
    if (requests === warmup + frames) {
      const cpu = process.cpuUsage(cpuAtStart);
      setImmediate(() => {
        camera.stop();
        finish({ mode: 'stills', streams, stillEvery, cpuMsPerFrame: (cpu.user + cpu.system) / 1000 / frames,
          taken, stillBytes: [...stillBytes].slice(0, 4) });
      });
    }
  });
  if (!camera.start()) finish({ error: 'start failed' }, 1);
}

// A handler that stops taking frames: after the warm-up it holds the JavaScript thread for
// `stallMs`, while the camera goes on. What the module then keeps is bounded by its queues (the
// events waiting for JavaScript, the encoder's queue of YUV copies): the resident size when the
// stall begins, its peak during the stall (the kernel's high-water mark, reset at the start)
// and the size once the stall is over.
function stall() {
  const { stream, fps, warmup, stallMs } = params;
  const camera = openCamera([stream], fps);
  const alive = watchdog(stallMs + 15000);
  const fs = require('node:fs');
  let count = 0;
  onFrame(camera, () => {
    alive();
    count++;
    if (count !== warmup) return;
    // Writing 5 to clear_refs resets VmHWM to the present resident size (Linux 4.0 and later).
    let peakReset = true;
    try {
      fs.writeFileSync('/proc/self/clear_refs', '5');
    } catch {
      peakReset = false;
    }
    const atStall = statusBytes('VmRSS');
    const cameraBuffers = cameraBufferBytes();
    const until = Date.now() + stallMs;
    while (Date.now() < until) {
      // The JavaScript thread is held, as by a handler that computes for seconds.
    }
    const peak = peakReset ? statusBytes('VmHWM') : NaN;
    const afterStall = statusBytes('VmRSS');
    setImmediate(() => {
      camera.stop();
      finish({ mode: 'stall', stream, fps, stallMs, atStall, peak, afterStall, cameraBuffers });
    });
  });
  if (!camera.start()) finish({ error: 'start failed' }, 1);
}

({ throughput, paced, baseline, tick, rss, stills, stall })[params.mode]();
