'use strict';
// libcamera's own `cam` through the simulated camera: it lists the camera, captures every format
// a processed stream offers into files whose bytes are those sim/pattern.js computes, in the
// colour space the stream reports, and writes a correct PPM picture.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const pattern = require('../../sim/pattern.js');
const { runProgram, tempDir, withoutColour } = require('./helpers');
const { requireTool } = require('./client_tools');

const CAMERA_ID = '/base/soc/i2c0mux/i2c@1/imx708@1a';

// A line as libcamera writes one: [time] [thread] LEVEL Category file:line message, each part
// in its colour on standard error (LIBCAMERA_LOG_NO_COLOR leaves the colours out).
const LOG_LINE = /^\[\d+:\d{2}:\d{2}\.\d{9}\] \[\d+\] (DEBUG| INFO| WARN|ERROR|FATAL) (\w+) ([\w.]+:\d+) (.*)$/;
const logLines = (stderr) => stderr.split('\n').map((line) => LOG_LINE.exec(withoutColour(line))).filter(Boolean);
// The colour sequences of a line alone, in order.
const colours = (line) => line.split(String.fromCharCode(27)).slice(1).map((part) => part.replace(/m.*$/s, 'm'));

async function cam(args, options) {
  const result = await runProgram('cam', args, { timeoutMs: 30000, ...options });
  assert.equal(result.code, 0, `cam ${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`);
  return result;
}

test('cam lists the camera and the formats of its streams', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const listed = await cam(['-l']);
  assert.match(listed.stdout, new RegExp(`1: .*\\(${CAMERA_ID.replace(/[/.@]/g, '\\$&')}\\)`));
  const info = await cam(['-c', '1', '-I', '-s', 'role=viewfinder']);
  for (const format of ['YUV420', 'NV12', 'NV21', 'YUYV', 'RGB888', 'BGR888', 'XRGB8888'])
    assert.match(info.stdout, new RegExp(`\\* Pixelformat: ${format} `), format);
});

test('cam lists a webcam\'s fixed sizes as libcamera lists them, in a range of steps 0', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const info = await cam(['-c', '1', '-I'], { env: { LENTORA_SIM_CONFIG: '{"cameras":[{"pipeline":"uvc"}]}' } });
  // Steps of 0 say the range was made from discrete sizes (GStreamer then offers those alone).
  for (const format of ['MJPEG', 'YUYV']) {
    assert.match(info.stdout,
      new RegExp(`\\* Pixelformat: ${format} \\(320x240\\)-\\(1920x1080\\)/\\(\\+0,\\+0\\)\n` +
        '  - 320x240\n  - 640x480\n  - 1280x720\n  - 1920x1080\n'), info.stdout);
  }
});

// What libcamera 0.3's uvcvideo pipeline reports of a webcam, as cam shows it.
test('cam sees a webcam as uvcvideo reports it: ids, controls, properties, metadata, sizes', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const env = { LENTORA_SIM_CONFIG: '{"cameras":[{"pipeline":"uvc"},{"pipeline":"uvc"}]}' };
  const listed = await cam(['-l'], { env });
  assert.match(listed.stdout, /1: 'HD USB Camera' \(\/base\/scb\/pcie@7d500000\/pci@0,0\/usb@0,0-1:1\.0-046d:0825\)\n/);
  assert.match(listed.stdout, /2: 'HD USB Camera' \(\/base\/scb\/pcie@7d500000\/pci@0,0\/usb@0,0-2:1\.0-046d:0825\)\n/);

  const info = await cam(['-c', '1', '--list-controls', '--list-properties'], { env });
  const controls = [...info.stdout.matchAll(/^Control: (\w+): \[(.*)\]$/gm)].map((m) => `${m[1]} ${m[2]}`).sort();
  // Floats as libcamera writes them (std::to_string).
  assert.deepEqual(controls, ['AeEnable false..true', 'AnalogueGain 0.569507..4.000000',
    'Brightness -1.000000..0.992188', 'Contrast 0.569507..4.000000', 'ExposureTime 300..204700',
    'Saturation 0.000000..7.968750']);
  const properties = [...info.stdout.matchAll(/^Property: (\w+) = /gm)].map((m) => m[1]).sort();
  assert.deepEqual(properties, ['Location', 'Model', 'PixelArrayActiveAreas', 'PixelArraySize', 'SystemDevices']);

  const frames = await cam(['-c', '1', '--capture=2', '--metadata'], { env });
  const metadata = new Set([...frames.stdout.matchAll(/^\t(\w+) = /gm)].map((m) => m[1]));
  assert.deepEqual([...metadata], ['SensorTimestamp'], frames.stdout);

  // Size's order weighs the area: 2000x500 lies between 1280x720 and 1920x1080.
  const adjusted = await cam(['-c', '1', '-s', 'width=2000,height=500', '-I'], { env });
  assert.match(adjusted.stdout, /^0: 1280x720-MJPEG$/m, adjusted.stdout);
});

// cam -m monitors hot-plug: the unplug fault removes the camera from the manager with
// cameraRemoved, and "replug" brings it back with cameraAdded, as a USB camera comes and goes.
test('cam -m sees the camera unplugged and plugged back', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const result = await runProgram('cam', ['-c', '1', '-m', '--capture=30'], {
    timeoutMs: 30000,
    sim: { faults: { unplug: 5, replug: 100 } },
    // cam -m runs until interrupted: once it has seen the camera come back. One SIGINT only:
    // a second one, from output that follows, can reach cam while it exits, when its handler
    // breaks an event loop already gone (a SIGSEGV in cam's exit handlers under ASan).
    onStart: (child) => {
      let out = '';
      let interrupted = false;
      child.stdout.on('data', (data) => {
        out += data;
        if (interrupted || !/Camera Added/.test(out)) return;
        interrupted = true;
        child.kill('SIGINT');
      });
    },
  });
  assert.match(result.stdout, new RegExp(`Camera Removed: ${CAMERA_ID.replace(/[/.@]/g, '\\$&')}\n`));
  assert.match(result.stdout, new RegExp(`Camera Added: ${CAMERA_ID.replace(/[/.@]/g, '\\$&')}\n`));
});

// A camera one cam holds is busy for another cam, as a board's device nodes are exclusive:
// libcamera's acquire() logs that the pipeline handler is in use and cam gives up; the second
// camera of the same machine is free, and the first is again once its cam has ended.
test('a second cam cannot acquire the camera a first cam is capturing with', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const shared = { sim: { cameras: [{}, {}] }, env: { LENTORA_SIM_LOCK_DIR: tempDir('lentora-shared-locks-') } };
  let busy;
  let other;
  const holder = await runProgram('cam', ['-c', '1', '--capture'], {
    ...shared,
    timeoutMs: 30000,
    // cam captures until interrupted: once a few frames show, the others try, then SIGINT.
    onStart: (child) => {
      let out = '';
      let tried = false;
      child.stdout.on('data', async (data) => {
        out += data;
        if (tried || (out.match(/ seq: /g) || []).length < 3) return;
        tried = true;
        busy = await runProgram('cam', ['-c', '1', '--capture=1'], shared);
        other = await runProgram('cam', ['-c', '2', '--capture=2'], shared);
        child.kill('SIGINT');
      });
    },
  });
  assert.equal(holder.code, 0, holder.stderr);
  assert.equal(busy.code, 1, busy.stdout + busy.stderr);
  assert.match(busy.stdout + busy.stderr, /Failed to acquire camera/);
  assert.ok(logLines(busy.stderr).some((m) => m[1] === ' INFO' && m[2] === 'Camera' &&
    m[4] === 'Pipeline handler in use by another process'), busy.stderr);
  assert.equal(other.code, 0, other.stderr);
  assert.equal((other.stdout.match(/ seq: /g) || []).length, 2, other.stdout);
  const after = await cam(['-c', '1', '--capture=2'], shared);
  assert.equal((after.stdout.match(/ seq: /g) || []).length, 2, after.stdout);
});

test('cam writes two streams of one capture that show the same card, scaled, each with its counter', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const sizes = [[640, 360], [320, 240]];
  const result = await cam(['-c', '1', '--capture=3', ...sizes.flatMap(([w, h]) =>
    ['-s', `role=viewfinder,width=${w},height=${h},pixelformat=BGR888`]), '--file=frame-#.bin']);
  // The largest stream sets the crop: the 4:3 stream shows the same 16:9 part of the sensor.
  const streams = sizes.map(([width, height]) => ({ width, height }));
  for (let sequence = 0; sequence < 3; sequence++) {
    sizes.forEach(([width, height], i) => {
      const name = `frame-cam0-stream${i}-${String(sequence).padStart(6, '0')}.bin`;
      const actual = fs.readFileSync(path.join(result.dir, name));
      const expected = pattern.frame('BGR888', width, height, sequence, {}, { rowAlignment: 64, streams }).data;
      assert.ok(actual.equals(expected), `${name}: the bytes differ from the card at ${width}x${height}`);
      assert.equal(pattern.sequenceOf(actual, width, height, { streams }, width * 3, 'BGR888'), sequence,
        `${name}: its strip`);
    });
  }
});

test('cam writes raw frames of each raw format that show the card of the processed stream, counter and all', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  // A 644x484 sensor: its 322x242 mode ends each packed row in a group of two samples.
  const sensor = { width: 644, height: 484 };
  const cases = [
    { pipeline: 'generic', format: 'SBGGR10', size: [644, 484] },
    { pipeline: 'raw16', format: 'SBGGR16', size: [322, 242], option: 'rot180', orientation: 'Rotate180' },
    { pipeline: 'packedRaw', format: 'SBGGR10_CSI2P', size: [322, 242], option: 'mirror', orientation: 'Rotate0Mirror' },
  ];
  for (const c of cases) {
    const [width, height] = c.size;
    const env = { LENTORA_SIM_CONFIG: JSON.stringify({ cameras: [{ pipeline: c.pipeline, sensor }] }) };
    const result = await cam(['-c', '1', '--capture=3', ...(c.option ? ['-o', c.option] : []),
      '-s', 'role=viewfinder,width=320,height=240,pixelformat=BGR888',
      '-s', `role=raw,width=${width},height=${height}`, '--file=frame-#.bin'], { env });
    assert.ok(withoutColour(result.stderr).includes(`(1) ${width}x${height}-${c.format}\n`),
      `${c.pipeline}: the raw stream`);
    const options = { sensor, orientation: c.orientation, rowAlignment: 64 };
    for (let sequence = 0; sequence < 3; sequence++) {
      const file = (i) => fs.readFileSync(path.join(result.dir, `frame-cam0-stream${i}-${String(sequence).padStart(6, '0')}.bin`));
      const raw = file(1);
      assert.ok(raw.equals(pattern.frame(c.format, width, height, sequence, {}, options).data),
        `${c.pipeline} frame ${sequence}: the raw bytes differ from the card`);
      const stride = pattern.layout(c.format, width, height, options)[0].stride;
      assert.equal(pattern.rawSequenceOf(raw, c.format, width, height, stride, options), sequence,
        `${c.pipeline} frame ${sequence}: the raw strip`);
      assert.equal(pattern.sequenceOf(file(0), 320, 240, options, 320 * 3, 'BGR888'), sequence,
        `${c.pipeline} frame ${sequence}: the processed strip`);
    }
  }
});

// Width 50 keeps rows from being a multiple of any alignment the camera might use.
const WIDTH = 50;
const HEIGHT = 20;
const captures = [
  ...['YUV420', 'NV12', 'NV21', 'YUYV'].flatMap((format) =>
    ['sYCC', 'SMPTE170M', 'Rec709'].map((colorSpace) => ({ format, colorSpace }))),
  ...['RGB888', 'BGR888', 'XRGB8888'].map((format) => ({ format })),
];

test('cam captures each format as the pattern draws it', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  for (const { format, colorSpace } of captures) {
    await t.test(`${format}${colorSpace ? ` ${colorSpace}` : ''}`, async () => {
      const stream = [`role=viewfinder,width=${WIDTH},height=${HEIGHT},pixelformat=${format}`];
      if (colorSpace) stream[0] += `,colorspace=${colorSpace}`;
      const result = await cam(['-c', '1', '--capture=2', '-s', stream[0], '--file=frame-#.bin']);
      const files = fs.readdirSync(result.dir).filter((name) => name.endsWith('.bin')).sort();
      assert.equal(files.length, 2, files.join(' '));
      files.forEach((name, sequence) => {
        const expected = pattern.frame(format, WIDTH, HEIGHT, sequence, {}, { colorSpace, rowAlignment: 64 }).data;
        const actual = fs.readFileSync(path.join(result.dir, name));
        assert.ok(actual.equals(expected), `${name}: the bytes differ from the pattern`);
      });
    });
  }
});

test('cam --orientation gets the picture the sensor flipped', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const cases = [['rot180', 'Rotate180'], ['mirror', 'Rotate0Mirror'], ['flip', 'Rotate180Mirror']];
  for (const [option, orientation] of cases) {
    const stream = `role=viewfinder,width=${WIDTH},height=${HEIGHT},pixelformat=NV12`;
    const result = await cam(['-c', '1', '--capture=1', '-o', option, '-s', stream, '--file=frame-#.bin']);
    const [name] = fs.readdirSync(result.dir).filter((f) => f.endsWith('.bin'));
    const expected = pattern.frame('NV12', WIDTH, HEIGHT, 0, {},
      { colorSpace: 'sYCC', rowAlignment: 64, orientation }).data;
    assert.ok(fs.readFileSync(path.join(result.dir, name)).equals(expected), `${option}: not the ${orientation} picture`);
  }
});

test('cam --file=x.ppm writes the picture the camera saw', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const stream = `role=viewfinder,width=${WIDTH},height=${HEIGHT},pixelformat=BGR888`;
  const result = await cam(['-c', '1', '--capture=1', '-s', stream, '--file=x.ppm']);
  const ppm = fs.readFileSync(path.join(result.dir, 'x.ppm'));
  const header = `P6\n${WIDTH} ${HEIGHT}\n255\n`;
  assert.equal(ppm.subarray(0, header.length).toString('latin1'), header);
  // PPM rows are R, G, B per pixel, unpadded: BGR888's bytes in a packed frame.
  const expected = pattern.frame('BGR888', WIDTH, HEIGHT, 0).data;
  assert.ok(ppm.subarray(header.length).equals(expected), 'the PPM pixels differ from the pattern');
});

test('LIBCAMERA_LOG_LEVELS quietens the camera as it quietens libcamera', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  // Three processed streams of a camera that gives two: refused, with an error line.
  const args = ['-c', '1', '--capture=1', '-s', 'role=viewfinder', '-s', 'role=viewfinder', '-s', 'role=viewfinder'];
  for (const [levels, logged] of [[undefined, true], ['*:FATAL', false], ['Camera:FATAL', false], ['Camera:ERROR', true]]) {
    const env = levels ? { LIBCAMERA_LOG_LEVELS: levels } : {};
    const result = await runProgram('cam', args, { env, timeoutMs: 30000 });
    assert.notEqual(result.code, 0, 'cam should refuse the configuration');
    const refused = logLines(result.stderr).some((m) => m[1] === 'ERROR' && m[2] === 'Camera' &&
      m[4].startsWith('Invalid number of streams requested'));
    assert.equal(refused, logged, `LIBCAMERA_LOG_LEVELS=${levels}: ${result.stderr}`);
  }
});

// The Raspberry Pi pipeline handler's own INFO lines (libcamera 0.3's vc4): each camera it
// registered with its receiver and ISP, at every manager start, then at configure() the sensor
// format it selected and what the receiver writes, after libcamera's "configuring streams". A
// USB camera's pipeline writes neither; LIBCAMERA_LOG_LEVELS quietens them by their category.
test('the board pipelines write the Raspberry Pi handler\'s INFO lines: the cameras registered, the sensor format selected', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const registered = (id, index) =>
    `Registered camera ${id} to Unicam device /dev/media${2 * index + 1} and ISP device /dev/media${2 * index}`;
  const selected = (size, fourcc) =>
    `Sensor: ${CAMERA_ID} - Selected sensor format: ${size}-SBGGR10_1X10 - Selected unicam format: ${size}-${fourcc}`;
  const cases = [
    // No raw stream: the mode that holds the stream, the receiver packing as the sensor sends.
    { name: 'a viewfinder alone', camera: {}, streams: ['role=viewfinder,width=320,height=240'],
      selected: selected('576x324', 'pBAA') },
    { name: 'a raw stream picks the mode and the format', camera: {},
      streams: ['role=viewfinder,width=320,height=240', 'role=raw,width=1152,height=648'], selected: selected('1152x648', 'BG10') },
    { name: 'a receiver of 16-bit samples', camera: { pipeline: 'raw16' },
      streams: ['role=raw'], selected: selected('2304x1296', 'BYR2') },
    { name: 'a packed raw stream', camera: { pipeline: 'packedRaw' },
      streams: ['role=raw'], selected: selected('2304x1296', 'pBAA') },
    { name: 'a webcam', camera: { pipeline: 'uvc' }, streams: ['role=viewfinder'], selected: null },
  ];
  for (const c of cases) {
    const sim = { cameras: [c.camera, { id: 'second' }] };
    const result = await cam(['-c', '1', '--capture=1', ...c.streams.flatMap((s) => ['-s', s])], { sim });
    const lines = logLines(result.stderr).filter((m) => m[1] === ' INFO').map((m) => `${m[2]} ${m[4]}`);
    const id = c.camera.pipeline === 'uvc' ? null : CAMERA_ID;
    const configuring = lines.findIndex((l) => l.startsWith('Camera configuring streams:'));
    assert.deepEqual(lines.filter((l) => l.startsWith('RPI ')), [
      ...(id ? [`RPI ${registered(id, 0)}`] : []),
      `RPI ${registered('second', 1)}`,
      ...(c.selected ? [`RPI ${c.selected}`] : []),
    ], `${c.name}:\n${result.stderr}`);
    if (c.selected) assert.equal(lines[configuring + 1], `RPI ${c.selected}`, `${c.name}: after configuring streams`);
  }
  const quiet = await cam(['-l'], { env: { LIBCAMERA_LOG_LEVELS: 'RPI:WARN' } });
  const quietLines = logLines(quiet.stderr);
  assert.ok(quietLines.some((m) => m[2] === 'Camera'), quiet.stderr);
  assert.ok(!quietLines.some((m) => m[2] === 'RPI'), quiet.stderr);
});

// The lines take the shape and colours of the real library's own (cam -l against the system's
// libcamera, which finds no camera here but logs its version).
test('the camera logs its lines as libcamera writes them, coloured unless LIBCAMERA_LOG_NO_COLOR', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const real = await runProgram('cam', ['-l'], { real: true, timeoutMs: 30000 });
  const realLines = logLines(real.stderr);
  assert.ok(realLines.some((m) => m[1] === ' INFO' && m[2] === 'Camera'), real.stderr);
  const args = ['-c', '1', '--capture=1', '-s', 'role=viewfinder', '-s', 'role=viewfinder', '-s', 'role=viewfinder'];
  for (const [env, coloured] of [[{}, true], [{ LIBCAMERA_LOG_NO_COLOR: '1' }, false]]) {
    const result = await runProgram('cam', args, { env, timeoutMs: 30000 });
    const line = result.stderr.split('\n').find((l) => l.includes('Invalid number of streams requested'));
    assert.ok(line, result.stderr);
    assert.match(withoutColour(line), LOG_LINE);
    assert.equal(colours(line).length > 0, coloured, line);
    // The real library colours its lines the same way: level, category, file, then a reset.
    if (coloured) {
      const realError = real.stderr.split('\n').find((l) => l.includes('ERROR'));
      if (realError) assert.deepEqual(colours(line), colours(realError));
    }
  }
});

// The formats the module gets for a JPEG and an RGB stream are those cam gets when it asks for
// the same (YUV420 and RGB888, both still-capture streams). (Where validation would hand cam
// YUYV for YUV420 although NV21 is offered, the module asks for NV21 itself: boards.test.js.)
test('the module and cam get the same formats for the same request', async (t) => {
  if (!requireTool(t, 'cam', 'libcamera-tools')) return;
  const { runCamera, traceEvents } = require('./camera_fixture');
  const offers = [['NV12', 'YUYV', 'XRGB8888'], ['YUV420', 'YUYV', 'RGB888']];
  for (const processedFormats of offers) {
    const sim = { cameras: [{ processedFormats }] };
    const streams = (trace) => traceEvents(trace, 'configure')[0].streams
      .filter((s) => s.role !== 'Raw').map((s) => s.format);
    const viaCam = await cam(['-c', '1', '-C1', '-s', 'role=still,width=64,height=48,pixelformat=YUV420',
      '-s', 'role=still,width=64,height=48,pixelformat=RGB888'], { sim });
    const viaModule = await runCamera(`
      new Camera({ streams: [{ type: 'jpeg', width: 64, height: 48 }, { type: 'rgb', width: 64, height: 48 }] });
    `, { sim });
    assert.equal(viaModule.code, 0, viaModule.stderr);
    assert.deepEqual(streams(viaModule.trace), streams(viaCam.trace), processedFormats.join(', '));
  }
});
