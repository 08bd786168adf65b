'use strict';
// Runs the benchmark's child processes through bin/lentora-sim with the simulated camera in its
// static-content mode, and reads the one JSON object each child prints.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
// The normal build, as npm install makes it; LENTORA_BUILD_DIR names another, as for the build
// and test scripts.
const buildDir = process.env.LENTORA_BUILD_DIR
  ? path.resolve(process.env.LENTORA_BUILD_DIR)
  : path.join(root, 'build');
const simRunner = path.join(root, 'bin', 'lentora-sim');

// Static content: the frame is computed once, so the simulation stays out of the figures. The
// sensor modes bound no frame rate: the benchmarks run the camera far beyond a board's 56 or 120
// frames a second, to find where the module gives out.
const SIM_CONFIG = { static: true, modeLimits: false };

function simEnvironment(extra = {}) {
  const env = { ...process.env, LENTORA_SIM_CONFIG: JSON.stringify(SIM_CONFIG), ...extra };
  delete env.LENTORA_SIM_TRACE; // a trace line per request would be measured too
  env.LENTORA_SIM_DIR = path.join(buildDir, 'sim');
  return env;
}

// Spawns `command args` under the simulated stack; resolves with the last JSON line of stdout.
// Each child gets a camera lock folder of its own (removed when it ends): a camera is busy for
// every process but the one that acquired it, and another benchmark or test run may be using the
// same camera id on this machine.
function runJson(command, args, { timeoutMs = 120000, env = {} } = {}) {
  const lockDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-bench-locks-'));
  return runIn(lockDir, command, args, timeoutMs, env)
    .finally(() => fs.rmSync(lockDir, { recursive: true, force: true }));
}

function runIn(lockDir, command, args, timeoutMs, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(simRunner, [command, ...args], {
      cwd: root,
      env: simEnvironment({ LENTORA_SIM_LOCK_DIR: lockDir, ...env }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const line = stdout.trim().split('\n').filter((l) => l.startsWith('{')).pop();
      let value;
      try {
        value = line && JSON.parse(line);
      } catch {
        value = undefined;
      }
      if (code === 0 && value) {
        resolve(value);
        return;
      }
      const why = signal ? `killed by ${signal}` : `exit ${code}`;
      const tail = stderr.trim().split('\n').slice(-6).join('\n');
      reject(new Error(`${path.basename(command)} ${args.join(' ')}: ${why}\n${tail}`));
    });
  });
}

module.exports = { root, buildDir, simRunner, SIM_CONFIG, simEnvironment, runJson };
