'use strict';
// libcamera's lc-compliance through the simulated camera, a short selection: five and eight
// requests of every role (fewer than a role's buffers are skipped by lc-compliance),
// each captured, started and stopped, and stopped unbalanced.
// scripts/compliance runs the whole suite.

const test = require('node:test');
const assert = require('node:assert/strict');

const { runProgram } = require('./helpers');
const { requireTool } = require('./client_tools');

const CAMERA_ID = '/base/soc/i2c0mux/i2c@1/imx708@1a';

test('lc-compliance passes its single-stream tests of five and eight requests', async (t) => {
  if (!requireTool(t, 'lc-compliance', 'libcamera-tools')) return;
  // A small sensor keeps the raw buffers cheap to draw.
  const sim = { cameras: [{ sensor: { width: 640, height: 480 } }] };
  const result = await runProgram('lc-compliance', ['-c', CAMERA_ID, '-f', '*_5:*_8'],
    { sim, timeoutMs: 120000 });
  assert.equal(result.code, 0, `${result.stdout}\n${result.stderr}`);
  const passed = /\[ +PASSED +\] (\d+) tests?/.exec(result.stdout);
  assert.ok(passed, result.stdout);
  assert.equal(Number(passed[1]), 24, result.stdout);
  assert.doesNotMatch(result.stdout, /\[ +FAILED +\]/);
});
