'use strict';
// The package's entry points: ES module and CommonJS imports through the exports map, a clear
// error when the addon is missing or cannot be loaded, and the build's check of the system
// packages before it compiles anything.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, moduleRoot, tempDir } = require('./helpers');

// A folder whose node_modules/lentora.js is this checkout, as an application sees the package.
function appWithPackage(files) {
  const dir = tempDir('lentora-entry-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'lentora.js'), 'dir');
  for (const [name, text] of Object.entries(files))
    fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

function node(args, options) {
  return spawnSync(process.execPath, args, { encoding: 'utf8', ...options });
}

test('ES modules import Camera and controls by name and as the default export', {
  skip: moduleRoot !== root && 'the package entry loads build/, not the build under test',
}, (t) => {
  const dir = appWithPackage({
    'app.mjs': `import { Camera, controls } from 'lentora.js';
import lentora from 'lentora.js';
import { createRequire } from 'node:module';
const required = createRequire(import.meta.url)('lentora.js');
console.log(JSON.stringify({
  keys: Object.keys(lentora), sameCamera: Camera === required.Camera && Camera === lentora.Camera,
  sameControls: controls === required.controls, custom: controls.AwbMode.CUSTOM,
}));
`,
    'app.cjs': `const { Camera, controls } = require('lentora.js');
console.log(JSON.stringify({ camera: typeof Camera, keys: Object.keys(require('lentora.js')),
  custom: controls.AwbMode.CUSTOM }));
`,
  });
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const esm = node(['app.mjs'], { cwd: dir });
  assert.equal(esm.status, 0, esm.stderr);
  assert.deepEqual(JSON.parse(esm.stdout), {
    keys: ['Camera', 'controls'], sameCamera: true, sameControls: true, custom: 7,
  });
  const cjs = node(['app.cjs'], { cwd: dir });
  assert.equal(cjs.status, 0, cjs.stderr);
  assert.deepEqual(JSON.parse(cjs.stdout), { camera: 'function', keys: ['Camera', 'controls'], custom: 7 });
});

// index.js copied beside a build folder that lacks the addon, or holds a file that is none.
const loadCases = [
  { name: 'missing', addon: null, says: /the native addon was not built \(.*build\/lentora\.js\.node is missing\)/ },
  { name: 'not a shared object', addon: 'x'.repeat(4096), says: /cannot be loaded: .*invalid ELF header.*It was built against/s },
];
for (const c of loadCases) {
  test(`an addon that is ${c.name} fails to load with the cause and what to do`, (t) => {
    const dir = tempDir('lentora-load-');
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
    fs.copyFileSync(path.join(root, 'index.mjs'), path.join(dir, 'index.mjs'));
    if (c.addon !== null) {
      fs.mkdirSync(path.join(dir, 'build'));
      fs.writeFileSync(path.join(dir, 'build', 'lentora.js.node'), c.addon);
    }
    for (const entry of ['index.js', 'index.mjs']) {
      const r = node(['-e', `import(${JSON.stringify(path.join(dir, entry))}).catch((e) =>
        console.log(JSON.stringify({ code: e.code, message: e.message, cause: !!e.cause })))`]);
      assert.equal(r.status, 0, r.stderr);
      const error = JSON.parse(r.stdout);
      assert.equal(error.code, 'LENTORA_ADDON_LOAD_FAILED', entry);
      assert.match(error.message, c.says, entry);
      assert.match(error.message, /Run `npm rebuild lentora\.js`/, entry);
      assert.equal(error.cause, true, entry);
    }
  });
}

// pkg-config that finds only the .pc files copied into `dir` (none when `names` is empty).
function pkgConfigWith(names) {
  const dir = tempDir('lentora-pc-');
  for (const name of names) {
    const found = spawnSync('pkg-config', ['--variable=pcfiledir', name], { encoding: 'utf8' });
    assert.equal(found.status, 0, `pkg-config has no ${name} on this machine`);
    fs.copyFileSync(path.join(found.stdout.trim(), `${name}.pc`), path.join(dir, `${name}.pc`));
  }
  return dir;
}

const systemCases = [
  { has: [], says: 'libcamera 0.3 or later, TurboJPEG not found', packages: 'libcamera-dev libturbojpeg0-dev' },
  { has: ['libcamera', 'libcamera-base'], says: 'TurboJPEG not found', packages: 'libturbojpeg0-dev' },
  { has: ['libturbojpeg'], says: 'libcamera 0.3 or later not found', packages: 'libcamera-dev' },
];
for (const c of systemCases) {
  test(`a build without ${c.says.replace(' not found', '')} stops with one message naming the packages`, (t) => {
    const pcDir = pkgConfigWith(c.has);
    const buildDir = tempDir('lentora-nobuild-');
    t.after(() => {
      fs.rmSync(pcDir, { recursive: true, force: true });
      fs.rmSync(buildDir, { recursive: true, force: true });
    });
    const r = node([path.join(root, 'scripts', 'build.js'), '--addon'], {
      env: { ...process.env, PKG_CONFIG_LIBDIR: pcDir, PKG_CONFIG_PATH: '', LENTORA_BUILD_DIR: buildDir },
    });
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '', 'nothing was configured or compiled');
    const lines = r.stderr.trim().split('\n');
    assert.equal(lines.length, 1, r.stderr);
    assert.ok(lines[0].startsWith(`lentora.js: cannot build the addon: ${c.says}.`), lines[0]);
    assert.ok(lines[0].includes(`sudo apt-get install ${c.packages}`), lines[0]);
    assert.deepEqual(fs.readdirSync(buildDir), [], 'CMake never ran');
  });
}
