#!/usr/bin/env node
// Configures and builds the addon, the simulated camera stack and the C++ tests with CMake.
// Runs as the package's install script; extra CMake options may follow on the command line.
'use strict';

const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.LENTORA_BUILD_DIR
  ? path.resolve(process.env.LENTORA_BUILD_DIR)
  : path.join(root, 'build');

function run(cmd, args) {
  const result = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (result.error) {
    console.error(`lentora.js: cannot run ${cmd}: ${result.error.message}`);
    console.error('lentora.js: install the system packages first (scripts/setup on Debian 12)');
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status ?? 1);
}

const jobs = String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 8)));
run('cmake', [
  '-S', root, '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_EXECUTABLE=${process.execPath}`,
  ...process.argv.slice(2),
]);
run('cmake', ['--build', buildDir, '--parallel', jobs]);
