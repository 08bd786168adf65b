'use strict';
// Every frame says what it is (width, height, stride, format, the stream it came from), and
// getConfiguration() says what the camera made of each stream: sizes the camera adjusted and
// streams of one kind stay told apart, and the RGB bytes are the pattern at the size reported.

const test = require('node:test');
const assert = require('node:assert/strict');
const pattern = require('../../sim/pattern.js');
const { runCamera, jpegSize } = require('./camera_fixture');

// Captures until every stream gave `frames` frames; reports the configuration and each frame's
// description with its bytes.
function capture(streams, sim, frames = 2) {
  return runCamera(`
    const camera = new Camera({ streams: ${streams} });
    const configuration = camera.getConfiguration();
    const seen = [];
    const count = new Map();
    camera.on('frame', (event) => {
      if (event.type !== 'frame') { report({ error: event.error }); process.exit(1); }
      const { data, timestamp, metadata, ...description } = event.frame;
      seen.push({ stream: event.stream, ...description, length: data.length, data: data.toString('base64') });
      count.set(description.streamIndex, (count.get(description.streamIndex) || 0) + 1);
      if (configuration.streams.every((s) => (count.get(s.index) || 0) >= ${frames})) {
        camera.stop();
        report({ configuration, seen, afterStop: camera.getConfiguration() });
        process.exit(0);
      }
    });
    camera.start();
  `, { sim });
}

const cases = [
  { name: 'an odd RGB size becomes the even one below it', streams: "[{ type: 'rgb', width: 641, height: 479 }]",
    sim: true, expect: [{ index: 0, type: 'rgb', width: 640, height: 478, pixelFormat: 'RGB888' }] },
  { name: 'the raw16 pipeline narrows widths to a multiple of 16', streams: "[{ type: 'rgb', width: 650, height: 480 }]",
    sim: { cameras: [{ pipeline: 'raw16' }] },
    expect: [{ index: 0, type: 'rgb', width: 640, height: 480, pixelFormat: 'RGB888' }] },
  { name: 'two RGB streams of transposed sizes, an unknown entry between them',
    streams: "[{ type: 'rgb', width: 64, height: 48 }, { type: 'sketch' }, { type: 'rgb', width: 48, height: 64 }]",
    sim: true, expect: [{ index: 0, type: 'rgb', width: 64, height: 48 }, { index: 2, type: 'rgb', width: 48, height: 64 }] },
  { name: 'XRGB8888 with padded rows is delivered as packed bgr24', streams: "[{ type: 'rgb', width: 50, height: 20 }, { type: 'jpeg', width: 64, height: 48 }]",
    sim: { cameras: [{ pipeline: 'semiPlanar', rowAlignment: 256 }] },
    expect: [{ index: 0, type: 'rgb', width: 50, height: 20, pixelFormat: 'XRGB8888', cameraStride: 256 },
      { index: 1, type: 'jpeg', width: 64, height: 48, pixelFormat: 'NV12', format: 'jpeg', stride: 0 }] },
];

test('frames carry their geometry and stream; getConfiguration() reports what was negotiated', async () => {
  for (const c of cases) {
    const { report, code, stderr } = await capture(c.streams, c.sim);
    assert.equal(code, 0, `${c.name}: ${stderr}`);
    const { configuration, seen, afterStop } = report;
    assert.equal(configuration.streams.length, c.expect.length, c.name);
    c.expect.forEach((expected, i) => {
      const stream = configuration.streams[i];
      for (const [key, value] of Object.entries(expected)) assert.equal(stream[key], value, `${c.name}: streams[${i}].${key}`);
      assert.equal(stream.format, stream.type === 'rgb' ? 'bgr24' : 'jpeg', c.name);
      assert.equal(stream.stride, stream.type === 'rgb' ? stream.width * 3 : 0, c.name);
    });
    assert.ok(configuration.rawStream.width > 0 && configuration.rawStream.pixelFormat, `${c.name}: raw stream`);
    assert.deepEqual(afterStop, configuration, `${c.name}: the same after stop()`);
    for (const frame of seen) {
      const stream = configuration.streams.find((s) => s.index === frame.streamIndex);
      assert.ok(stream, `${c.name}: frame of stream ${frame.streamIndex}`);
      assert.equal(frame.stream, stream.type);
      for (const key of ['width', 'height', 'stride', 'format']) assert.equal(frame[key], stream[key], `${c.name}: ${key}`);
      const bytes = Buffer.from(frame.data, 'base64');
      if (frame.format === 'bgr24') {
        assert.equal(frame.length, frame.stride * frame.height, c.name);
        // The configuration's largest stream sets the crop every stream shows.
        const streams = configuration.streams.map(({ width, height }) => ({ width, height }));
        assert.ok(bytes.equals(pattern.rgb888(frame.width, frame.height, frame.sequence, {}, { streams })),
          `${c.name}: frame ${frame.sequence} of stream ${frame.streamIndex} is the pattern at ${frame.width}x${frame.height}`);
      } else {
        assert.deepEqual(jpegSize(bytes), { width: frame.width, height: frame.height }, c.name);
      }
    }
  }
});

test('a USB camera reports its one stream, its colour space and no raw stream', async () => {
  const { report, code, stderr } = await capture("[{ type: 'rgb', width: 320, height: 240 }]",
    { cameras: [{ pipeline: 'uvc' }] }, 1);
  assert.equal(code, 0, stderr);
  assert.deepEqual(report.configuration, { streams: [{ index: 0, type: 'rgb', width: 320, height: 240,
    format: 'bgr24', stride: 960, pixelFormat: 'YUYV', cameraStride: 640,
    colorSpace: 'Rec709/sRGB/Rec601/Limited' }] });
});
