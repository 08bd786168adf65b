'use strict';
// A Camera's life as programs written from the README live it: handlers that call
// camera.stop() and so refer to their camera, scripts that end when their work is done, and many
// cameras opened and stopped one after another. Running capture holds the process and the
// Camera; a Camera that is not running holds neither, is collected once unreferenced, and keeps
// no frame memory.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runScript, residentMemoryReadable, residentMemoryUnavailable } = require('./helpers');

const sanitized = Boolean(process.env.LENTORA_SANITIZED);
const ALLOCATE = 'Failed to allocate buffers. Insufficient memory or invalid configuration.';

// Shared by the child scripts: the module, a collector that gives finalizers their turns, and a
// registry (held in a variable: an unreferenced registry is collected and never calls back).
const prelude = `
  const { Camera } = require(process.env.LENTORA_ROOT);
  const nextTurn = () => new Promise((resolve) => setImmediate(resolve));
  async function collect() {
    for (let i = 0; i < 6; i++) { global.gc(); await nextTurn(); }
  }
  const collected = [];
  const registry = new FinalizationRegistry((name) => collected.push(name));
  const rssMiB = () => Math.round(process.memoryUsage().rss / 1048576);
  const say = (value) => console.log(JSON.stringify(value));
`;

// glibc serves large blocks (frames) from mmap only above a threshold that it raises after
// each free of such a block; freed frames then linger in the heap, and resident memory says
// little about what is still allocated. A fixed threshold makes every frame-sized block its
// own mapping, returned to the system when freed, so resident memory counts the frames held.
const exactRss = { MALLOC_MMAP_THRESHOLD_: String(128 << 10) };

function run(code, options = {}) {
  return runScript(prelude + code, { args: ['--expose-gc'], timeoutMs: 30000, ...options });
}

function lines(stdout) {
  return stdout.trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// Each script does its work and then has nothing left to do: it must end on its own, code 0.
// None calls process.exit(); a script that hangs is killed by the time limit and fails.
const endsByItself = [
  {
    name: "the README's first program without process.exit()",
    code: `
      const camera = new Camera({ streams: [{ type: 'jpeg', width: 1280, height: 720 }] });
      let frames = 0;
      camera.on('frame', (event) => {
        if (event.type === 'error') throw new Error(event.error);
        if (++frames === 10) { camera.stop(); say('stopped'); }
      });
      camera.start();
    `,
    expect: ['stopped'],
  },
  {
    name: 'a handler that stops from a timer after capturing',
    code: `
      const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
      let frames = 0;
      camera.on('frame', () => { if (++frames === 5) setTimeout(() => { camera.stop(); say('stopped'); }, 20); });
      camera.start();
    `,
    expect: ['stopped'],
  },
  {
    name: 'a camera given a handler and never started',
    code: `
      const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
      camera.on('frame', () => camera.stop());
      say('installed');
    `,
    expect: ['installed'],
  },
  {
    name: 'start() after stop(): false, and the error event reaches the handler',
    code: `
      const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
      let frames = 0;
      camera.on('frame', (event) => {
        if (event.type === 'error') { say(event.error); return; }
        if (++frames === 3) { camera.stop(); say(camera.start()); }
      });
      camera.start();
    `,
    expect: [false, ALLOCATE],
  },
  {
    name: 'a failed start whose handler calls stop()',
    sim: { faults: { allocate: true } },
    code: `
      const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
      camera.on('frame', (event) => { say(event.error); camera.stop(); });
      say(camera.start());
    `,
    expect: [false, ALLOCATE],
  },
  {
    name: 'a failed start left as it is',
    sim: { faults: { start: true } },
    code: `
      const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
      camera.on('frame', (event) => say(event.type));
      say(camera.start());
    `,
    expect: [false, 'error'],
  },
  {
    name: 'a handler replaced while running by one that stops',
    code: `
      const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
      let frames = 0;
      camera.on('frame', () => {
        if (++frames !== 3) return;
        camera.on('frame', () => { if (frames++ === 6) { camera.stop(); say('stopped by the second'); } });
      });
      camera.start();
    `,
    expect: ['stopped by the second'],
  },
];
for (const c of endsByItself) {
  test(`a script ends by itself: ${c.name}`, async () => {
    const result = await run(c.code, { sim: c.sim ?? true });
    assert.equal(result.signal, null, result.stderr);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(lines(result.stdout).slice(0, c.expect.length), c.expect);
  });
}

// A running camera that the program no longer references, with a handler that refers to it
// (and stops it later) or not (and ends the process later): capture goes on through
// collections. The checks run in functions outside the camera's scope: a closure made inside
// it would keep the camera reachable itself.
const unreferencedRunning = [
  {
    name: 'its handler stops it later',
    refers: true,
    end: `camera.stop(); say({ stopped: frames }); checkStopped();`,
    expect: [{ collectedWhileRunning: [] }, { stopped: 60 }, { collected: ['camera'] }],
  },
  {
    name: 'its handler does not refer to it',
    refers: false,
    end: `say({ frames }); process.exit(0);`,
    expect: [{ collectedWhileRunning: [] }, { frames: 60 }],
  },
];
for (const c of unreferencedRunning) {
  test(`a running camera that nothing references goes on through collections: ${c.name}`, async () => {
    const result = await run(`
      let frames = 0;
      const checkRunning = () => collect().then(() => say({ collectedWhileRunning: [...collected] }));
      const checkStopped = () => setTimeout(() => collect().then(() => say({ collected })), 100);
      function open() {
        const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }], controls: { targetFps: 200 } });
        registry.register(camera, 'camera');
        return camera;
      }
      const handler = (camera) => () => {
        if (++frames === 10) checkRunning();
        if (frames === 60) { ${c.end} }
      };
      (function start() {
        const camera = open();
        camera.on('frame', handler(${c.refers ? 'camera' : 'null'}));
        camera.start();
      })();
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(lines(result.stdout), c.expect);
  });
}

test('replacing the handler lets the old one go, while stopped and while running', async () => {
  const result = await run(`
    const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
    const handler = (name) => { const f = () => camera; registry.register(f, name); return f; };
    camera.on('frame', handler('before start'));
    camera.on('error', handler('first'));
    (async () => {
      await collect();
      say([...collected]);
      let frames = 0;
      let swapped;
      const swapping = new Promise((resolve) => { swapped = resolve; });
      camera.on('frame', () => {
        if (++frames === 3) { camera.on('frame', handler('replaced while running')); swapped(); }
      });
      camera.start();
      await swapping;
      camera.on('frame', () => {});
      camera.stop();
      await collect();
      say(collected.slice(1).sort());
    })();
  `);
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(lines(result.stdout), [['before start'], ['first', 'replaced while running']]);
});

test('400 cycles of open, capture, stop in the handler: every camera is collected and memory stays flat', async (t) => {
  // The many cycles are there for the memory series; where resident memory cannot be read
  // (under emulation) 60 check that every camera is collected, as in the sanitizer builds.
  const cycles = sanitized || !residentMemoryReadable ? 60 : 400;
  const result = await run(`
    const rss = [];
    (async () => {
      for (let i = 0; i < ${cycles}; i++) {
        await new Promise((resolve, reject) => {
          // 1080p JPEG: each camera once kept about 6 MiB of encoder memory, and itself, forever.
          const camera = new Camera({
            rawStream: { width: 64, height: 48 },
            streams: [{ type: 'jpeg', width: 1920, height: 1080 }, { type: 'rgb', width: 64, height: 48 }],
            controls: { targetFps: 1000 },
          });
          registry.register(camera, i);
          let frames = 0;
          camera.on('frame', (event) => {
            if (event.type === 'error') { reject(new Error('cycle ' + i + ': ' + event.error)); return; }
            if (event.stream === 'jpeg' && ++frames === 2) { camera.stop(); setImmediate(resolve); }
          });
          if (!camera.start()) reject(new Error('cycle ' + i + ': start failed'));
        });
        if (i % 40 === 39) { await collect(); rss.push(rssMiB()); }
      }
      await collect();
      say({ collected: collected.length, rss });
    })();
  `, { timeoutMs: 240000, env: exactRss });
  assert.equal(result.code, 0, result.stderr.slice(-4000));
  const { collected, rss } = lines(result.stdout).pop();
  assert.equal(collected, cycles, `${cycles - collected} of ${cycles} cameras never collected`);
  console.log(`resident memory every 40 cycles (MiB): ${rss.join(', ')}`);
  if (!sanitized && !residentMemoryUnavailable(t)) {
    // After a warm-up (allocator arenas, code caches) the level holds: the largest later
    // sample stays within a few MiB of the largest early one. Uncollected cameras grew it by
    // about 6 MiB each.
    const early = Math.max(...rss.slice(1, 4));
    const late = Math.max(...rss.slice(4));
    assert.ok(late - early <= 4, `resident memory grew from ${early} to ${late} MiB: ${rss}`);
  }
});

test('a stopped camera at 1080p holds no frame memory, even with a full encoder queue at stop()', async (t) => {
  const result = await run(`
    // Cameras kept referenced after stop(), one after another: what each one still holds adds
    // up. JPEG only, so that the completion thread only feeds the encoder and its queue fills
    // behind the stalled handler (33 YUV copies of 3 MiB); a small raw stream keeps the
    // simulated camera fast on a busy machine.
    const kept = [];
    const stalled = [];
    const stopped = [];
    (async () => {
      for (let i = 0; i < 4; i++) {
        await new Promise((resolve, reject) => {
          const camera = new Camera({
            rawStream: { width: 64, height: 48 },
            streams: [{ type: 'jpeg', width: 1920, height: 1080 }],
            controls: { targetFps: 1000 },
          });
          kept.push(camera);
          let frames = 0;
          camera.on('frame', (event) => {
            if (event.type === 'error') { reject(new Error(event.error)); return; }
            if (++frames === 2) {
              const until = Date.now() + 1500;
              while (Date.now() < until);
              stalled.push(rssMiB());
              camera.stop();
              setImmediate(resolve);
            }
          });
          camera.start();
        });
        await collect();
        stopped.push(rssMiB());
      }
      say({ stalled, stopped, kept: kept.length });
    })();
  `, { timeoutMs: 60000, env: exactRss });
  assert.equal(result.code, 0, result.stderr.slice(-4000));
  const { stalled, stopped, kept } = lines(result.stdout).pop();
  assert.equal(kept, 4);
  if (!sanitized && !residentMemoryUnavailable(t)) {
    // The queue filled during each stall (it shows in resident memory), and stop() gave it
    // back: after the first camera, which brings the libraries' pages in, resident memory
    // stays put. Before stop() freed them, each stopped camera kept its full queue and its
    // 6 MiB output buffer: about 104 MiB.
    for (let i = 0; i < 4; i++) {
      assert.ok(stalled[i] - stopped[0] >= 48,
        `camera ${i}: the encoder queue never filled (${stalled[i]} MiB while stalled)`);
    }
    assert.ok(stopped[3] - stopped[0] <= 4,
      `stopped cameras hold memory: resident ${stopped.join(', ')} MiB (while stalled: ${stalled.join(', ')})`);
  }
});
