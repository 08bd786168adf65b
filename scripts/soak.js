#!/usr/bin/env node
// Soak: captures at full speed for a given time and reports frames, errors, lost sequence
// numbers and resident memory at intervals. Not part of CI.
//
//   node scripts/soak.js [--minutes 10] [--interval 30] [--fps 1000]
//                        [--streams jpeg:640x480,rgb:320x240] [--restart-every 0] [--real]
//
// By default it runs on the simulated camera of $LENTORA_BUILD_DIR (or build/); --real uses the
// system's libcamera and the board's camera. --restart-every N stops and reopens the camera
// every N seconds. The exit code is 0 when no frame was lost, no error arrived and resident
// memory ended within 32 MiB of its level after the first interval.
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { parseArgs } = require('node:util');

const root = path.resolve(__dirname, '..');

// The options and their defaults; numbers are checked after parsing.
const optionDefinitions = {
  minutes: { type: 'string', default: '10' },
  interval: { type: 'string', default: '30' },
  fps: { type: 'string', default: '1000' },
  streams: { type: 'string', default: 'jpeg:640x480,rgb:320x240' },
  'restart-every': { type: 'string', default: '0' },
  real: { type: 'boolean', default: false },
  child: { type: 'boolean', default: false },
};

function parseOptions(argv) {
  const { values } = parseArgs({ args: argv, options: optionDefinitions, strict: true, allowPositionals: false });
  const options = { ...values, restartEvery: values['restart-every'] };
  delete options['restart-every'];
  for (const [key, flag] of [['minutes', 'minutes'], ['interval', 'interval'], ['fps', 'fps'],
    ['restartEvery', 'restart-every']]) {
    options[key] = Number(options[key]);
    if (!Number.isFinite(options[key]) || options[key] < 0)
      throw new Error(`--${flag} must be a non-negative number`);
  }
  return options;
}

function parseStreams(text) {
  return text.split(',').filter(Boolean).map((item) => {
    const match = /^(jpeg|rgb):(\d+)x(\d+)$/.exec(item.trim());
    if (!match) throw new Error(`bad stream "${item}" (want jpeg:WxH or rgb:WxH)`);
    return { type: match[1], width: Number(match[2]), height: Number(match[3]) };
  });
}

// The parent: runs the soak in a child node with the camera stack in place, and passes its exit
// code on.
function launch(options, argv) {
  const buildDir = path.resolve(process.env.LENTORA_BUILD_DIR || path.join(root, 'build'));
  const env = { ...process.env };
  if (!options.real) {
    const simDir = path.resolve(process.env.LENTORA_SIM_DIR || path.join(buildDir, 'sim'));
    env.LD_LIBRARY_PATH = [simDir, env.LD_LIBRARY_PATH].filter(Boolean).join(':');
    if (!env.LENTORA_SIM_CONFIG) env.LENTORA_SIM_CONFIG = JSON.stringify({ static: true });
  }
  env.LENTORA_SOAK_ADDON = path.join(buildDir, 'lentora.js.node');
  const result = spawnSync(process.execPath, ['--expose-gc', __filename, '--child', ...argv],
    { stdio: 'inherit', env });
  if (result.error) throw result.error;
  process.exit(result.status ?? 1);
}

// The child: one camera (reopened every --restart-every seconds), a handler that accounts for
// every frame, a control change every second, and a report line per interval.
async function soak(options) {
  const { Camera } = require(process.env.LENTORA_SOAK_ADDON);
  const streams = parseStreams(options.streams);
  const totals = { frames: {}, bytes: 0, errors: [], gaps: 0, repeats: 0, restarts: 0 };
  for (const s of streams) totals.frames[s.type] = 0;
  const mib = (n) => Math.round((n / 1048576) * 10) / 10;
  const started = Date.now();
  const elapsed = () => (Date.now() - started) / 1000;

  let camera = null;
  function open() {
    camera = new Camera({ streams, controls: { targetFps: options.fps } });
    // Each camera has its own ledger: events it posted before its stop may still arrive
    // after the next camera has started.
    const expected = {};
    camera.on('frame', (event) => {
      if (event.type === 'error') {
        totals.errors.push(event.error);
        console.log(`soak: error event: ${event.error}`);
        return;
      }
      const { stream, frame } = event;
      // Sequences restart from 0 with each start; within one run they must go up by one.
      const next = expected[stream] ?? 0;
      if (frame.sequence > next) totals.gaps += frame.sequence - next;
      if (frame.sequence < next) totals.repeats++;
      expected[stream] = frame.sequence + 1;
      totals.frames[stream]++;
      totals.bytes += frame.data.length;
    });
    if (!camera.start()) throw new Error('start failed');
  }
  function close() {
    camera.stop();
    camera = null;
  }

  open();
  const controlTimer = setInterval(() => {
    const t = elapsed();
    camera?.setControls({ brightness: Math.sin(t) / 2, contrast: 1 + (t % 10) / 10,
      jpegQuality: 60 + Math.round(t % 30) });
  }, 1000);
  let restartTimer = null;
  if (options.restartEvery > 0) {
    restartTimer = setInterval(() => {
      close();
      totals.restarts++;
      open();
    }, options.restartEvery * 1000);
  }

  const samples = [];
  let last = { t: 0, frames: 0 };
  const frameSum = () => Object.values(totals.frames).reduce((a, b) => a + b, 0);
  console.log(`soak: ${options.minutes} min, streams ${options.streams}, targetFps ${options.fps}` +
    `${options.restartEvery ? `, reopening every ${options.restartEvery} s` : ''}`);
  console.log('soak: elapsed_s frames(per stream) fps errors gaps rss_MiB heap_MiB external_MiB');
  await new Promise((resolve) => {
    const report = () => {
      global.gc();
      const t = elapsed();
      const memory = process.memoryUsage();
      const sum = frameSum();
      const fps = Math.round((sum - last.frames) / (t - last.t));
      last = { t, frames: sum };
      const sample = { t: Math.round(t), frames: { ...totals.frames }, fps,
        errors: totals.errors.length, gaps: totals.gaps, rss: mib(memory.rss),
        heap: mib(memory.heapUsed), external: mib(memory.external) };
      samples.push(sample);
      console.log(`soak: ${sample.t} ${JSON.stringify(sample.frames)} ${fps} ${sample.errors} ` +
        `${sample.gaps} ${sample.rss} ${sample.heap} ${sample.external}`);
      if (t >= options.minutes * 60) {
        clearInterval(timer);
        resolve();
      }
    };
    const timer = setInterval(report, options.interval * 1000);
  });
  clearInterval(controlTimer);
  if (restartTimer) clearInterval(restartTimer);
  close();

  const level = samples[0]?.rss ?? 0;
  const end = samples[samples.length - 1]?.rss ?? 0;
  const peak = Math.max(...samples.map((s) => s.rss));
  const summary = { seconds: Math.round(elapsed()), frames: totals.frames, gigabytes:
    Math.round(totals.bytes / 1e8) / 10, errors: totals.errors.length, gaps: totals.gaps,
  repeats: totals.repeats, restarts: totals.restarts, rssAfterFirstInterval: level,
  rssEnd: end, rssPeak: peak };
  console.log(`soak: summary ${JSON.stringify(summary)}`);
  const ok = totals.gaps === 0 && totals.repeats === 0 && totals.errors.length === 0 &&
    end - level < 32;
  console.log(`soak: ${ok ? 'PASS' : 'FAIL'}`);
  process.exit(ok ? 0 : 1);
}

let options;
try {
  options = parseOptions(process.argv.slice(2));
} catch (err) {
  console.error(`soak: ${err.message}`);
  process.exit(2);
}
if (options.child) {
  soak(options).catch((err) => {
    console.error(`soak: ${err.stack}`);
    process.exit(1);
  });
} else {
  launch(options, process.argv.slice(2));
}
