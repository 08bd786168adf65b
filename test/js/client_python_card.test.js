'use strict';
// The simulated camera's test card through libcamera's Python bindings: every stream of a request
// shows the one card scaled from the sensor, ScalerCrop crops it as a Raspberry Pi applies it and
// reports the crop applied, the lens blurs the card's detail and FocusFoM follows, and an
// autofocus scan ends where FocusFoM peaks.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const pattern = require('../../sim/pattern.js');
const { runProgram } = require('./helpers');
const { requireTool, bindingsDir, debianPython } = require('./client_tools');

const SENSOR = { width: 2304, height: 1296 };
const capture = path.join(__dirname, 'python_capture.py');

async function pythonCapture(t, plan, sim = true) {
  if (!requireTool(t, 'python3', 'python3')) return null;
  const dir = bindingsDir();
  if (!requireTool(t, 'libcamera (Python)', 'python3-libcamera', dir)) return null;
  const result = await runProgram(debianPython(), [capture, JSON.stringify(plan)],
    { sim, env: { PYTHONPATH: dir }, timeoutMs: 60000 });
  assert.equal(result.code, 0, result.stderr);
  return JSON.parse(result.stdout);
}

const bytesOf = (frame, i) => Buffer.from(frame.data[i], 'hex');

// Controls set one after another, each on the request that goes back after 2, 8, 14 ...
// completions; the frame kept of each is one the camera took with it (the four requests in
// flight ahead of it completed first).
function phases(sets) {
  const controls = sets.map((set, i) => ({ after: 2 + 6 * i, set }));
  const keep = controls.map((c) => c.after + 5);
  return { controls, keep, frames: keep[keep.length - 1] + 1 };
}

test('two streams of one request show the same card, scaled, with the frame counter readable in both', async (t) => {
  const sizes = [[640, 360], [320, 240]];
  const report = await pythonCapture(t, { sizes, frames: 4, keep: [1, 3] });
  if (!report) return;
  assert.equal(report.status, 'Status.Valid');
  const streams = sizes.map(([width, height]) => ({ width, height }));
  // The largest stream's aspect sets the crop: the 4:3 stream shows the same 16:9 part, squeezed.
  const crop = pattern.defaultCrop(SENSOR, streams);
  const rectangle = (r) => [r.x, r.y, r.width, r.height];
  for (const frame of report.frames) assert.deepEqual(frame.metadata.ScalerCrop, rectangle(crop));
  // camera.controls after configure(): the minimum crop, the sensor, and this configuration's crop.
  assert.deepEqual(report.scalerCrop, [[0, 0, 32, 32], [0, 0, SENSOR.width, SENSOR.height], rectangle(crop)]);
  for (const frame of report.frames.filter((f) => f.data)) {
    sizes.forEach(([width, height], i) => {
      const expected = pattern.frame('BGR888', width, height, frame.sequence, {}, { rowAlignment: 64, streams }).data;
      assert.ok(bytesOf(frame, i).equals(expected), `frame ${frame.sequence} at ${width}x${height}`);
      assert.equal(pattern.sequenceOf(bytesOf(frame, i), width, height, { streams }, report.strides[i], 'BGR888'),
        frame.sequence, `the strip of frame ${frame.sequence} at ${width}x${height}`);
    });
  }
});

test('ScalerCrop crops the card and the metadata reports the crop applied, bounded to the sensor', async (t) => {
  const cases = [
    { asked: [576, 324, 1152, 648], applied: [576, 324, 1152, 648] }, // the middle, zoomed 2x
    // Too small: grown to the minimum at its own aspect ratio, then moved onto the sensor.
    { asked: [2290, 1290, 4, 2], applied: [2240, 1264, 64, 32] },
    { asked: [-100, -100, 5000, 400], applied: [0, 0, 2304, 400] },
  ];
  const sizes = [[320, 180]];
  const { controls, keep, frames } = phases(cases.map((c) => ({ ScalerCrop: c.asked })));
  const report = await pythonCapture(t, { sizes, frames, controls, keep });
  if (!report) return;
  cases.forEach((c, i) => {
    const crop = pattern.scalerCrop(c.asked, SENSOR);
    assert.deepEqual([crop.x, crop.y, crop.width, crop.height], c.applied, 'pattern.js applies it as the camera does');
    const frame = report.frames[keep[i]];
    assert.deepEqual(frame.metadata.ScalerCrop, c.applied, `crop ${c.asked}`);
    const expected = pattern.frame('BGR888', 320, 180, frame.sequence, { ScalerCrop: c.asked }, { rowAlignment: 64 }).data;
    assert.ok(bytesOf(frame, 0).equals(expected), `frame ${frame.sequence} shows crop ${c.applied}`);
  });
  const before = pattern.defaultCrop(SENSOR, [{ width: 320, height: 180 }]);
  assert.deepEqual(report.frames[0].metadata.ScalerCrop, [before.x, before.y, before.width, before.height]);
});

test('the lens blurs the card\'s detail away from the scene\'s focus, and FocusFoM says how sharp it is', async (t) => {
  const positions = [1, 1.5, 4, 0];
  const { controls, keep, frames } = phases(positions.map((p) => ({ LensPosition: p })));
  const report = await pythonCapture(t, { sizes: [[320, 180]], frames, controls, keep });
  if (!report) return;
  const foms = positions.map((p, i) => {
    const frame = report.frames[keep[i]];
    assert.equal(frame.metadata.LensPosition, p);
    const expected = pattern.frame('BGR888', 320, 180, frame.sequence, { LensPosition: p }, { rowAlignment: 64 }).data;
    assert.ok(bytesOf(frame, 0).equals(expected), `frame ${frame.sequence} at lens position ${p}`);
    assert.equal(frame.metadata.FocusFoM, pattern.focusFoM(SENSOR, pattern.blurRadius(p, 1, SENSOR.width)));
    return frame.metadata.FocusFoM;
  });
  // The scene stands 1 m away: sharpest at 1 dioptre, less so the further the lens is from it.
  assert.ok(foms[0] > foms[1] && foms[1] > foms[2] && foms[1] > foms[3], `FocusFoM ${foms}`);
  // Only the detail blurs: the rest of the card is the same at every lens position.
  const [sharp, blurred] = [keep[0], keep[2]].map((k) => bytesOf(report.frames[k], 0));
  const detail = pattern.area('detail', 320, 180);
  const stride = report.strides[0];
  let outside = 0, inside = 0;
  for (let y = 0; y < 180; y++) {
    for (let x = 0; x < 320; x++) {
      const i = y * stride + 3 * x;
      const differs = sharp[i] !== blurred[i] || sharp[i + 1] !== blurred[i + 1];
      const inDetail = x >= detail.x0 - 1 && x <= detail.x1 && y >= detail.y0 - 1 && y <= detail.y1;
      const inFrameElements = ['strip', 'digits', 'track'].some((name) => {
        const a = pattern.area(name, 320, 180);
        return x >= a.x0 - 1 && x <= a.x1 && y >= a.y0 - 1 && y <= a.y1;
      });
      if (differs && inDetail) inside++;
      else if (differs && !inFrameElements) outside++;
    }
  }
  assert.equal(outside, 0);
  assert.ok(inside > 1000, `${inside} detail pixels changed`);
});

test('Contrast, Saturation and Sharpness change the card as the ISP applies them', async (t) => {
  const sets = [{ Contrast: 1.5 }, { Saturation: 0 }, { Saturation: 2 }, { Sharpness: 0 }, { Sharpness: 8 }];
  const { controls, keep, frames } = phases(sets);
  const report = await pythonCapture(t, { sizes: [[320, 180]], frames, controls, keep });
  if (!report) return;
  const patches = pattern.area('patches', 320, 180);
  const stride = report.strides[0];
  let inForce = {};
  sets.forEach((set, i) => {
    inForce = { ...inForce, ...set };
    const frame = report.frames[keep[i]];
    const expected = pattern.frame('BGR888', 320, 180, frame.sequence, inForce, { rowAlignment: 64 }).data;
    assert.ok(bytesOf(frame, 0).equals(expected), `frame ${frame.sequence} with ${JSON.stringify(inForce)}`);
  });
  // Saturation 0 leaves the colour patches grey: R = G = B in the middle of the red one.
  const grey = bytesOf(report.frames[keep[1]], 0);
  const at = Math.floor((patches.y0 + patches.y1) / 2) * stride + 3 * (patches.x0 + 2);
  assert.ok(grey[at] === grey[at + 1] && grey[at + 1] === grey[at + 2], 'a grey patch');
  const red = bytesOf(report.frames[keep[2]], 0);
  assert.ok(red[at] > red[at + 1] + 100, 'saturation 2 makes the red patch redder');
});

test('an autofocus scan searches on FocusFoM and rests where it peaks: the scene\'s distance', async (t) => {
  // The card 0.4 m away: in focus at 2.5 dioptres. Auto mode, triggered on the third request.
  const sim = { cameras: [{ sceneDistance: 0.4 }] };
  const controls = [{ after: 0, set: { AfMode: 1, FrameDurationLimits: [5000, 5000] } },
    { after: 2, set: { AfTrigger: 0 } }];
  const report = await pythonCapture(t, { sizes: [[320, 180]], frames: 80, until: 'focused', controls }, sim);
  if (!report) return;
  const frames = report.frames;
  const last = frames[frames.length - 1];
  assert.equal(last.metadata.AfState, 2, `focused within ${frames.length} frames`);
  const scan = frames.filter((f) => f.metadata.AfState === 1);
  assert.ok(scan.length > 4, 'a frame per lens position tried');
  assert.ok(new Set(scan.map((f) => f.metadata.LensPosition)).size > 4);
  // Every frame's figure is that of its lens position; the scan ends at the best it saw.
  for (const f of frames)
    assert.equal(f.metadata.FocusFoM, pattern.focusFoM(SENSOR, pattern.blurRadius(f.metadata.LensPosition, 2.5, SENSOR.width)));
  assert.equal(last.metadata.FocusFoM, Math.max(...frames.map((f) => f.metadata.FocusFoM)));
  assert.ok(Math.abs(last.metadata.LensPosition - 2.5) <= 1 / 64, `lens at ${last.metadata.LensPosition}`);
  assert.equal(last.metadata.FocusFoM, pattern.focusFoM(SENSOR, 0), 'as sharp as the card gets');
});

test('a raw stream shows the card of the same request, mosaicked, exposed before the ISP\'s colour gains', async (t) => {
  // A small sensor keeps the raw frames small: 640x360, its 320x180 mode binned by two.
  const sensor = { width: 640, height: 360 };
  const sets = [{}, { ExposureTime: 20000, AnalogueGain: 1.25, ColourGains: [2, 0.5], Brightness: 0.1 }];
  const { controls, keep, frames } = phases(sets);
  const report = await pythonCapture(t, { sizes: [[320, 180]], raw: [320, 180], frames, controls, keep },
    { cameras: [{ sensor }] });
  if (!report) return;
  assert.deepEqual(report.formats, ['BGR888', 'SBGGR10']);
  const [stride, rawStride] = report.strides;
  sets.forEach((set, i) => {
    const frame = report.frames[keep[i]];
    const options = { sensor, rowAlignment: 64 };
    const picture = pattern.frame('BGR888', 320, 180, frame.sequence, set, options).data;
    assert.ok(bytesOf(frame, 0).equals(picture), `the processed frame ${frame.sequence} with ${JSON.stringify(set)}`);
    // The sensor's exposure alone: the colour gains and brightness are the ISP's.
    const exposed = { ExposureTime: set.ExposureTime, AnalogueGain: set.AnalogueGain };
    const raw = bytesOf(frame, 1);
    assert.ok(raw.equals(pattern.frame('SBGGR10', 320, 180, frame.sequence, exposed, options).data),
      `the raw frame ${frame.sequence} exposed with ${JSON.stringify(exposed)}`);
    assert.equal(pattern.rawSequenceOf(raw, 'SBGGR10', 320, 180, rawStride, { sensor }), frame.sequence, 'the raw strip');
    assert.equal(pattern.sequenceOf(bytesOf(frame, 0), 320, 180, { sensor }, stride, 'BGR888'), frame.sequence,
      'the processed strip');
  });
});
