'use strict';
// RGB frame copies reused after garbage collection: every frame still carries its own bytes, in a
// Buffer of its stream's size, and Buffers kept by JavaScript never see their bytes reused.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera } = require('./camera_fixture');

test('reused RGB copies: right bytes per stream and frame, kept Buffers untouched', async () => {
  const streams = [{ width: 64, height: 48 }, { width: 32, height: 24 }];
  const { reports, code, stderr } = await runCamera(`
    const crypto = require('node:crypto');
    const pattern = require(${JSON.stringify(require.resolve('../../sim/pattern.js'))});
    const streams = ${JSON.stringify(streams)};
    const digest = (data) => crypto.createHash('sha256').update(data).digest('hex');
    const camera = new Camera({ streams: streams.map((s) => ({ type: 'rgb', ...s })),
      controls: { targetFps: 500 } });
    const kept = [];
    const wrong = [];
    let count = 0;
    camera.on('frame', ({ frame }) => {
      count++;
      const { data, sequence } = frame;
      // Each frame has the size and the content of exactly one stream's image.
      if (!streams.some((s) => data.equals(pattern.rgb888(s.width, s.height, sequence))))
        wrong.push({ sequence, length: data.length });
      if (count % 7 === 0) kept.push({ data, digest: digest(data) });
      // Collections while capture runs hand the dropped copies back for the next frames.
      if (count % 10 === 0) global.gc();
      if (count === 300) {
        camera.stop();
        report({ wrong, kept: kept.length,
          changed: kept.filter((k) => digest(k.data) !== k.digest).length });
        process.exit(0);
      }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  const [result] = reports;
  assert.deepEqual(result.wrong, []);
  assert.equal(result.kept, 300 / 7 | 0);
  assert.equal(result.changed, 0);
});
