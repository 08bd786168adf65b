'use strict';
// The demo that `scripts/run demo` runs: it captures, saves JPEG files and exits 0.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, runScript, tempDir } = require('./helpers');

// Preloaded into the demo: its require('..') then loads the build under test.
const useBuild = path.join(__dirname, 'use_build.js');
const { jpegSize } = require('./camera_fixture');

test('on a camera with one stream the demo captures JPEG frames alone and says why', async () => {
  const output = tempDir('lentora-demo-test-');
  const demo = path.join(root, 'examples', 'demo.js');
  const { code, stdout, stderr } = await runScript(
    `process.argv.push('2', ${JSON.stringify(output)}); require(${JSON.stringify(demo)});`,
    { args: ['-r', useBuild], sim: { cameras: [{ pipeline: 'uvc' }] } });
  assert.equal(code, 0, stderr);
  assert.match(stdout, /^The camera gives 1 stream at a time: 2 were asked: capturing JPEG frames only$/m);
  assert.match(stdout, /jpeg \d+ fps \(\d+ bytes\); controls: /);
  assert.equal(fs.readdirSync(output).filter((name) => name.endsWith('.jpg')).length, 3);
});

test('the demo captures both streams, saves JPEG files and exits 0', async () => {
  const output = tempDir('lentora-demo-test-');
  const demo = path.join(root, 'examples', 'demo.js');
  const { code, stdout, stderr } = await runScript(
    `process.argv.push('2', ${JSON.stringify(output)}); require(${JSON.stringify(demo)});`,
    { args: ['-r', useBuild] });
  assert.equal(code, 0, stderr);
  assert.match(stdout, /jpeg \d+ fps \(\d+ bytes\), rgb \d+ fps \(230400 bytes\); controls: .*targetFps=30/);
  const files = fs.readdirSync(output).filter((name) => name.endsWith('.jpg'));
  assert.equal(files.length, 3);
  for (const file of files) {
    assert.deepEqual(jpegSize(fs.readFileSync(path.join(output, file))), { width: 1280, height: 720 });
  }
});
