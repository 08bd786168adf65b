'use strict';
// Packaging: `npm pack` yields a tarball that carries the sources the build needs and no tests;
// installed into an empty folder it builds, and a smoke script run under lentora-sim from the
// installed package opens the simulated camera and receives a frame.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./helpers');

const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

// The environment of a user's shell: nothing that points at this checkout's builds, that an npm
// script run would add, or that a sanitizer run preloads into every process.
function cleanEnv() {
  const env = {};
  const dropped = new Set(['LD_LIBRARY_PATH', 'LD_PRELOAD', 'NODE_PATH', 'NODE_OPTIONS', 'INIT_CWD']);
  for (const [key, value] of Object.entries(process.env)) {
    if (key.startsWith('npm_') || key.startsWith('LENTORA_') || /^[A-Z]+SAN_OPTIONS$/.test(key) ||
        dropped.has(key))
      continue;
    env[key] = value;
  }
  // But the camera's lock folder of this test process: the suites beside it use the same camera.
  env.LENTORA_SIM_LOCK_DIR = process.env.LENTORA_SIM_LOCK_DIR;
  return env;
}

function run(cmd, args, options) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

// The program an application writes, in TypeScript; compiled by tsc under `module: nodenext` as an
// ES module in one application and as CommonJS in the other, then run on the simulated camera.
const smokeProgram = `import { Camera, CameraEvent, controls } from 'lentora.js';

const camera = new Camera({ streams: [{ type: 'jpeg', width: 320, height: 240 }] });
camera.on('frame', (event: CameraEvent) => {
  if (event.type === 'error') {
    console.error('camera error: ' + event.error);
    process.exit(1);
  }
  const { data, sequence } = event.frame;
  const jpeg = data[0] === 0xff && data[1] === 0xd8;
  camera.stop();
  console.log(JSON.stringify({ stream: event.stream, bytes: data.length, jpeg, sequence,
    awbCustom: controls.AwbMode.CUSTOM }));
  // Nothing else to do: the program ends by itself.
});
if (!camera.start())
  console.error('start returned false');
`;

const tsc = require.resolve('typescript/bin/tsc');

// What an install left in the package's build folder: the files that were built.
function builtFiles(dir) {
  const found = [];
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'CMakeFiles') walk(full);
      } else if (/\.(node|so(\.\d+)*|a)$/.test(entry.name) || (fs.statSync(full).mode & 0o100)) {
        found.push(path.relative(dir, full));
      }
    }
  };
  walk(dir);
  return found.sort();
}

test('npm pack yields a package that installs the addon alone, and ES module and CommonJS applications capture with it', { timeout: 20 * 60 * 1000 }, async (t) => {
  const work = tempDir('lentora-pack-');
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const env = cleanEnv();
  const pack = await run(npm, ['pack', '--json', '--pack-destination', work], { cwd: root, env });
  assert.equal(pack.code, 0, pack.stderr);
  const [info] = JSON.parse(pack.stdout);
  const files = info.files.map((f) => f.path);

  // What the build needs is in; tests, fixtures, benchmarks and build output are not.
  for (const needed of ['package.json', 'README.md', 'LICENSE', 'CHANGELOG.md', 'docs/api.md', 'index.js', 'index.mjs', 'index.d.ts',
    'CMakeLists.txt', 'bin/lentora-sim', 'scripts/build.js', 'scripts/jobs.js', 'scripts/setup',
    'lcam/CMakeLists.txt', 'lcam/camera_manager.h', 'binding/CMakeLists.txt', 'binding/module.cc',
    'sim/CMakeLists.txt', 'examples/snapshot.js', 'examples/mjpeg-server.js',
    'examples/mjpeg-server/index.html'])
    assert.ok(files.includes(needed), `${needed} is missing from the package`);
  const isTestFile = (name) => /(^|\/)test_|_test\.|fixture/.test(name);
  for (const dir of ['lcam', 'binding', 'sim']) {
    const onDisk = fs.readdirSync(path.join(root, dir))
      .filter((f) => /\.(cc|h|txt|py|js)$/.test(f) && !isTestFile(f));
    for (const file of onDisk)
      assert.ok(files.includes(`${dir}/${file}`), `${dir}/${file} is missing from the package`);
  }
  const unwanted = files.filter((f) => isTestFile(f) ||
    /^(test|bench|build[^/]*|node_modules|\.ci|\.git)\//.test(f));
  assert.deepEqual(unwanted, []);
  const mode = info.files.find((f) => f.path === 'bin/lentora-sim').mode;
  assert.ok(mode & 0o100, 'bin/lentora-sim is executable');

  const apps = [
    { name: 'esm', manifest: { name: 'esm-app', private: true, type: 'module' } },
    { name: 'cjs', manifest: { name: 'cjs-app', private: true } },
  ];
  for (const app of apps) {
    // An empty application folder installs the tarball; the dependencies come from the npm cache.
    const dir = path.join(work, app.name);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(app.manifest));
    const started = Date.now();
    const install = await run(npm, ['install', '--prefer-offline', '--no-audit', '--no-fund',
      '--foreground-scripts', path.join(work, info.filename)], { cwd: dir, env });
    const installSeconds = (Date.now() - started) / 1000;
    assert.equal(install.code, 0, `npm install failed:\n${install.stdout}\n${install.stderr}`);
    const installed = path.join(dir, 'node_modules', 'lentora.js');
    assert.ok(!fs.existsSync(path.join(installed, 'test')), 'no tests in the installed package');
    const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
    assert.ok(fs.existsSync(path.join(installed, manifest.types)), 'the declarations "types" names');

    // The install compiles the addon and its engine, nothing else: no simulated camera, no tests.
    const built = builtFiles(path.join(installed, 'build'));
    assert.deepEqual(built.filter((f) => !/^lcam\/liblcam\.a$/.test(f)), ['lentora.js.node'],
      `the install built ${built.join(', ')}`);
    t.diagnostic(`${app.name}: npm install took ${installSeconds.toFixed(1)} s and built ${built.join(', ')}`);

    // The application's own program, type-checked as the application's module kind.
    fs.writeFileSync(path.join(dir, 'smoke.ts'), smokeProgram);
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, target: 'ES2022', module: 'nodenext', moduleResolution: 'nodenext',
        types: ['node'], typeRoots: [path.join(root, 'node_modules', '@types')], skipLibCheck: false,
      },
      files: ['smoke.ts'],
    }));
    const compiled = await run(process.execPath, [tsc, '-p', 'tsconfig.json'], { cwd: dir, env });
    assert.equal(compiled.code, 0, `tsc rejected the ${app.name} program:\n${compiled.stdout}${compiled.stderr}`);
    const output = fs.readFileSync(path.join(dir, 'smoke.js'), 'utf8');
    assert.match(output, app.name === 'esm' ? /^import \{/m : /require\("lentora\.js"\)/,
      `${app.name}: tsc emitted the module kind asked for`);

    // The first run of lentora-sim builds the simulated camera stack, later runs use it.
    for (const round of [1, 2]) {
      const simStarted = Date.now();
      const smoke = await run(npm, ['exec', '--no', '--', 'lentora-sim', process.execPath, 'smoke.js'],
        { cwd: dir, env });
      assert.equal(smoke.code, 0, `smoke program failed:\n${smoke.stdout}\n${smoke.stderr}`);
      assert.equal(smoke.stderr.includes('building the simulated camera stack'), round === 1, smoke.stderr);
      const report = JSON.parse(smoke.stdout.trim().split('\n').pop());
      assert.equal(report.stream, 'jpeg');
      assert.equal(report.jpeg, true);
      assert.ok(report.bytes > 100);
      assert.equal(report.awbCustom, 7);
      if (round === 1)
        t.diagnostic(`${app.name}: first lentora-sim run (builds the simulated camera) took ${((Date.now() - simStarted) / 1000).toFixed(1)} s`);
    }
  }
});
