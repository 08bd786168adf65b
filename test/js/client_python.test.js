'use strict';
// libcamera's Python bindings (python3-libcamera) through the simulated camera: a capture loop
// written as the bindings' documentation shows gets the pattern's bytes and a board's metadata.

const test = require('node:test');
const assert = require('node:assert/strict');

const pattern = require('../../sim/pattern.js');
const { runProgram } = require('./helpers');
const { bindingsDir, debianPython, pythonCaptureLoop, requireTool } = require('./client_tools');

const script = pythonCaptureLoop({
  configure: `
    stream_config.pixel_format = libcamera.PixelFormat('BGR888')
    stream_config.size = libcamera.Size(50, 20)`,
  frames: 6,
  each: `
    plane = buffer.planes[0]
    with mmap.mmap(plane.fd, plane.offset + plane.length, mmap.MAP_SHARED, mmap.PROT_READ) as m:
        data = m[plane.offset:plane.offset + plane.length]
    frames_seen.append({'sequence': buffer.metadata.sequence, 'data': data.hex(),
                        'metadata': sorted(id.name for id in request.metadata.keys())})`,
  report: "{'status': str(status), 'stride': stream_config.stride, 'colorSpace': str(stream_config.color_space), 'frames': frames_seen}",
});

test('a Python capture gets the pattern in padded rows and the metadata of a board', async (t) => {
  if (!requireTool(t, 'python3', 'python3')) return;
  const dir = bindingsDir();
  if (!requireTool(t, 'libcamera (Python)', 'python3-libcamera', dir)) return;
  const python = debianPython();
  const result = await runProgram(python, ['-c', script], {
    env: { PYTHONPATH: dir }, timeoutMs: 30000,
  });
  assert.equal(result.code, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  assert.equal(report.status, 'Status.Valid');
  assert.equal(report.stride, 192); // 150 bytes padded to 64
  assert.equal(report.frames.length, 6);
  for (const frame of report.frames) {
    const expected = pattern.frame('BGR888', 50, 20, frame.sequence, {}, { rowAlignment: 64 }).data;
    assert.ok(Buffer.from(frame.data, 'hex').equals(expected), `frame ${frame.sequence}`);
    for (const key of ['SensorTimestamp', 'FrameDuration', 'ExposureTime', 'AnalogueGain', 'DigitalGain',
      'ColourGains', 'ColourTemperature', 'Lux', 'AfState', 'LensPosition'])
      assert.ok(frame.metadata.includes(key), `frame ${frame.sequence} has no ${key}`);
  }
});

// What a board's IPA puts in a request's metadata beside the frame's own values: the controls the
// request set, as it set them (FrameDurationLimits as the sensor mode bounded them), and the
// colour correction matrix; the ranges of the configured sensor mode in camera.controls.
const echoScript = `
import json, selectors
import libcamera
from libcamera import controls

cm = libcamera.CameraManager.singleton()
camera = cm.cameras[0]
camera.acquire()
config = camera.generate_configuration([libcamera.StreamRole.Viewfinder])
config.at(0).size = libcamera.Size(320, 240)
config.validate()
camera.configure(config)
limits = camera.controls[controls.FrameDurationLimits]
defaults = {id.name: info.default for id, info in camera.controls.items()
            if id.name in ('AeEnable', 'ExposureTime', 'AnalogueGain', 'Brightness', 'Contrast', 'AwbMode', 'FrameDurationLimits')}
stream = config.at(0).stream
allocator = libcamera.FrameBufferAllocator(camera)
allocator.allocate(stream)
requests = []
for i, buffer in enumerate(allocator.buffers(stream)[:2]):
    request = camera.create_request(i)
    request.add_buffer(stream, buffer)
    requests.append(request)
requests[0].set_control(controls.Brightness, 0.25)
requests[0].set_control(controls.Contrast, 40.0)
requests[0].set_control(controls.AwbMode, controls.AwbModeEnum.Daylight)
requests[0].set_control(controls.FrameDurationLimits, [1000, 1000])
camera.start()
for request in requests:
    camera.queue_request(request)
selector = selectors.DefaultSelector()
selector.register(cm.event_fd, selectors.EVENT_READ)
done = []
while len(done) < 2:
    selector.select()
    for request in cm.get_ready_requests():
        md = {id.name: value for id, value in request.metadata.items()}
        done.append({k: (list(v) if isinstance(v, (list, tuple)) else v) for k, v in md.items()
                     if k in ('Brightness', 'Contrast', 'AwbMode', 'FrameDurationLimits', 'FrameDuration',
                              'ColourCorrectionMatrix')})
camera.stop()
camera.release()
print(json.dumps({'limits': [limits.min, limits.max], 'defaults': defaults, 'requests': done}))
`;

test('a Python capture sees the request\'s controls echoed in its metadata, the mode\'s limits and the defaults a board lists', async (t) => {
  if (!requireTool(t, 'python3', 'python3')) return;
  const dir = bindingsDir();
  if (!requireTool(t, 'libcamera (Python)', 'python3-libcamera', dir)) return;
  const python = debianPython();
  // The default camera's binned mode, as a Raspberry Pi camera module 3's: 120 frames a second.
  const result = await runProgram(python, ['-c', echoScript], { env: { PYTHONPATH: dir }, timeoutMs: 30000 });
  assert.equal(result.code, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  assert.deepEqual(report.limits, [8333, 1000000]);
  // Defaults where a Raspberry Pi lists them: the tuning controls and an enumeration's first.
  assert.deepEqual(report.defaults, {
    AeEnable: null, ExposureTime: null, AnalogueGain: null, FrameDurationLimits: null,
    Brightness: 0, Contrast: 1, AwbMode: 0,
  });
  const identity = [1, 0, 0, 0, 1, 0, 0, 0, 1];
  assert.deepEqual(report.requests, [
    // Contrast as given, beyond its range: the IPA echoes what it was handed.
    { Brightness: 0.25, Contrast: 40, AwbMode: 5, FrameDurationLimits: [8333, 8333], FrameDuration: 8333, ColourCorrectionMatrix: identity },
    { FrameDuration: 8333, ColourCorrectionMatrix: identity },
  ]);
});
