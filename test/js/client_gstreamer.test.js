'use strict';
// GStreamer's libcamerasrc (gstreamer1.0-libcamera) through the simulated camera: NV12 and YUY2
// caps capture the pattern's bytes in the colour space the caps negotiate, videoconvert turns them
// back into the pattern's RGB, and a request for more streams than the camera gives is refused.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const pattern = require('../../sim/pattern.js');
const { runProgram, withoutColour, fastModes } = require('./helpers');
const { findTool, requireTool } = require('./client_tools');

function gstElement(name) {
  const inspect = findTool('gst-inspect-1.0');
  if (!inspect) return false;
  const { status } = spawnSync(inspect, [name], { stdio: 'ignore' });
  return status === 0;
}

// Skips (fails under CI) without gst-launch-1.0 and the elements a pipeline needs.
function requireGstreamer(t, elements = []) {
  if (!requireTool(t, 'gst-launch-1.0', 'gstreamer1.0-tools')) return false;
  if (!requireTool(t, 'libcamerasrc', 'gstreamer1.0-libcamera', gstElement('libcamerasrc'))) return false;
  for (const element of elements) {
    if (!requireTool(t, element, 'gstreamer1.0-plugins-base', gstElement(element))) return false;
  }
  return true;
}

async function gstLaunch(pipeline, options) {
  return runProgram('gst-launch-1.0', ['-q', ...pipeline.split(' ')], { timeoutMs: 30000, ...options });
}

// One frame of the given caps written to a file; `identity eos-after=2` lets the first through.
async function captureOne(caps, convert = '') {
  const result = await gstLaunch(`libcamerasrc ! ${caps} ${convert} ! identity eos-after=2 ! filesink location=frame.raw`);
  assert.equal(result.code, 0, `${caps}: ${result.stderr}`);
  return fs.readFileSync(path.join(result.dir, 'frame.raw'));
}

test('libcamerasrc captures NV12 and YUY2 caps as the camera draws them', async (t) => {
  if (!requireGstreamer(t)) return;
  // Width 48 pads the rows to the camera's 64 bytes; libcamerasrc hands the buffers on as they
  // are. Without colorimetry in the caps the stream keeps the camera's BT.709 of its role.
  const cases = [
    { caps: 'video/x-raw,format=NV12,width=48,height=32', format: 'NV12', colorSpace: 'Rec709' },
    { caps: 'video/x-raw,format=YUY2,width=48,height=32', format: 'YUYV', colorSpace: 'Rec709' },
    // BT.601 limited range as libcamerasrc names libcamera's SMPTE170M (GStreamer's own "bt601"
    // has another transfer function and matches no libcamera colour space).
    { caps: 'video/x-raw,format=NV12,width=48,height=32,colorimetry=2:4:5:4', format: 'NV12', colorSpace: 'SMPTE170M' },
  ];
  for (const { caps, format, colorSpace } of cases) {
    await t.test(caps, async () => {
      const frame = await captureOne(caps);
      const expected = pattern.frame(format, 48, 32, 0, {}, { colorSpace, rowAlignment: 64 }).data;
      assert.ok(frame.equals(expected), `${caps}: the bytes differ from the pattern`);
    });
  }
});

test('videoconvert turns the camera\'s NV12 back into the pattern\'s RGB in either colour space', async (t) => {
  if (!requireGstreamer(t, ['videoconvert'])) return;
  // Width 256: libcamerasrc 0.3 passes no row stride on to videoconvert, so rows must be unpadded.
  const [width, height] = [256, 144];
  for (const colorimetry of ['bt709', '2:4:5:4']) {
    await t.test(colorimetry, async () => {
      const frame = await captureOne(`video/x-raw,format=NV12,width=${width},height=${height},colorimetry=${colorimetry}`,
        '! videoconvert ! video/x-raw,format=RGB');
      const expected = pattern.frame('BGR888', width, height, 0).data; // bytes R, G, B
      assert.equal(frame.length, expected.length);
      let total = 0;
      for (let i = 0; i < expected.length; i++) total += Math.abs(frame[i] - expected[i]);
      // Chroma shared by 2x2 pixels and two roundings leave a little, more at the card's edges.
      const mean = total / expected.length;
      assert.ok(mean < 6, `mean difference ${mean.toFixed(2)} per byte`);
      // The colour patches tell the matrices apart (most of the card is grey, the same in
      // both): there the median byte is 3 or 4 off, 7 or 8 with the other matrix.
      const patches = pattern.area('patches', width, height);
      const differences = [];
      for (let y = patches.y0; y < patches.y1; y++) {
        for (let i = 3 * (y * width + patches.x0); i < 3 * (y * width + patches.x1); i++)
          differences.push(Math.abs(frame[i] - expected[i]));
      }
      differences.sort((a, b) => a - b);
      const median = differences[differences.length >> 1];
      assert.ok(median < 5.5, `median difference on the colour patches ${median}`);
    });
  }
});

test('two pads of one libcamerasrc get the same card at two sizes', async (t) => {
  if (!requireGstreamer(t)) return;
  // Widths of 64-byte multiples: unpadded rows. The first frame of each pad goes to its file.
  const sizes = [[640, 360], [320, 192]];
  const branches = sizes.map(([w, h], i) => `cs.${i ? `src_${i - 1}` : 'src'} ! ` +
    `video/x-raw,format=NV12,width=${w},height=${h},colorimetry=bt709 ! queue ! identity eos-after=2 ! filesink location=${i}.raw`);
  const result = await gstLaunch(`libcamerasrc name=cs ${branches.join(' ')}`);
  assert.equal(result.code, 0, result.stderr);
  // The larger stream sets the crop: the 5:3 stream shows the same 16:9 part, squeezed.
  const streams = sizes.map(([width, height]) => ({ width, height }));
  sizes.forEach(([width, height], i) => {
    const frame = fs.readFileSync(path.join(result.dir, `${i}.raw`));
    const expected = pattern.frame('NV12', width, height, 0, {}, { colorSpace: 'Rec709', rowAlignment: 64, streams }).data;
    assert.ok(frame.equals(expected), `${width}x${height}: the bytes differ from the card`);
  });
});

test('three pads ask for more streams than the camera gives and get a clean refusal', async (t) => {
  if (!requireGstreamer(t)) return;
  const result = await gstLaunch('libcamerasrc name=cs cs.src ! queue ! fakesink ' +
    'cs.src_0 ! queue ! fakesink cs.src_1 ! queue ! fakesink');
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 1, result.stderr);
  assert.match(withoutColour(result.stderr),
    /ERROR Camera \S+:\d+ Invalid number of streams requested: 0 raw and 3 processed/);
  assert.doesNotMatch(result.stderr, /FATAL/);
});

// libcamerasrc 0.3 queues a request before it records it, so a camera that completed a request
// within queueRequest()'s wake-up crashed it ("wrap->request_.get() == request", then SIGSEGV).
// jpegenc is slower than 1000 frames/s: the camera runs out of requests all the time, and each
// one queued then must wait for the sensor's next frame as on a board.
test('libcamerasrc keeps up with a camera it starves of requests at 1000 frames/s', async (t) => {
  if (!requireGstreamer(t, ['jpegenc'])) return;
  const result = await gstLaunch('libcamerasrc ! video/x-raw,format=I420,width=1920,height=1080,framerate=1000/1 ' +
    '! jpegenc ! identity eos-after=300 ! fakesink', { sim: fastModes({ static: true }) });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assert.doesNotMatch(result.stderr, /CRITICAL|SIGSEGV/);
});

// The default camera's sensor modes bound the frame rate as a Raspberry Pi camera module 3's do
// (56 frames a second at the full sensor, 120 binned): libcamerasrc reads FrameDurationLimits
// after configure() and clamps the caps' framerate to them, so a rate beyond the mode the size
// needs is not what it gets, and one within it runs.
test('libcamerasrc gets the frame rate the sensor mode of its size allows', async (t) => {
  if (!requireGstreamer(t)) return;
  const cases = [
    { size: 'width=320,height=240', asked: '300/1', given: '120/1' },
    { size: 'width=1920,height=1080', asked: '120/1', given: '56/1' },
  ];
  for (const { size, asked, given } of cases) {
    // The source pad's caps (printed by -v) carry the clamped rate; downstream's fixed rate then
    // no longer matches, and the pipeline is stopped once the caps showed.
    const result = await runProgram('gst-launch-1.0',
      ['-v', 'libcamerasrc', '!', `video/x-raw,format=NV12,${size},framerate=${asked}`, '!', 'fakesink'], {
        timeoutMs: 30000,
        onStart: (child) => {
          let out = '';
          child.stdout.on('data', (data) => {
            out += data;
            if (/GstLibcameraPad:src: caps = /.test(out)) child.kill('SIGINT');
          });
        },
      });
    const caps = /GstLibcameraPad:src: caps = (.*)/.exec(result.stdout);
    assert.ok(caps, `${size}: ${result.stdout}\n${result.stderr}`);
    assert.match(caps[1], new RegExp(`framerate=\\(fraction\\)${given}`), `${size} at ${asked}`);
  }
  const within = await gstLaunch('libcamerasrc ! video/x-raw,format=NV12,width=320,height=240,framerate=120/1 ' +
    '! identity eos-after=30 ! fakesink');
  assert.equal(within.code, 0, within.stderr);
});

// Buffers per role as a Raspberry Pi's pipeline counts them: a still capture gets one, which
// libcamerasrc queues again as soon as the sink lets it go (a sink that keeps its last sample
// would hold it and stall the stream, on a board too), and a video recording four.
test('libcamerasrc gets the buffers a board gives each role: one for a still capture, four for video', async (t) => {
  if (!requireGstreamer(t)) return;
  for (const [role, count] of [['still-capture', 1], ['video-recording', 4]]) {
    const result = await gstLaunch(`libcamerasrc src::stream-role=${role} ! video/x-raw,format=I420,width=320,height=240 ` +
      '! fakesink sync=false enable-last-sample=false num-buffers=20');
    assert.equal(result.code, 0, `${role}: ${result.stderr}`);
    assert.deepEqual(result.trace.filter((e) => e.event === 'allocate').map((e) => e.count), [count], role);
    assert.ok(result.trace.filter((e) => e.event === 'complete').length >= 20, role);
  }
});

// A webcam offers fixed sizes: caps for another one fail negotiation at once, as with a real
// webcam (a range with steps of 1 made libcamerasrc offer width=[320,1920] and hang).
test('libcamerasrc refuses a size a webcam does not offer', async (t) => {
  if (!requireGstreamer(t)) return;
  const result = await gstLaunch('libcamerasrc ! video/x-raw,format=YUY2,width=800,height=600 ! fakesink',
    { env: { LENTORA_SIM_CONFIG: '{"cameras":[{"pipeline":"uvc"}]}' } });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 1, result.stderr);
  assert.match(result.stdout + result.stderr, /not-negotiated/);
});
