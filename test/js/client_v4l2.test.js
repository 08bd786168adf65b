'use strict';
// libcamera's V4L2 compatibility layer (libcamerify, from libcamera-v4l2) loads over the simulated
// camera: every symbol it takes from libcamera.so is there. (No /dev/video node exists here, so
// no V4L2 application can go further.)

const test = require('node:test');
const assert = require('node:assert/strict');

const { runProgram } = require('./helpers');
const { requireTool } = require('./client_tools');

test('libcamerify loads its V4L2 layer on the simulated camera', async (t) => {
  if (!requireTool(t, 'libcamerify', 'libcamera-tools')) return;
  // The layer is a separate package; libcamerify says where it looks for it.
  const layer = ['/usr/lib/x86_64-linux-gnu/libcamera/v4l2-compat.so',
    '/usr/lib/aarch64-linux-gnu/libcamera/v4l2-compat.so'].find((f) => require('node:fs').existsSync(f));
  if (!requireTool(t, 'v4l2-compat.so', 'libcamera-v4l2', layer)) return;
  // LD_BIND_NOW resolves every symbol the layer takes from libcamera.so as it loads, so a
  // missing one fails here rather than at the first call. (The layer starts its camera manager
  // only when a V4L2 device node opens, and none exists here.)
  const result = await runProgram('libcamerify', ['cat', '/dev/null'],
    { env: { LD_BIND_NOW: '1' }, timeoutMs: 30000 });
  assert.doesNotMatch(result.stderr, /symbol lookup error|undefined symbol|cannot be preloaded/);
  assert.equal(result.code, 0, result.stderr);
});
