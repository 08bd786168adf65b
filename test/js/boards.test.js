'use strict';
// The main capture and control paths under simulated cameras that behave like the boards'
// pipelines: JPEG and RGB at once, RGB bytes exactly the camera's picture, JPEG frames decoding
// to it, and manual exposure and gain showing in the picture and given back to automatic
// exposure with 0.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { runCamera, traceEvents, jpegSize } = require('./camera_fixture');
const pattern = require('../../sim/pattern.js');

const JPEG = { width: 200, height: 120 }; // 200 is not a multiple of 16: raw16 narrows it
const RGB = { width: 96, height: 64 };

// Name, scenario, and what the camera must have made of the configuration: raw format, JPEG
// stream format and size, RGB stream format, and whether it has libcamera 0.5's mode controls.
const boards = [
  { name: 'default camera', sim: true, raw: 'SBGGR10', jpeg: 'YUV420', rgb: 'RGB888', jpegWidth: 200 },
  { name: '16-bit raw pipeline', sim: { cameras: [{ pipeline: 'raw16' }] },
    raw: 'SBGGR16', jpeg: 'YUV420', rgb: 'RGB888', jpegWidth: 192 },
  { name: 'packed raw pipeline', sim: { cameras: [{ pipeline: 'packedRaw' }] },
    raw: 'SBGGR10_CSI2P', jpeg: 'YUV420', rgb: 'RGB888', jpegWidth: 200 },
  { name: 'libcamera 0.5 controls', sim: { cameras: [{ controlVersion: '0.5' }] },
    raw: 'SBGGR10', jpeg: 'YUV420', rgb: 'RGB888', jpegWidth: 200, modes: true },
  { name: 'NV12 and XRGB8888 pipeline', sim: { cameras: [{ pipeline: 'semiPlanar' }] },
    raw: 'SBGGR10', jpeg: 'NV12', rgb: 'XRGB8888', jpegWidth: 200 },
  { name: 'NV12 and XRGB8888 pipeline with padded rows',
    sim: { cameras: [{ pipeline: 'semiPlanar', rowAlignment: 256 }] },
    raw: 'SBGGR10', jpeg: 'NV12', rgb: 'XRGB8888', jpegWidth: 200, rgbStride: 512 },
  { name: 'NV21 camera', sim: { cameras: [{ processedFormats: ['NV21', 'RGB888'] }] },
    raw: 'SBGGR10', jpeg: 'NV21', rgb: 'RGB888', jpegWidth: 200 },
  // YUYV is a last resort: an ISP that also offers it gives NV12 and XRGB8888, as cam gets.
  { name: 'ISP offering NV12, YUYV and XRGB8888',
    sim: { cameras: [{ processedFormats: ['NV12', 'YUYV', 'XRGB8888'] }] },
    raw: 'SBGGR10', jpeg: 'NV12', rgb: 'XRGB8888', jpegWidth: 200 },
  { name: 'YUYV listed first, NV21 beside it', sim: { cameras: [{ processedFormats: ['YUYV', 'NV21', 'RGB888'] }] },
    raw: 'SBGGR10', jpeg: 'NV21', rgb: 'RGB888', jpegWidth: 200 },
  { name: '16-bit raw with libcamera 0.5 controls',
    sim: { cameras: [{ pipeline: 'raw16', controlVersion: '0.5' }] },
    raw: 'SBGGR16', jpeg: 'YUV420', rgb: 'RGB888', jpegWidth: 192, modes: true },
];

// What the program sets in each phase, and the controls the picture then shows.
const phases = [
  { set: null, inForce: {} },
  // An exposure within the 10 ms frame of 100 fps: a longer one would be cut to the frame.
  { set: { exposureTime: 8000, analogueGain: 2 }, inForce: { exposureTime: 8000, analogueGain: 2 } },
  { set: { exposureTime: 0, analogueGain: 0 }, inForce: {} },
];

// The child moves to the next phase once three RGB frames in a row show the current one, and
// gives up after 90 frames in a phase. It keeps the JPEG frames of the RGB frames that matched.
const program = `
  const pattern = require(${JSON.stringify(path.resolve(__dirname, '../../sim/pattern.js'))});
  const phases = ${JSON.stringify(phases)};
  const camera = new Camera({ streams: [
    { type: 'jpeg', width: ${JPEG.width}, height: ${JPEG.height} },
    { type: 'rgb', width: ${RGB.width}, height: ${RGB.height} },
  ], controls: { targetFps: 100 } });
  const jpegs = new Map();
  const matched = [];
  const rgb = [];
  let phase = 0, inPhase = 0, inARow = 0;
  function finish(ok) {
    camera.stop();
    const picked = matched.filter((m) => jpegs.has(m.sequence))
      .map((m) => ({ ...m, jpeg: jpegs.get(m.sequence).toString('base64') }));
    report({ ok, phase, rgb, picked, controls: camera.getControls() });
    process.exit(0);
  }
  // A JPEG frame comes after the RGB frame of its request, as many frames later as the encoder
  // is behind (a slow processor is): the capture ends once a JPEG of each phase's matched frames
  // is in, or after 10 s.
  function awaitJpegs(until) {
    const have = (p) => matched.some((m) => m.phase === p && jpegs.has(m.sequence));
    if (phases.every((_, p) => have(p)) || Date.now() > until) return finish(true);
    setTimeout(() => awaitJpegs(until), 20);
  }
  camera.on('frame', ({ stream, frame }) => {
    if (stream === 'jpeg') {
      jpegs.set(frame.sequence, Buffer.from(frame.data));
      return;
    }
    if (phase === phases.length) return;
    // The JPEG stream, the larger, sets the crop both show.
    const streams = camera.getConfiguration().streams.map(({ width, height }) => ({ width, height }));
    const expect = (p) => frame.data.equals(pattern.rgb888(${RGB.width}, ${RGB.height},
      frame.sequence, phases[p].inForce, { streams }));
    const now = expect(phase);
    rgb.push({ phase, sequence: frame.sequence, size: frame.data.length, now,
      before: phase > 0 && expect(phase - 1) });
    inPhase++;
    inARow = now ? inARow + 1 : 0;
    if (now) matched.push({ phase, sequence: frame.sequence });
    if (inARow === 3) {
      if (++phase === phases.length) return awaitJpegs(Date.now() + 10000);
      camera.setControls(phases[phase].set);
      inPhase = inARow = 0;
    } else if (inPhase === 90) {
      finish(false);
    }
  });
  camera.start();
`;

// Decodes a JPEG with Debian's ffmpeg into packed B, G, R rows. ffmpeg is a tool here, not
// code under test: it runs without the sanitizer runtime a sanitizer run preloads.
function decodeJpeg(bytes) {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const out = spawnSync('ffmpeg', ['-v', 'error', '-f', 'mjpeg', '-i', 'pipe:0',
    '-f', 'rawvideo', '-pix_fmt', 'bgr24', 'pipe:1'], { input: bytes, env, maxBuffer: 1 << 26 });
  if (out.error) throw out.error;
  assert.equal(out.status, 0, out.stderr.toString());
  return out.stdout;
}

function meanDifference(a, b) {
  assert.equal(a.length, b.length);
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

for (const board of boards) {
  test(`capture and controls on the ${board.name}`, async () => {
    const { report, code, stderr, trace } = await runCamera(program, { sim: board.sim });
    assert.equal(code, 0, stderr);
    assert.ok(report.ok, `stuck in phase ${report.phase}: ${JSON.stringify(report.rgb.slice(-5))}`);

    // The camera configured what this board's pipeline gives.
    const [configured] = traceEvents(trace, 'configure');
    const [raw, jpeg, rgb] = configured.streams;
    assert.deepEqual([raw.format, jpeg.format, rgb.format], [board.raw, board.jpeg, board.rgb]);
    assert.deepEqual([jpeg.width, jpeg.height], [board.jpegWidth, JPEG.height]);
    if (board.rgbStride) assert.equal(rgb.stride, board.rgbStride);

    // RGB bytes: every frame is exactly the picture of its phase, or of the phase before while
    // the new values are on their way; each phase was seen.
    for (const frame of report.rgb) {
      assert.equal(frame.size, RGB.width * RGB.height * 3);
      assert.ok(frame.now || frame.before, `frame ${frame.sequence} of phase ${frame.phase}`);
    }

    // JPEG frames: each phase's decodes to the camera's picture at the adjusted size.
    for (let p = 0; p < phases.length; p++) {
      const picked = report.picked.find((m) => m.phase === p);
      assert.ok(picked, `a JPEG frame of phase ${p}`);
      const bytes = Buffer.from(picked.jpeg, 'base64');
      assert.deepEqual(jpegSize(bytes), { width: board.jpegWidth, height: JPEG.height });
      const expected = pattern.rgb888(board.jpegWidth, JPEG.height, picked.sequence, phases[p].inForce,
        { streams: [{ width: board.jpegWidth, height: JPEG.height }, RGB] });
      const difference = meanDifference(decodeJpeg(bytes), expected);
      assert.ok(difference < 6, `phase ${p}: mean difference ${difference}`);
    }

    // What the program set is what it reads back.
    assert.equal(report.controls.exposureTime, 0);
    assert.equal(report.controls.analogueGain, 0);

    // On a libcamera 0.5 camera each value went with its mode: Manual, then Auto for 0.
    const written = traceEvents(trace, 'queue').map((q) => q.controls).filter((c) => 'ExposureTime' in c);
    assert.ok(written.length >= 2);
    for (const controls of written) {
      const mode = controls.ExposureTime === 0 ? 0 : 1;
      if (board.modes) {
        assert.equal(controls.ExposureTimeMode, mode);
        assert.equal(controls.AnalogueGainMode, mode);
      } else {
        assert.ok(!('ExposureTimeMode' in controls) && !('AnalogueGainMode' in controls));
      }
    }
  });
}
