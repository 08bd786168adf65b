'use strict';
// libcamera's own clients on every simulated pipeline: cam, lc-compliance, GStreamer's
// libcamerasrc and the Python bindings each capture from a camera acting as each pipeline
// handler and get the formats that pipeline gives. sim/README.md's clients table reports these.

const test = require('node:test');
const assert = require('node:assert/strict');

const { runProgram } = require('./helpers');
const { bindingsDir, debianPython, pythonCaptureLoop, requireTool } = require('./client_tools');

// Each pipeline with what a viewfinder stream and a raw one come as, and the caps libcamerasrc
// is asked for. A small sensor keeps the raw buffers cheap to draw.
const PIPELINES = [
  { pipeline: 'generic', viewfinder: 'RGB888', raw: 'SBGGR10', caps: 'format=NV12' },
  { pipeline: 'raw16', viewfinder: 'RGB888', raw: 'SBGGR16', caps: 'format=NV12' },
  { pipeline: 'packedRaw', viewfinder: 'RGB888', raw: 'SBGGR10_CSI2P', caps: 'format=NV12' },
  { pipeline: 'semiPlanar', viewfinder: 'XRGB8888', raw: 'SBGGR10', caps: 'format=NV12' },
  { pipeline: 'uvc', viewfinder: 'MJPEG', raw: null, caps: 'format=YUY2' },
];
const scenario = (pipeline) => ({ cameras: [{ pipeline, sensor: { width: 640, height: 480 } }] });
const cameraId = (pipeline) => (pipeline === 'uvc'
  ? '/base/scb/pcie@7d500000/pci@0,0/usb@0,0-1:1.0-046d:0825' : '/base/soc/i2c0mux/i2c@1/imx708@1a');
const configured = (trace) => trace.find((e) => e.event === 'configure').streams.map((s) => s.format);

test('cam captures on every pipeline, a viewfinder and a raw stream where there is one', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  for (const { pipeline, viewfinder, raw } of PIPELINES) {
    const roles = ['-s', 'role=viewfinder', ...(raw ? ['-s', 'role=raw'] : [])];
    const result = await runProgram('cam', ['-c', '1', '--capture=3', ...roles], { sim: scenario(pipeline), timeoutMs: 30000 });
    assert.equal(result.code, 0, `${pipeline}: ${result.stdout}\n${result.stderr}`);
    assert.equal((result.stdout.match(/ seq: /g) || []).length, raw ? 6 : 3, `${pipeline}: ${result.stdout}`);
    assert.deepEqual(configured(result.trace), raw ? [viewfinder, raw] : [viewfinder], pipeline);
  }
});

test('lc-compliance passes its capture tests of five requests on every pipeline', async (t) => {
  if (!requireTool(t, 'lc-compliance', 'libcamera-tools')) return;
  for (const { pipeline } of PIPELINES) {
    const result = await runProgram('lc-compliance', ['-c', cameraId(pipeline), '-f', 'CaptureTests/SingleStream.Capture/*_5'],
      { sim: scenario(pipeline), timeoutMs: 120000 });
    assert.equal(result.code, 0, `${pipeline}: ${result.stdout}\n${result.stderr}`);
    // Raw, still capture, video recording and viewfinder.
    assert.match(result.stdout, /\[ +PASSED +\] 4 tests/, `${pipeline}: ${result.stdout}`);
  }
});

test('libcamerasrc streams on every pipeline', async (t) => {
  if (!requireTool(t, 'gst-launch-1.0', 'gstreamer1.0-tools')) return;
  for (const { pipeline, caps } of PIPELINES) {
    const result = await runProgram('gst-launch-1.0',
      ['-q', 'libcamerasrc', '!', `video/x-raw,${caps},width=320,height=240`, '!', 'identity', 'eos-after=10', '!', 'fakesink'],
      { sim: scenario(pipeline), timeoutMs: 30000 });
    assert.equal(result.code, 0, `${pipeline}: ${result.stderr}`);
    const frames = result.trace.filter((e) => e.event === 'complete' && e.status === 'complete').length;
    assert.ok(frames >= 10, `${pipeline}: ${frames} frames`);
  }
});

// A viewfinder at 320x240 in the stream's default format.
const script = pythonCaptureLoop({
  configure: 'stream_config.size = libcamera.Size(320, 240)',
  frames: 6,
  each: 'frames_seen.append(buffer.metadata.sequence)',
  report: "{'status': str(status), 'format': str(stream_config.pixel_format), 'frames': len(frames_seen)}",
});

test('a Python capture runs on every pipeline', async (t) => {
  if (!requireTool(t, 'python3', 'python3')) return;
  const dir = bindingsDir();
  if (!requireTool(t, 'libcamera (Python)', 'python3-libcamera', dir)) return;
  for (const { pipeline, viewfinder } of PIPELINES) {
    const result = await runProgram(debianPython(), ['-c', script], { sim: scenario(pipeline), env: { PYTHONPATH: dir }, timeoutMs: 30000 });
    assert.equal(result.code, 0, `${pipeline}: ${result.stderr}`);
    const report = JSON.parse(result.stdout);
    // A webcam's one size that holds 320x240 is itself; the others scale to any even size.
    assert.deepEqual(report, { status: 'Status.Valid', format: viewfinder, frames: 6 }, pipeline);
  }
});
