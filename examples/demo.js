'use strict';
// Demo: captures a JPEG stream and a small RGB stream for a few seconds, saves a few JPEG files,
// and prints frame rates, frame sizes and the controls in force as it goes.
//
//   bin/lentora-sim node examples/demo.js [seconds] [output folder]
//
// A camera that gives one stream at a time (a USB webcam) captures the JPEG stream alone.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Camera, controls } = require('..');
const { openFailure } = require('./camera_errors');

const seconds = Number(process.argv[2] || 4);
const outputDir = process.argv[3] || fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-demo-'));
fs.mkdirSync(outputDir, { recursive: true });
const JPEG_FILES = 3;

const JPEG = { type: 'jpeg', width: 1280, height: 720 };
const RGB = { type: 'rgb', width: 320, height: 240 };

function open(streams) {
  return new Camera({ streams, controls: { targetFps: 30, jpegQuality: 85, awbMode: controls.AwbMode.AUTO } });
}

// Both streams where the camera gives two at a time; a camera with one stream (a USB webcam)
// refuses the pair, and the demo goes on with JPEG frames alone.
let camera;
let withRgb = true;
try {
  try {
    camera = open([JPEG, RGB]);
  } catch (err) {
    if (err.code !== 'LENTORA_CONFIGURATION_REFUSED') throw err;
    console.log(`${err.cause}: capturing JPEG frames only`);
    withRgb = false;
    camera = open([JPEG]);
  }
} catch (err) {
  console.error(`demo: ${openFailure(err)}`);
  process.exit(1);
}

const caps = camera.getCapabilities();
const range = (r) => (r ? `${r.min}..${r.max} (default ${r.default})` : 'not listed');
console.log(`exposure time ${range(caps.exposureTime)} us, analogue gain ${range(caps.analogueGain)}, ` +
  `lens position ${range(caps.lensPosition)}`);
console.log(`focus modes: ${caps.afModes.join(', ')}; white balance: ${caps.awbModes.join(', ')}`);

const stats = {
  jpeg: { frames: 0, bytes: 0, last: 0 },
  rgb: { frames: 0, bytes: 0, last: 0 },
};
const saved = [];
let reported = { jpeg: 0, rgb: 0 };
let firstTimestamp = null;
let lastTimestamp = 0n;

camera.on('frame', (event) => {
  if (event.type === 'error') {
    console.error(`camera error: ${event.error}`);
    process.exit(1);
  }
  const { stream, frame } = event;
  const s = stats[stream];
  s.frames++;
  s.bytes += frame.data.length;
  s.last = frame.data.length;
  if (firstTimestamp === null) firstTimestamp = frame.timestamp;
  lastTimestamp = frame.timestamp;
  // A few JPEG frames spread over the run (the first one, then one every seconds / JPEG_FILES),
  // whatever the frame rate; the Buffer stays valid as long as we keep it.
  const due = (saved.length * seconds * 1000) / JPEG_FILES;
  if (stream === 'jpeg' && saved.length < JPEG_FILES && Date.now() - started >= due) {
    const file = path.join(outputDir, `frame-${String(frame.sequence).padStart(5, '0')}.jpg`);
    fs.writeFileSync(file, frame.data);
    saved.push(file);
  }
});

// Float controls come back as the 32-bit floats the camera holds (0.2 reads 0.20000000298...).
function describe(settings) {
  const show = (v) => (Number.isInteger(v) ? v : Number(v.toPrecision(6)));
  return Object.entries(settings)
    .map(([key, value]) => `${key}=${Array.isArray(value) ? value.map(show).join('/') : show(value)}`)
    .join(' ');
}

const started = Date.now();
if (!camera.start()) {
  console.error('capture did not start');
  process.exit(1);
}

const ticker = setInterval(() => {
  const elapsed = (Date.now() - started) / 1000;
  const rate = (name) => stats[name].frames - reported[name];
  const rgb = withRgb ? `, rgb ${rate('rgb')} fps (${stats.rgb.last} bytes)` : '';
  console.log(`${elapsed.toFixed(1)} s: jpeg ${rate('jpeg')} fps (${stats.jpeg.last} bytes)${rgb}; ` +
    `controls: ${describe(camera.getControls())}`);
  reported = { jpeg: stats.jpeg.frames, rgb: stats.rgb.frames };
  // Halfway through, brighten the picture and lower the JPEG quality.
  if (elapsed >= seconds / 2 && !camera.getControls().brightness) {
    camera.setControls({ brightness: 0.2, jpegQuality: 60 });
  }
}, 1000);

setTimeout(() => {
  clearInterval(ticker);
  camera.stop();
  const span = Number(lastTimestamp - (firstTimestamp ?? lastTimestamp)) / 1e9;
  console.log(`captured ${stats.jpeg.frames} JPEG frames (${(stats.jpeg.bytes / 1048576).toFixed(1)} MiB) ` +
    `and ${stats.rgb.frames} RGB frames over ${span.toFixed(2)} s of sensor time`);
  console.log(`saved ${saved.length} JPEG files in ${outputDir}:`);
  for (const file of saved) console.log(`  ${path.basename(file)} ${fs.statSync(file).size} bytes`);
  // Stopped, the camera holds nothing: the script ends by itself.
  process.exitCode = saved.length > 0 ? 0 : 1;
}, seconds * 1000);
