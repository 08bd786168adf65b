'use strict';
// Frames/s of the module and of an anchor measured in turns: both programs run at once, and
// only one of them is let run at a time (SIGSTOP, SIGCONT), a quarter of a second each, until
// the module's probe has its frames. On a machine whose speed changes by half within seconds
// (shared cores, a hypervisor taking its share), figures taken one after the other measure the
// machine as much as the programs; turns this short give both the same seconds, and neither
// competes with the other for a CPU. Each program reports the CLOCK_MONOTONIC time of every
// frame; a turn's frames are those inside it, past a short settling time after the program was
// let go on.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { root, simRunner, simEnvironment } = require('./lib/sim');

const TURN_MS = 250;
const SETTLE_MS = 20;
const nowNs = () => Number(process.hrtime.bigint());
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts `command args` under the simulated stack with a camera lock folder of its own; `done`
// resolves with the last JSON line it printed.
function launch(command, args) {
  const lockDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-bench-locks-'));
  const child = spawn(simRunner, [command, ...args], {
    cwd: root, env: simEnvironment({ LENTORA_SIM_LOCK_DIR: lockDir }), stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => {
      fs.rmSync(lockDir, { recursive: true, force: true });
      const line = stdout.trim().split('\n').filter((l) => l.startsWith('{')).pop();
      if (code === 0 && line) return resolve(JSON.parse(line));
      const tail = stderr.trim().split('\n').slice(-6).join('\n');
      reject(new Error(`${path.basename(command)}: ${signal ? `killed by ${signal}` : `exit ${code}`}\n${tail}`));
    });
  });
  return { child, done };
}

function signal(child, name) {
  try {
    child.kill(name);
  } catch {
    // it has ended
  }
}

// Frames per second over the turns that lie within the program's own frames (its warm-up and
// its last frame bound what it measured).
function rateInTurns(times, turns) {
  if (times.length < 2) return { fps: NaN, turns: 0 };
  const first = times[0];
  const last = times[times.length - 1];
  let frames = 0;
  let ns = 0;
  let counted = 0;
  let i = 0;
  for (const { from, to } of turns) {
    const start = from + SETTLE_MS * 1e6;
    if (start < first || to > last) continue;
    while (i < times.length && times[i] <= start) i++;
    let j = i;
    while (j < times.length && times[j] <= to) j++;
    frames += j - i;
    ns += to - start;
    counted++;
    i = j;
  }
  return { fps: ns > 0 ? frames / (ns / 1e9) : NaN, turns: counted };
}

// module and anchor: [command, args] pairs; the module's program ends by itself, the anchor's
// at SIGTERM. Resolves with both rates, the per-turn ratio's inputs, and both programs' output.
async function inTurns(module, anchor) {
  const m = launch(...module);
  const a = launch(...anchor);
  let moduleEnded = false;
  m.done.then(() => (moduleEnded = true), () => (moduleEnded = true));
  const turns = { module: [], anchor: [] };
  let running = 'module';
  signal(a.child, 'SIGSTOP');
  try {
    while (!moduleEnded) {
      const from = nowNs();
      await sleep(TURN_MS);
      turns[running].push({ from, to: nowNs() });
      const [stop, go] = running === 'module' ? [m, a] : [a, m];
      signal(stop.child, 'SIGSTOP');
      signal(go.child, 'SIGCONT');
      running = running === 'module' ? 'anchor' : 'module';
    }
  } finally {
    signal(m.child, 'SIGCONT');
    signal(a.child, 'SIGCONT');
    signal(a.child, 'SIGTERM');
  }
  const [mOut, aOut] = await Promise.all([m.done, a.done]);
  const moduleRate = rateInTurns(mOut.frameTimesNs, turns.module);
  const anchorRate = rateInTurns(aOut.frameTimesNs, turns.anchor);
  delete mOut.frameTimesNs;
  delete aOut.frameTimesNs;
  return { module: moduleRate, anchor: anchorRate, moduleOutput: mOut, anchorOutput: aOut };
}

module.exports = { inTurns, rateInTurns, TURN_MS };
