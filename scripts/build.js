#!/usr/bin/env node
// Configures and builds lentora.js with CMake. Runs as the package's install script.
//
//   node scripts/build.js            a checkout: everything (addon, simulated camera, tests,
//                                    benchmarks); an installed package: the addon alone
//   node scripts/build.js --addon    the addon alone
//   node scripts/build.js --sim      the simulated camera stack alone (bin/lentora-sim asks for it
//                                    the first time it runs)
//   node scripts/build.js --addon --sim   both, and nothing else (what the demo needs)
// Other arguments go to CMake, for example -DLENTORA_SANITIZE=address,undefined.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parallelJobs } = require('./jobs');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.LENTORA_BUILD_DIR
  ? path.resolve(process.env.LENTORA_BUILD_DIR)
  : path.join(root, 'build');

const targetOf = { '--addon': 'lentora_addon', '--sim': 'lentora_sim' };
const flags = new Set(process.argv.slice(2).filter((a) => a in targetOf));
const cmakeArgs = process.argv.slice(2).filter((a) => !flags.has(a));
const isCheckout = fs.existsSync(path.join(root, 'test', 'cpp', 'CMakeLists.txt'));
// No flag: everything in a checkout (an empty list builds all), the addon alone when installed.
const targets = flags.size > 0 ? [...flags].map((f) => targetOf[f]) : isCheckout ? [] : [targetOf['--addon']];

function run(cmd, args, options = {}) {
  return spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...options });
}

function fail(message) {
  console.error(`lentora.js: ${message}`);
  process.exit(1);
}

// What the build needs from the system, checked before CMake so that a missing package reads as
// one message naming what to install instead of a compiler or CMake error.
function checkSystem() {
  const has = (cmd, args) => {
    const r = spawnSync(cmd, args, { stdio: 'ignore' });
    return !r.error && r.status === 0;
  };
  const missing = [];
  if (!has('cmake', ['--version'])) missing.push(['CMake', 'cmake']);
  if (!has('c++', ['--version'])) missing.push(['a C++17 compiler', 'g++']);
  if (!has('pkg-config', ['--version'])) {
    missing.push(['pkg-config', 'pkg-config']);
  } else {
    if (!has('pkg-config', ['--atleast-version=0.3', 'libcamera']) ||
        !has('pkg-config', ['--exists', 'libcamera-base']))
      missing.push(['libcamera 0.3 or later', 'libcamera-dev']);
    if (!has('pkg-config', ['--exists', 'libturbojpeg']))
      missing.push(['TurboJPEG', 'libturbojpeg0-dev']);
  }
  if (missing.length === 0) {
    // openh264 is optional: without it the addon builds and only h264 streams are refused.
    if (!has('pkg-config', ['--exists', 'openh264']))
      console.error('lentora.js: openh264 not found: the addon builds without h264 streams. ' +
        'To have them: sudo apt-get install libopenh264-dev, then npm rebuild lentora.js');
    return;
  }
  const what = missing.map(([name]) => name).join(', ');
  const packages = missing.map(([, pkg]) => pkg).join(' ');
  fail(`cannot build the addon: ${what} not found. Install them and run npm install again: ` +
    `sudo apt-get install ${packages} (on Debian 12, libcamera-dev 0.3 comes from bookworm-backports: ` +
    `sudo apt-get install -t bookworm-backports libcamera-dev).`);
}

checkSystem();
const jobs = String(parallelJobs());
for (const args of [
  ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_EXECUTABLE=${process.execPath}`,
    ...cmakeArgs],
  ['--build', buildDir, '--parallel', jobs, ...targets.flatMap((t) => ['--target', t])],
]) {
  const result = run('cmake', args);
  if (result.error) fail(`cannot run cmake: ${result.error.message}`);
  if (result.status !== 0) process.exit(result.status ?? 1);
}
