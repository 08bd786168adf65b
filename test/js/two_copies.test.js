'use strict';
// Two copies of the addon in one process, as npm nests them when two dependants need different
// versions: they share libcamera's one camera manager (a second would abort the process), so
// both list the same cameras, capture side by side, and know of each other's cameras.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { buildDir, tempDir } = require('./helpers');
const { runCamera } = require('./camera_fixture');

const SCENARIO = { cameras: [{}, {}] };

// Two files with the same addon: two libraries for the loader, each with its own state.
function twoCopies() {
  const dir = tempDir('lentora-copies-');
  return ['a', 'b'].map((name) => {
    const copy = path.join(dir, name, 'lentora.js.node');
    fs.mkdirSync(path.dirname(copy));
    fs.copyFileSync(path.join(buildDir, 'lentora.js.node'), copy);
    return copy;
  });
}

test('two copies of the addon share the camera manager and capture side by side', async () => {
  const [first, second] = twoCopies();
  const { report, code, signal, stderr } = await runCamera(`
    const A = require(${JSON.stringify(first)}).Camera;
    const B = require(${JSON.stringify(second)}).Camera;
    const ids = (Camera) => Camera.list().map((info) => info.id);
    const capture = (camera) => new Promise((resolve) => {
      let frames = 0;
      camera.on('frame', (event) => {
        if (event.type === 'error') resolve(event.error);
        else if (++frames === 5) resolve(frames);
      });
      camera.start();
    });
    (async () => {
      const distinct = A !== B;
      const listed = [ids(A), ids(B)];
      const a = new A({ camera: 0, streams: [{ type: 'rgb', width: 64, height: 48 }] });
      const b = new B({ camera: 1, streams: [{ type: 'jpeg', width: 64, height: 48 }] });
      let busy;
      try {
        new B({ camera: 0 });
      } catch (err) {
        busy = { code: err.code, cause: err.cause };
      }
      const frames = await Promise.all([capture(a), capture(b)]);
      a.stop();
      b.stop();
      // Both let go: the manager is gone, and either copy starts a new one.
      const again = new A({ camera: 1, streams: [{ type: 'rgb', width: 64, height: 48 }] });
      const more = await capture(again);
      again.stop();
      report({ distinct, listed, busy, frames, more, after: ids(B).length });
    })();
  `, { sim: SCENARIO });
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const id = '/base/soc/i2c0mux/i2c@1/imx708@1a';
  assert.deepEqual(report, {
    distinct: true,
    listed: [[id, `${id}/1`], [id, `${id}/1`]],
    busy: { code: 'LENTORA_CAMERA_BUSY',
      cause: `Camera ${id} is open in another Camera of this program: stop() that one (or let it be collected) first.` },
    frames: [5, 5],
    more: 5,
    after: 2,
  });
});
