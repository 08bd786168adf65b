'use strict';
// Load and churn: many construct / start / capture / stop / collect cycles, handler replacement
// and control storms while frames flow, a handler that blocks before stop, frames held by
// JavaScript for a long time. Every frame is accounted for by stream and sequence number, the
// resident size must come back to its level, and every wait is bounded by frames or events.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runScript, residentMemoryUnavailable, fastModes } = require('./helpers');

// Sanitizer builds are slower, and ASan's quarantine keeps freed memory resident on purpose, so
// resident-size bounds apply to ordinary builds only.
const sanitized = Boolean(process.env.LENTORA_SANITIZED);
// Emulated processors (scripts/cross runs the suites under qemu) are several times slower too:
// the cycles, storms and floods are a quarter there, the checks the same.
const slow = sanitized || Boolean(process.env.LENTORA_EMULATED);
const scale = (n) => Math.max(10, Math.round(slow ? n / 4 : n));

// Child-side helpers: the ledger of delivered frames and the checks made on it.
const prelude = `
'use strict';
const { Camera } = require(process.env.LENTORA_ROOT);
const sanitized = ${sanitized};

const rssMiB = () => process.memoryUsage().rss / 1048576;
async function collect() {
  for (let i = 0; i < 4; i++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Records every frame event by stream; resolves waiters once enough frames arrived.
class Ledger {
  constructor() {
    this.seqs = { jpeg: [], rgb: [] };
    this.errors = [];
    this.waiters = [];
    this.handler = (event) => this.record(event);
  }
  record(event) {
    if (event.type === 'error') {
      this.errors.push(event.error);
    } else {
      if (typeof event.frame.sequence !== 'number' || typeof event.frame.timestamp !== 'bigint')
        throw new Error('malformed frame event');
      this.seqs[event.stream].push(event.frame.sequence);
    }
    this.waiters = this.waiters.filter((w) => !w.check());
  }
  count(stream) { return this.seqs[stream].length; }
  // Resolves once every named stream has delivered at least n frames in all.
  until(n, streams) {
    return new Promise((resolve) => {
      const w = { check: () => streams.every((s) => this.count(s) >= n) && (resolve(), true) };
      if (!w.check()) this.waiters.push(w);
    });
  }
}

// Per stream, the delivered sequences must be 0, 1, 2, ... with nothing missing or repeated:
// capture starts from 0 and only frames still in flight when stop() is called may be missing,
// and those only at the end.
function checkSequences(seqs, what) {
  for (const [stream, list] of Object.entries(seqs)) {
    for (let i = 0; i < list.length; i++) {
      if (list[i] !== i)
        throw new Error(what + ': ' + stream + ' frame ' + i + ' has sequence ' + list[i] +
          ' (delivered: ' + list.slice(Math.max(0, i - 3), i + 3).join(',') + ')');
    }
  }
}
`;

// Every cycle here runs the camera far beyond a board's frame rate: thousands of frames in
// seconds, a queue filled faster than the handler drains it.
async function runChild(body, options = {}) {
  const result = await runScript(`${prelude}
    (async () => {
      ${body}
    })().then((report) => {
      console.log(JSON.stringify(report));
      // A registered handler keeps the process alive after stop, by design.
      process.exit(0);
    }, (err) => {
      console.error(err && err.stack || err);
      process.exit(1);
    });
  `, { args: ['--expose-gc'], timeoutMs: 150000, sim: fastModes(), ...options });
  assert.equal(result.signal, null, `killed by ${result.signal}\n${result.stderr.slice(-4000)}`);
  assert.equal(result.code, 0, `exit ${result.code}\n${result.stderr.slice(-4000)}`);
  return { ...result, report: JSON.parse(result.stdout.trim().split('\n').pop()) };
}

test('thousands of construct, start, capture, stop and collect cycles', async (t) => {
  const cycles = scale(3000);
  const { report } = await runChild(`
    const ledgers = [];
    const rss = [];
    for (let i = 0; i < ${cycles}; i++) {
      const ledger = new Ledger();
      ledgers.push(ledger);
      let camera = new Camera({
        // A small raw stream too: drawing full-size Bayer buffers would dominate each cycle.
        rawStream: { width: 64, height: 48 },
        streams: [{ type: 'jpeg', width: 64, height: 48 }, { type: 'rgb', width: 32, height: 24 }],
        controls: { targetFps: 2000 },
        jpegEncoderQueueSize: 1 + (i % 5),
      });
      camera.on('frame', ledger.handler);
      if (camera.start() !== true) throw new Error('cycle ' + i + ': start failed: ' + ledger.errors);
      await ledger.until(1 + (i % 3), ['jpeg', 'rgb']);
      camera.stop();
      camera = null;
      if (i % 100 === 99) {
        await collect();
        rss.push(rssMiB());
      }
    }
    await collect();
    for (let i = 0; i < ledgers.length; i++) {
      checkSequences(ledgers[i].seqs, 'cycle ' + i);
      if (ledgers[i].errors.length) throw new Error('cycle ' + i + ': ' + ledgers[i].errors);
    }
    return { rss, frames: ledgers.reduce((n, l) => n + l.count('jpeg') + l.count('rgb'), 0) };
  `);
  assert.ok(report.frames >= cycles * 2);
  if (!sanitized && !residentMemoryUnavailable(t)) {
    // Warm-up first (allocator pools, code caches); after that the level must hold.
    const settled = report.rss[2];
    const last = report.rss[report.rss.length - 1];
    assert.ok(last - settled < 24, `resident memory grew from ${settled} to ${last} MiB: ${report.rss}`);
  }
});

test('replacing the handler on every few frames loses and repeats no frame', async () => {
  const frames = scale(3000);
  const { report } = await runChild(`
    const log = { jpeg: [], rgb: [] };
    const received = [];
    let replacements = 0;
    let waiter = null;
    const camera = new Camera({
      streams: [{ type: 'jpeg', width: 64, height: 48 }, { type: 'rgb', width: 32, height: 24 }],
      controls: { targetFps: 2000 },
      jpegEncoderQueueSize: 3,
    });
    // Every handler logs into the same ledger under its own number, and now and then installs
    // its successor from inside the delivery (the other replacements come from a timer loop).
    function makeHandler(id) {
      received[id] = 0;
      return (event) => {
        if (event.type !== 'frame') throw new Error('error event: ' + event.error);
        received[id]++;
        log[event.stream].push(event.frame.sequence);
        if (event.frame.sequence % 7 === 3) install();
        if (waiter && log.jpeg.length >= ${frames} && log.rgb.length >= ${frames}) waiter();
      };
    }
    function install() {
      replacements++;
      camera.on(replacements % 2 ? 'frame' : 'error', makeHandler(replacements));
    }
    install();
    if (camera.start() !== true) throw new Error('start failed');
    const spin = setInterval(install, 0);
    await new Promise((resolve) => { waiter = resolve; });
    clearInterval(spin);
    camera.stop();
    await collect();
    checkSequences(log, 'after ' + replacements + ' replacements');
    return { replacements, handlersUsed: received.filter((n) => n > 0).length,
      jpeg: log.jpeg.length, rgb: log.rgb.length };
  `);
  assert.ok(report.replacements > 200, `only ${report.replacements} replacements`);
  assert.ok(report.handlersUsed > 50, `only ${report.handlersUsed} handlers received frames`);
});

test('setControls storms while completions run: frames keep flowing, the last values win', async () => {
  const frames = scale(3000);
  const { report, trace } = await runChild(`
    const ledger = new Ledger();
    const camera = new Camera({
      streams: [{ type: 'rgb', width: 32, height: 24 }, { type: 'jpeg', width: 32, height: 24 }],
      controls: { targetFps: 2000, brightness: 0 },
    });
    let calls = 0;
    const storm = (n) => {
      for (let i = 0; i < n; i++) {
        calls++;
        const results = [
          camera.setControls({ brightness: (calls % 100) / 200, contrast: 1 + (calls % 10) / 10 }),
          camera.setControls({ jpegQuality: 40 + (calls % 50), targetFps: 1500 + (calls % 1000) }),
          camera.setControls({}),
          camera.setControls({ colourGains: [1 + (calls % 3), 2], awbMode: calls % 8, saturation: 1 }),
        ];
        if (results.some((r) => r !== true)) throw new Error('setControls gave ' + results);
        camera.getControls();
      }
    };
    let spinning = true;
    camera.on('frame', (event) => { ledger.record(event); if (spinning) storm(5); });
    if (camera.start() !== true) throw new Error('start failed');
    (function spin() { if (spinning) { storm(20); setImmediate(spin); } })();
    await ledger.until(${frames}, ['rgb', 'jpeg']);
    spinning = false;
    // The storm is over: one last record must reach a request and be reported as applied.
    camera.setControls({ brightness: 0.25, contrast: 1.5, targetFps: 2000 });
    const before = ledger.count('rgb');
    let applied = null;
    for (let n = 1; n <= 40 && !applied; n++) {
      await ledger.until(before + n, ['rgb']);
      const now = camera.getControls();
      if (now.brightness === 0.25 && now.contrast === 1.5) applied = now;
    }
    camera.stop();
    if (!applied) throw new Error('last values never applied: ' + JSON.stringify(camera.getControls()));
    checkSequences(ledger.seqs, 'storm');
    return { calls, applied, errors: ledger.errors };
  `);
  assert.ok(report.calls > 1000, `only ${report.calls} storm rounds`);
  assert.deepEqual(report.errors, []);
  assert.equal(report.applied.targetFps, 2000);
  // The camera saw the final values in a queued request.
  const queued = trace.filter((line) => line.event === 'queue' && line.controls);
  const last = queued.findLast((line) => line.controls.Brightness !== undefined);
  assert.ok(last, 'no queued request carried Brightness');
  assert.equal(last.controls.Brightness, 0.25);
});

test('while one camera runs, repeated starts and rival constructions leave it untouched', async () => {
  const rounds = scale(2000);
  const { report } = await runChild(`
    const ledger = new Ledger();
    const config = { streams: [{ type: 'jpeg', width: 64, height: 48 }, { type: 'rgb', width: 32, height: 24 }],
      controls: { targetFps: 2000 } };
    const camera = new Camera(config);
    camera.on('frame', ledger.handler);
    if (camera.start() !== true) throw new Error('start failed');
    const refused = {};
    let again = 0;
    for (let i = 0; i < ${rounds}; i++) {
      // A second start while running is refused and must not disturb the running capture.
      if (camera.start() !== false) throw new Error('a second start was accepted');
      again++;
      // The camera is taken: every rival Camera fails to construct, and leaves nothing behind.
      try {
        new Camera(i % 2 ? config : { streams: [{ type: 'rgb', width: 16, height: 16 }] });
        throw new Error('a rival Camera opened the camera in use');
      } catch (err) {
        refused[err.message] = (refused[err.message] || 0) + 1;
      }
      if (i % 50 === 0) await ledger.until(ledger.count('rgb') + 1, ['rgb']);
    }
    await ledger.until(ledger.count('rgb') + 20, ['rgb', 'jpeg']);
    camera.stop();
    await collect();
    checkSequences(ledger.seqs, 'beside rivals');
    return { again, refused, errors: [...new Set(ledger.errors)], frames: ledger.count('rgb') };
  `);
  assert.deepEqual(report.refused, { 'Failed to initialize camera': rounds });
  // Each refused start reports itself through the handler; nothing else went wrong.
  assert.equal(report.errors.length, 1, `errors: ${report.errors}`);
  assert.ok(report.frames >= rounds / 50);
});

test('cameras opened and closed from several threads at once share the one camera safely', async () => {
  // The main thread and four workers race for the camera: each attempt either gets it and
  // captures, or fails with the documented error. Between attempts the manager may go away and
  // come back on any thread, which must never leave two managers alive (libcamera aborts).
  const attempts = scale(150);
  const { report, trace } = await runChild(`
    const { Worker } = require('node:worker_threads');
    const attempt = \`
      const { Camera } = require(process.env.LENTORA_ROOT);
      async function race(attempts) {
        const tally = { opened: 0, refused: 0, frames: 0, other: [] };
        for (let i = 0; i < attempts; i++) {
          let camera;
          // Three of four attempts ask for more streams than the camera has: they start a
          // manager (or share the one that lives), fail and let it go again at once.
          const streams = [{ type: 'rgb', width: 32, height: 24 }];
          if (i % 4) streams.push(streams[0], streams[0]);
          try {
            camera = new Camera({ rawStream: { width: 64, height: 48 }, streams,
              controls: { targetFps: 2000 } });
          } catch (err) {
            if (err.message === 'Failed to initialize camera') tally.refused++;
            else tally.other.push(err.message);
            await new Promise((resolve) => setImmediate(resolve));
            continue;
          }
          tally.opened++;
          await new Promise((resolve, reject) => {
            let n = 0;
            camera.on('frame', (event) => {
              if (event.type === 'error') reject(new Error(event.error));
              else if (++n === 2) resolve();
            });
            if (!camera.start()) reject(new Error('start failed'));
          });
          tally.frames += 2;
          camera.stop();
          camera = null;
          // Collected at once, so that the manager's last holder goes and a new one starts.
          if (global.gc) global.gc();
        }
        return tally;
      }
    \`;
    const workers = [];
    for (let w = 0; w < 4; w++) {
      workers.push(new Promise((resolve, reject) => {
        const worker = new Worker(attempt + \`
          race(${attempts}).then((tally) => require('node:worker_threads').parentPort.postMessage(tally));
        \`, { eval: true });
        worker.once('message', (tally) => { resolve(tally); worker.terminate(); });
        worker.once('error', reject);
      }));
    }
    const race = new Function('require', attempt + 'return race;')(require);
    const tallies = await Promise.all([race(${attempts}), ...workers]);
    await collect();
    // Afterwards the camera is free for the main thread.
    const ledger = new Ledger();
    const camera = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }], controls: { targetFps: 2000 } });
    camera.on('frame', ledger.handler);
    if (!camera.start()) throw new Error('the camera stayed taken');
    await ledger.until(3, ['rgb']);
    camera.stop();
    return { tallies };
  `);
  // The manager really went away and came back, on whichever thread was last and next.
  const starts = trace.filter((line) => line.event === 'managerStart').length;
  assert.ok(starts >= 10, `the camera manager started only ${starts} times`);
  const total = report.tallies.reduce((t, x) => ({ opened: t.opened + x.opened, refused: t.refused + x.refused }),
    { opened: 0, refused: 0 });
  for (const t of report.tallies) assert.deepEqual(t.other, []);
  assert.equal(total.opened + total.refused, attempts * 5);
  assert.ok(total.opened >= 5, `only ${total.opened} attempts got the camera`);
  assert.ok(total.refused >= attempts * 5 * 0.75, `${total.refused} refused`);
});

for (const threads of [1, 2, 4]) test(`a handler slower than the camera slows capture down and loses nothing, ${threads} encoder thread(s)`, async () => {
  const frames = scale(800);
  const { report } = await runChild(`
    const ledger = new Ledger();
    const camera = new Camera({
      streams: [{ type: 'jpeg', width: 320, height: 240 }, { type: 'rgb', width: 320, height: 240 }],
      controls: { targetFps: 2000 },
      jpegEncoderQueueSize: 3,
      jpegEncoderThreads: ${threads},
    });
    const block = (ms) => { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms); };
    let stalls = 0;
    camera.on('frame', (event) => {
      ledger.record(event);
      // Now and then far slower than the camera: every queue on the way fills and waits.
      if (ledger.count(event.stream) % 97 === 0) { stalls++; block(60); }
    });
    if (camera.start() !== true) throw new Error('start failed');
    await ledger.until(${frames}, ['jpeg', 'rgb']);
    camera.stop();
    await collect();
    checkSequences(ledger.seqs, 'slow handler');
    return { stalls, jpeg: ledger.count('jpeg'), rgb: ledger.count('rgb') };
  `);
  assert.ok(report.stalls >= Math.floor(frames / 97), `only ${report.stalls} stalls`);
});

// A handler that blocks fills the bounded event queue, which then holds the capture threads;
// stop must still return, wherever it is called from, and give the camera back.
const blockingCases = [
  { name: 'rgb, stop inside the blocked handler', streams: ['rgb'], where: 'inside' },
  { name: 'jpeg behind a queue of 2, stop inside', streams: ['jpeg'], queue: 2, where: 'inside' },
  { name: 'jpeg and rgb, stop inside', streams: ['jpeg', 'rgb'], queue: 1, where: 'inside' },
  { name: 'jpeg and rgb, stop from a later turn', streams: ['jpeg', 'rgb'], queue: 1, where: 'later' },
  { name: 'jpeg, 4 busy encoder threads, stop inside', streams: ['jpeg'], queue: 2, threads: 4, where: 'inside' },
  { name: 'jpeg and rgb, 3 encoder threads, stop later', streams: ['jpeg', 'rgb'], queue: 1, threads: 3, where: 'later' },
  { name: 'rgb, stop from a later turn', streams: ['rgb'], where: 'later' },
];
for (const c of blockingCases) {
  test(`a blocking handler, then stop: ${c.name}`, async () => {
    const { report } = await runChild(`
      const streams = ${JSON.stringify(c.streams)}.map((type) => ({ type, width: 64, height: 48 }));
      const ledger = new Ledger();
      const camera = new Camera({ streams, controls: { targetFps: 2000 },
        jpegEncoderQueueSize: ${c.queue ?? 33}, jpegEncoderThreads: ${c.threads ?? 1} });
      // Blocks the JavaScript thread for the first few events, long enough at 2000 frames a
      // second for every capture thread to be waiting on a full queue.
      const block = (ms) => { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms); };
      let stopped = false;
      let stopReturned;
      const done = new Promise((resolve) => { stopReturned = resolve; });
      camera.on('frame', (event) => {
        ledger.record(event);
        if (stopped) return;
        if (ledger.count('jpeg') + ledger.count('rgb') < 3) { block(150); return; }
        block(150);
        stopped = true;
        if (${JSON.stringify(c.where)} === 'inside') {
          camera.stop();
          stopReturned();
        } else {
          setImmediate(() => { camera.stop(); stopReturned(); });
        }
      });
      if (camera.start() !== true) throw new Error('start failed');
      await done;
      const atStop = ledger.count('jpeg') + ledger.count('rgb');
      await collect();
      checkSequences(ledger.seqs, 'blocked');
      // The camera is free: a new Camera opens it and captures.
      const again = new Ledger();
      const next = new Camera({ streams: [{ type: 'rgb', width: 32, height: 24 }],
        controls: { targetFps: 2000 } });
      next.on('frame', again.handler);
      if (next.start() !== true) throw new Error('second camera did not start: ' + again.errors);
      await again.until(3, ['rgb']);
      next.stop();
      return { atStop, after: ledger.count('jpeg') + ledger.count('rgb') };
    `);
    // Nothing reaches the handler once stop() has returned, whatever was queued.
    assert.equal(report.after - report.atStop, 0, `${report.after - report.atStop} events after stop`);
  });
}

test('frames held by JavaScript stay intact while capture goes on, and memory comes back', async (t) => {
  const frames = scale(1000);
  const { report } = await runChild(`
    // A digest of each held frame, to see that its bytes never change.
    const crypto = require('node:crypto');
    const digest = (data) => crypto.createHash('sha1').update(data).digest('hex');
    const ledger = new Ledger();
    const held = [];
    let hoard = null;
    const camera = new Camera({
      streams: [{ type: 'rgb', width: 320, height: 240 }, { type: 'jpeg', width: 320, height: 240 }],
      controls: { targetFps: 2000 },
    });
    camera.on('frame', (event) => {
      ledger.record(event);
      const data = event.frame.data;
      if (held.length < 16) held.push({ data, digest: digest(data), stream: event.stream, seq: event.frame.sequence });
      if (hoard) hoard.push(data);
    });
    const memory = () => {
      const m = process.memoryUsage();
      return { rss: m.rss / 1048576, external: m.external / 1048576 };
    };
    if (camera.start() !== true) throw new Error('start failed');
    await ledger.until(200, ['rgb', 'jpeg']);
    await collect();
    const levels = [memory()];
    // Twice: hold every frame for a while (230 kB per RGB frame), then let them all go.
    let hoarded = 0;
    for (let round = 0; round < 2; round++) {
      hoard = [];
      await ledger.until(ledger.count('rgb') + ${frames}, ['rgb']);
      hoarded = hoard.reduce((n, b) => n + b.length, 0) / 1048576;
      levels.push(memory());
      hoard = null;
      await ledger.until(ledger.count('rgb') + 200, ['rgb', 'jpeg']);
      await collect();
      levels.push(memory());
    }
    camera.stop();
    await collect();
    const changed = held.filter((h) => digest(h.data) !== h.digest).map((h) => h.stream + ' ' + h.seq);
    checkSequences(ledger.seqs, 'held');
    return { levels, hoarded, changed, jpegs: held.filter((h) => h.stream === 'jpeg')
      .map((h) => [h.data[0], h.data[1], h.data[h.data.length - 2], h.data[h.data.length - 1]]) };
  `);
  assert.deepEqual(report.changed, [], 'held frames changed under JavaScript');
  for (const marks of report.jpegs) assert.deepEqual(marks, [0xff, 0xd8, 0xff, 0xd9]);
  assert.ok(report.hoarded >= (frames * 320 * 240 * 3) / 1048576, `only ${report.hoarded} MiB held`);
  const [base, peak1, after1, peak2, after2] = report.levels;
  const shown = JSON.stringify(report.levels.map((l) => [Math.round(l.rss), Math.round(l.external)]));
  // Every released frame is freed: the memory outside the heap that the Buffers account for
  // goes back to its level each time.
  assert.ok(peak1.external - base.external > report.hoarded / 2, `hoarding did not show: ${shown}`);
  assert.ok(after1.external - base.external < 16, `frame memory not freed: ${shown}`);
  assert.ok(after2.external - base.external < 16, `frame memory not freed: ${shown}`);
  if (!sanitized && !residentMemoryUnavailable(t)) {
    // The allocator may keep freed pages for reuse, but a second round must reuse them: the
    // resident size after it is no higher than after the first.
    assert.ok(after2.rss - after1.rss < 32, `resident size grew round over round: ${shown}`);
    assert.ok(peak2.rss - peak1.rss < 48, `resident size grew round over round: ${shown}`);
  }
});
