'use strict';
// Shared fixtures for the JavaScript suites: the module under test, and child processes run
// with the simulated camera stack (or the system's real libcamera) and a scenario of their own.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
// The build under test: build/, or the one LENTORA_BUILD_DIR names (a sanitizer build, say).
const buildDir = path.resolve(process.env.LENTORA_BUILD_DIR || path.join(root, 'build'));
// Children run in folders of their own: they inherit the build as an absolute path.
if (process.env.LENTORA_BUILD_DIR) process.env.LENTORA_BUILD_DIR = buildDir;
const simDir = path.resolve(process.env.LENTORA_SIM_DIR || path.join(buildDir, 'sim'));
// What a child script loads with require(process.env.LENTORA_ROOT): the package itself for
// build/; for another build, a one-line entry beside that build's addon, since index.js always
// loads build/.
const moduleRoot = buildDir === path.join(root, 'build') ? root : moduleEntryFor(buildDir);

function moduleEntryFor(dir) {
  const entry = path.join(dir, 'module');
  const file = path.join(entry, 'index.js');
  // The JavaScript half of the class goes over that build's addon, as index.js puts it over build/'s.
  const text = "'use strict';\nmodule.exports = require(" + JSON.stringify(path.join(root, 'lib', 'camera.js')) +
    ").install(require('../lentora.js.node'));\n";
  if (!fs.existsSync(file) || fs.readFileSync(file, 'utf8') !== text) {
    // Suites load this concurrently: write aside, then rename, so no reader sees half a file.
    fs.mkdirSync(entry, { recursive: true });
    const temp = `${file}.${process.pid}`;
    fs.writeFileSync(temp, text);
    fs.renameSync(temp, file);
  }
  return entry;
}

// LD_LIBRARY_PATH without the simulated stack: the system's libcamera, which sees no camera here.
function realLibraryPath() {
  return (process.env.LD_LIBRARY_PATH || '')
    .split(':')
    .filter((dir) => dir && path.resolve(dir) !== simDir)
    .join(':');
}

// Under CI (CI=true) what setup installs must be there, and every run tries the same inputs.
const ci = ['true', '1'].includes(String(process.env.CI).toLowerCase());

// Every folder made here is removed when the test process exits, whether its tests passed or not,
// unless LENTORA_TEST_KEEP=1: then they stay, and each child program's folder holds a run.sh
// that runs it again by hand as the test ran it.
const madeDirs = [];
const keepDirs = process.env.LENTORA_TEST_KEEP === '1';
process.on('exit', () => {
  if (keepDirs) {
    if (madeDirs.length > 0) process.stderr.write(`kept ${madeDirs.length} test folders:\n  ${madeDirs.join('\n  ')}\n`);
    return;
  }
  for (const dir of madeDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // A folder still in use by a process that outlived the test stays behind.
    }
  }
});

// Resident memory as the kernel reports it. Under user-mode emulation (qemu) it reads 0, in
// children too: a test whose bound needs it checks everything else, then marks itself skipped
// with the reason instead of passing on zeros.
const residentMemoryReadable = process.memoryUsage().rss > 0;
function residentMemoryUnavailable(t) {
  if (residentMemoryReadable) return false;
  t.skip('resident memory cannot be measured here (process.memoryUsage().rss reads 0): its bound is not checked');
  return true;
}

function tempDir(prefix = 'lentora-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// A camera acquired by one process is busy for every other, as on a board: the simulated camera
// keeps a lock file per camera id in LENTORA_SIM_LOCK_DIR. The suites run in parallel, all with
// the default camera, so each child program gets a lock folder of its own (its folder), and
// whatever else a suite starts inherits one for the whole test process. A test of two processes
// sharing a camera gives both the same folder.
process.env.LENTORA_SIM_LOCK_DIR = tempDir('lentora-locks-');

// The default camera's sensor modes bound the frame rate as a board's do (56 frames a second at
// the full sensor, 120 binned). A test whose capture must run faster, to fill a queue, to outrun
// an encoder or to go through thousands of frames in seconds, gives its scenario this key, which
// lifts those limits: `sim: fastModes()`, or `fastModes({ cameras: [...] })`.
function fastModes(scenario = {}) {
  return { ...scenario, modeLimits: false };
}

// Runs `code` as a CommonJS script in a fresh node process. `sim` is a scenario object for the
// simulated camera (or true for its default camera); `real: true` uses the system's libcamera.
// Resolves with { code, signal, stdout, stderr, trace } where trace is the parsed trace lines.
function runScript(code, { args = [], ...options } = {}) {
  const dir = tempDir();
  const script = path.join(dir, 'script.js');
  fs.writeFileSync(script, code);
  return runProgram(process.execPath, [...args, script], { ...options, cwd: dir });
}

// Runs any program (libcamera's own clients, say) the same way, in `cwd` (a fresh folder by
// default). `input`, when given, is written to its standard input, which is then closed.
// `onStart(child, { dir, traceFile })` is called once it runs, for a test that signals it.
function runProgram(cmd, args,
  { sim = true, real = false, env = {}, timeoutMs = 60000, cwd, input, onStart } = {}) {
  const dir = cwd || tempDir();
  const traceFile = path.join(dir, 'trace.jsonl');
  const childEnv = { ...process.env, LENTORA_ROOT: moduleRoot, LENTORA_SIM_LOCK_DIR: dir, ...env };
  if (real) {
    childEnv.LD_LIBRARY_PATH = realLibraryPath();
  } else {
    childEnv.LD_LIBRARY_PATH = [simDir, realLibraryPath()].filter(Boolean).join(':');
    childEnv.LENTORA_SIM_TRACE = traceFile;
    if (sim !== true) childEnv.LENTORA_SIM_CONFIG = JSON.stringify(sim);
  }
  if (keepDirs) writeRerun(dir, cmd, args, childEnv);
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: childEnv, cwd: dir });
    if (onStart) onStart(child, { dir, traceFile });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    if (input !== undefined) {
      child.stdin.on('error', () => {});
      child.stdin.end(input);
    }
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(cmd)} timed out after ${timeoutMs} ms\nstdout:\n${stdout}\nstderr:\n${stderr}`));
    }, timeoutMs);
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on('close', (exitCode, signal) => {
      clearTimeout(timer);
      resolve({ code: exitCode, signal, stdout, stderr, trace: readTrace(traceFile), dir });
    });
  });
}

// A script that runs the child again as the test ran it: its folder, its command and the
// variables the test set (the scenario, the trace, the module, the library path).
function writeRerun(dir, cmd, args, childEnv) {
  const quote = (text) => `'${String(text).replace(/'/g, "'\\''")}'`;
  const set = Object.entries(childEnv).filter(([name, value]) => process.env[name] !== value)
    .map(([name, value]) => `export ${name}=${quote(value)}`);
  const text = ['#!/bin/sh', `cd ${quote(dir)}`, ...set, `exec ${[cmd, ...args].map(quote).join(' ')}`, ''];
  fs.writeFileSync(path.join(dir, 'run.sh'), text.join('\n'), { mode: 0o755 });
}

function readTrace(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// The environment for programs that are not the addon's (Chromium, ffmpeg): without the sanitizer
// runtime a sanitizer run preloads into every process, which is meant for the addon (Chromium
// hangs under it, and it reports ffmpeg's own threads).
function unsanitizedEnv() {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (key === 'LD_PRELOAD' || /^[A-Z]+SAN_OPTIONS$/.test(key))
      delete env[key];
  }
  return env;
}

// The colours libcamera gives the parts of its log lines on standard error (escape sequences).
const colourCode = new RegExp(`${String.fromCharCode(27)}\\[[0-9;]*m`, 'g');
function withoutColour(text) {
  return text.replace(colourCode, '');
}

// A program's standard error without libcamera's own log lines ("[0:12:34.567890123] [tid] LEVEL
// Category file:line message", coloured on standard error): what the program itself wrote.
const libcameraLogLine = /^\[\d+:\d{2}:\d{2}\.\d{9}\] \[\d+\] /;
function withoutLibcameraLog(text) {
  return text.split('\n').filter((line) => !libcameraLogLine.test(line)).join('\n');
}

module.exports = {
  root, buildDir, moduleRoot, simDir, ci, runScript, runProgram, readTrace, tempDir, realLibraryPath, fastModes,
  unsanitizedEnv, withoutLibcameraLog, withoutColour,
  residentMemoryReadable, residentMemoryUnavailable,
};
