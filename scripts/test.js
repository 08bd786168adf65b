#!/usr/bin/env node
// Runs every test suite, one step after another: lint, the compile check against the boards'
// libcamera versions, the C++ suites through ctest, then the JavaScript suites. Each step prints
// a line of summary, and what failed in full; everything a step printed is kept in its log file
// under build/test-logs/. The last line counts the tests of all steps, and a step that was
// skipped is named above it.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parallelJobs } = require('./jobs');

const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(process.env.LENTORA_BUILD_DIR || path.join(root, 'build'));
const logDir = path.join(buildDir, 'test-logs');
const jobs = String(parallelJobs());

// Runs a command with its output in `log`; `echo` also passes each line to the terminal.
function run(cmd, args, { log, echo = false, env = process.env } = {}) {
  return new Promise((resolve) => {
    const out = fs.createWriteStream(log);
    const child = spawn(cmd, args, { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '';
    const take = (chunk) => {
      text += chunk;
      out.write(chunk);
      if (echo) process.stdout.write(chunk);
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('error', (error) => take(`cannot run ${cmd}: ${error.message}\n`));
    child.on('close', (code) => out.end(() => resolve({ status: code ?? 1, text })));
  });
}

function seconds(since) {
  return `${((Date.now() - since) / 1000).toFixed(0)} s`;
}

const summary = [];
const skipped = [];
const counts = { passed: 0, failed: 0, skipped: 0 };
let failed = false;

function report(line, ok) {
  summary.push(line);
  console.log(line);
  if (!ok) failed = true;
}

async function lint() {
  const since = Date.now();
  const log = path.join(logDir, 'lint.log');
  const { status, text } = await run(process.execPath, [path.join(root, 'scripts', 'lint.js')], { log });
  if (status !== 0) process.stdout.write(text);
  report(`lint: ${status === 0 ? 'ok' : 'FAILED'} (${seconds(since)}, log: ${path.relative(root, log)})`,
    status === 0);
}

async function libcameraHeaders() {
  const since = Date.now();
  const log = path.join(logDir, 'libcamera-headers.log');
  const { status, text } = await run(path.join(root, 'scripts', 'libcamera-headers'), ['check'], {
    log, env: { ...process.env, LENTORA_BUILD_DIR: buildDir, LENTORA_JOBS: jobs },
  });
  const ok = [...text.matchAll(/^libcamera-headers: (\S+) \(([^)]*)\): ok$/gm)].map((m) => `${m[1]} ${m[2]}`);
  for (const m of text.matchAll(/^libcamera-headers: SKIPPED: (.*)$/gm)) skipped.push(`libcamera headers: ${m[1]}`);
  if (status !== 0) process.stdout.write(text);
  const what = status === 0 ? `ok against ${ok.join(', ') || 'no version'}` : 'FAILED';
  report(`libcamera headers: ${what} (${seconds(since)}, log: ${path.relative(root, log)})`, status === 0);
}

async function ctest() {
  const since = Date.now();
  const log = path.join(logDir, 'ctest.log');
  if (!fs.existsSync(path.join(buildDir, 'CTestTestfile.cmake'))) {
    skipped.push(`ctest: no C++ tests are built in ${buildDir}`);
    return;
  }
  const { status, text } = await run('ctest',
    ['--test-dir', buildDir, '--output-on-failure', '-j', jobs], { log });
  const m = /(\d+)% tests passed, (\d+) tests? failed out of (\d+)/.exec(text);
  const total = m ? Number(m[3]) : 0;
  const bad = m ? Number(m[2]) : 0;
  counts.passed += total - bad;
  counts.failed += bad;
  if (status !== 0) {
    // The failing tests' output in full: everything but the lines of tests that started or passed.
    process.stdout.write(text.split('\n')
      .filter((line) => !/^\s*Start\s+\d+:/.test(line) && !/Test\s+#\d+: .* Passed/.test(line))
      .join('\n'));
  }
  const what = m ? `${total - bad} passed, ${bad} failed` : 'FAILED (no summary)';
  report(`ctest: ${what} (${seconds(since)}, log: ${path.relative(root, log)})`, status === 0 && m !== null);
}

async function nodeTests() {
  const since = Date.now();
  const log = path.join(logDir, 'node.log');
  // The JavaScript surface, then the benchmark harness's own tests.
  const files = ['test/js', 'bench'].flatMap((dir) => fs.readdirSync(path.join(root, dir))
    .filter((name) => name.endsWith('.test.js'))
    .map((name) => path.join(dir, name)));
  console.log(`node --test: ${files.length} files`);
  const { status, text } = await run(process.execPath, ['--test', '--test-concurrency=' + jobs,
    '--test-reporter=spec', `--test-reporter-destination=${log}`,
    `--test-reporter=${path.join(root, 'scripts', 'test-reporter.js')}`, '--test-reporter-destination=stdout',
    ...files], { log: path.join(logDir, 'node-summary.log'), echo: true });
  const m = /^node: (\d+) passed, (\d+) failed, (\d+) skipped$/m.exec(text);
  if (m) {
    counts.passed += Number(m[1]);
    counts.failed += Number(m[2]);
    counts.skipped += Number(m[3]);
  }
  const what = m ? `${m[1]} passed, ${m[2]} failed, ${m[3]} skipped` : 'FAILED (no summary)';
  report(`node --test: ${what} (${seconds(since)}, log: ${path.relative(root, log)})`, status === 0 && m !== null);
}

async function main() {
  fs.mkdirSync(logDir, { recursive: true });
  console.log(`test: logs in ${path.relative(root, logDir) || logDir}/`);
  // Lint and format first: quick, and a problem shows before the long suites.
  await lint();
  await libcameraHeaders();
  await ctest();
  await nodeTests();
  console.log('\nsummary:');
  for (const line of summary) console.log(`  ${line}`);
  for (const line of skipped) console.log(`  skipped: ${line}`);
  console.log(`tests: ${counts.passed} passed, ${counts.failed} failed, ${counts.skipped} skipped`);
  process.exit(failed ? 1 : 0);
}

main();
