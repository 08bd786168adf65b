'use strict';
// A thread the system will not create (a 32-bit board's address space, here an address-space
// limit set with prlimit --as) fails start() with an error event and leaves the process
// running: the JPEG encoder's workers, the camera's delivery thread and the simulated camera's
// own capture thread alike. Once the limit is lifted, the same Camera starts.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { runCamera } = require('./camera_fixture');

const hasPrlimit = spawnSync('prlimit', ['--version']).status === 0;
// Under user-mode emulation (scripts/cross) the address-space limit falls on qemu itself, whose
// own allocations then fail: the limit cannot be set for the program alone there.
// Likewise under the sanitizers, whose runtimes map their shadow memory and their own heaps
// from the same address space.
const emulated = Boolean(process.env.LENTORA_EMULATED);
const sanitized = Boolean(process.env.LENTORA_SANITIZED);
const noPrlimit = !hasPrlimit && 'prlimit (util-linux) is not installed';
const underSanitizer = sanitized && "an address-space limit holds back the sanitizer's own allocator";
const cannotLimit = (emulated && 'an address-space limit holds back qemu itself under emulation') ||
  underSanitizer || noPrlimit;
// For a 32-bit target qemu reserves the target's whole address space (4 GiB) when it starts, and
// the program's mappings come out of that reservation: no address-space limit reaches them.
const reservedByQemu = emulated && ['arm', 'ia32'].includes(process.arch) &&
  "qemu reserves a 32-bit target's whole address space when it starts: no address-space limit reaches its threads";

// A small sensor, so that the frame buffers take little of the address space left. The limit
// holds until start() has returned, while the simulated camera's thread already takes the first
// requests: its frames are drawn once at allocation (static), and every thread allocates from
// the main heap (MALLOC_ARENA_MAX), since a thread's first allocation otherwise maps an arena of
// its own, which the limit refuses (std::bad_alloc in the camera's thread, an abort).
const SIM = { static: true, cameras: [{ sensor: { width: 640, height: 480, modes: [{ width: 640, height: 480 }] } }] };
const ENV = { MALLOC_ARENA_MAX: '1' };

const ENCODER = /^The JPEG encoder could not create its threads: thread (\d+) of (\d+) \(.+\)$/;
const DELIVERY = 'Failed to start capture: the delivery thread could not be created';
const CAMERA = 'Failed to start camera capture. Check camera permissions.';

// One Camera in a fresh process (glibc keeps the stacks of ended threads for reuse, so a second
// start in the same process would need no new room): start() with `headroom` bytes of address
// space left above what the process uses just before, then start() again with the limit
// lifted, and a few frames. Reports what it did.
async function startWithHeadroom(threads, headroom) {
  const { report, code, signal, stderr } = await runCamera(`
    const { execFileSync } = require('node:child_process');
    const fs = require('node:fs');
    const used = () => Number(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const limit = (soft) => execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + soft + ':']);
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 64, height: 48 }],
      jpegEncoderThreads: ${threads} });
    const errors = [];
    let frames = 0;
    let limited;
    camera.on('frame', (event) => {
      if (event.type === 'error') errors.push(event.error);
      else if (++frames === 3) { camera.stop(); report({ headroom: ${headroom}, limited, retried, errors }); }
    });
    limit(used() + ${headroom});
    limited = camera.start();
    limit('unlimited');
    // The failed start's error event is delivered before the next start.
    let retried = limited;
    setImmediate(() => { retried = limited || camera.start(); });
  `, { sim: SIM, env: ENV });
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  assert.ok(report, `headroom ${headroom}: no frames once the limit was lifted\n${stderr}`);
  return { ...report, stderr };
}

// Runs fn over items, at most `width` at a time.
async function inBatches(items, width, fn) {
  const results = [];
  for (let i = 0; i < items.length; i += width) results.push(...await Promise.all(items.slice(i, i + width).map(fn)));
  return results;
}

// The stack a thread reserves: glibc takes RLIMIT_STACK's soft value.
function stackBytes() {
  const line = require('node:fs').readFileSync('/proc/self/limits', 'utf8')
    .split('\n').find((l) => l.startsWith('Max stack size'));
  const soft = Number(line.split(/\s{2,}/)[1]);
  return Number.isFinite(soft) ? soft : 8 * 1048576;
}

test('a thread that cannot be created fails start() with an error event, in the engine and the camera',
  { skip: cannotLimit }, async () => {
    // Steps of half a stack: no thread's reservation is stepped over.
    const step = stackBytes() / 2;
    const headrooms = Array.from({ length: 10 }, (_, i) => (i + 1) * step);
    const report = await inBatches(headrooms, 4, (headroom) => startWithHeadroom(1, headroom));
    const seen = new Set();
    for (const r of report) {
      assert.equal(r.retried, true, `headroom ${r.headroom}: no start once the limit was lifted`);
      if (r.limited) {
        assert.deepEqual(r.errors, [], `headroom ${r.headroom}`);
        continue;
      }
      assert.equal(r.errors.length, 1, `headroom ${r.headroom}: ${r.errors}`);
      const [error] = r.errors;
      if (ENCODER.test(error)) seen.add('encoder');
      else if (error === DELIVERY) seen.add('delivery');
      else if (error === CAMERA) seen.add('camera');
      else assert.fail(`headroom ${r.headroom}: unexpected error event "${error}"`);
    }
    // From too little room for the first thread to enough for all: each thread failed once.
    assert.deepEqual([...seen].sort(), ['camera', 'delivery', 'encoder']);
    assert.equal(report[report.length - 1].limited, true, 'the largest headroom was not enough');
    const cameraFailed = report.find((r) => r.errors[0] === CAMERA);
    assert.ok(cameraFailed.stderr.includes('Failed to start the capture thread: '), cameraFailed.stderr);
  });

test('the limit reached at a later encoder thread ends the ones already made', { skip: reservedByQemu || underSanitizer || noPrlimit }, async () => {
  const r = await startWithHeadroom(16, 5 * stackBytes());
  assert.equal(r.limited, false);
  const match = ENCODER.exec(r.errors[0] || '');
  assert.ok(match, r.errors[0]);
  assert.ok(Number(match[1]) > 1 && Number(match[2]) === 16, r.errors[0]);
  assert.equal(r.retried, true);
});
