#!/usr/bin/env node
// Runs every test suite: the compile check against other libcamera versions, the C++ suites
// through ctest, then the JavaScript suites.
'use strict';

const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');

const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(process.env.LENTORA_BUILD_DIR || path.join(root, 'build'));
const jobs = String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 8)));

function run(cmd, args, options = {}) {
  const result = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...options });
  if (result.error) throw result.error;
  return result.status ?? 1;
}

let failed = 0;
// Lint and format first: quick, and a problem shows before the long suites.
failed |= run(process.execPath, [path.join(root, 'scripts', 'lint.js')]) !== 0;
// The engine and the binding compiled against the libcamera headers of the boards' versions.
failed |= run(path.join(root, 'scripts', 'libcamera-headers'), ['check'],
  { env: { ...process.env, LENTORA_BUILD_DIR: buildDir, LENTORA_JOBS: jobs } }) !== 0;
if (fs.existsSync(path.join(buildDir, 'CTestTestfile.cmake'))) {
  failed |= run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs]) !== 0;
}
// The JavaScript surface, then the benchmark harness's own tests.
const jsTests = ['test/js', 'bench'].flatMap((dir) => fs.readdirSync(path.join(root, dir))
  .filter((name) => name.endsWith('.test.js'))
  .map((name) => path.join(dir, name)));
failed |= run(process.execPath, ['--test', '--test-concurrency=' + jobs, ...jsTests]) !== 0;
process.exit(failed ? 1 : 0);
