'use strict';
// Controls a camera does not list, with standard error on a pipe nobody reads (a supervisor
// that stalls): the engine writes none of them, so libcamera has nothing to complain about on
// its own threads, and capture, setControls() and stop() go on.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { moduleRoot, simDir, realLibraryPath, tempDir } = require('./helpers');

// Fills the process's standard error pipe: a descriptor of its own in non-blocking mode writes
// until the pipe takes no more, and again until the reader has stopped taking anything too.
const fillStderr = `
function fillStderr() {
  const fd = fs.openSync('/proc/self/fd/2', fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  const chunk = Buffer.alloc(4096, 'x');
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let quiet = 0; quiet < 3;) {
    let wrote = 0;
    try {
      for (;;) wrote += fs.writeSync(fd, chunk);
    } catch (err) {
      if (err.code !== 'EAGAIN') throw err;
    }
    quiet = wrote === 0 ? quiet + 1 : 0;
    Atomics.wait(pause, 0, 0, 50);
  }
  fs.closeSync(fd);
}
`;

function runWithStalledStderr(code, sim, timeoutMs = 30000) {
  const dir = tempDir();
  const script = path.join(dir, 'script.js');
  // Standard error cannot tell what went wrong: an uncaught error goes to a file.
  const prelude = `'use strict';\nconst fs = require('node:fs');\n` +
    "process.on('uncaughtException', (err) => { fs.writeFileSync('error.txt', String(err.stack)); process.exit(3); });\n";
  fs.writeFileSync(script, `${prelude}${fillStderr}\n${code}`);
  const env = { ...process.env, LENTORA_ROOT: moduleRoot,
    LD_LIBRARY_PATH: [simDir, realLibraryPath()].filter(Boolean).join(':'),
    LENTORA_SIM_CONFIG: JSON.stringify(sim), LENTORA_SIM_TRACE: path.join(dir, 'trace.jsonl'),
    // libcamera's own INFO lines at each start and configuration are written on the caller's
    // thread and would block on the stalled pipe, on a board too: quietened, as errors.md tells.
    LIBCAMERA_LOG_LEVELS: '*:WARN' };
  // Standard error is a named pipe that this process holds open and never reads (a pipe
  // spawn() makes is a socket pair, which cannot be filled from the other side alone).
  const fifo = path.join(dir, 'stderr.fifo');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0, 'mkfifo');
  const held = fs.openSync(fifo, fs.constants.O_RDWR);
  const writeEnd = fs.openSync(fifo, fs.constants.O_WRONLY);
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script], { cwd: dir, env, stdio: ['ignore', 'ignore', writeEnd] });
    fs.closeSync(writeEnd);
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`hung with standard error stalled after ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('exit', (exitCode) => {
      clearTimeout(timer);
      fs.closeSync(held);
      const file = path.join(dir, 'report.json');
      const error = path.join(dir, 'error.txt');
      const trace = path.join(dir, 'trace.jsonl');
      resolve({ code: exitCode, error: fs.existsSync(error) ? fs.readFileSync(error, 'utf8') : '', report: fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null,
        trace: fs.existsSync(trace)
          ? fs.readFileSync(trace, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : [] });
    });
  });
}

test('controls the camera does not list are never written: a stalled standard error holds nothing up', async () => {
  const cases = [
    { name: 'a USB camera given white balance and focus', sim: { cameras: [{ pipeline: 'uvc' }] },
      stream: "{ type: 'rgb', width: 320, height: 240 }" },
    { name: 'a camera without a lens given focus', sim: { cameras: [{ lens: false }] },
      stream: "{ type: 'jpeg', width: 64, height: 48 }" },
  ];
  for (const c of cases) {
    const { code, error, report, trace } = await runWithStalledStderr(`
      fillStderr();
      const { Camera, controls } = require(process.env.LENTORA_ROOT);
      const camera = new Camera({ streams: [${c.stream}], controls: { targetFps: 60,
        awbMode: controls.AwbMode.DAYLIGHT, afMode: controls.AfMode.MANUAL, lensPosition: 2 } });
      let frames = 0;
      camera.on('frame', (event) => {
        if (event.type !== 'frame') return;
        frames++;
        if (frames % 5 === 0) {
          camera.setControls({ afMode: controls.AfMode.CONTINUOUS, afTrigger: controls.AfTrigger.START,
            awbMode: controls.AwbMode.CLOUDY, colourGains: [1.5, 1.5], brightness: 0.1 });
        }
        if (frames === 40) {
          camera.stop();
          fs.writeFileSync('report.json', JSON.stringify({ frames, controls: camera.getControls() }));
          process.exit(0);
        }
      });
      camera.start();
    `, c.sim);
    assert.equal(code, 0, `${c.name}: ${error}`);
    assert.equal(report.frames, 40, c.name);
    // Nothing the camera does not list went into a request.
    const listed = c.sim.cameras[0].pipeline === 'uvc'
      ? ['Brightness', 'ExposureTime', 'AnalogueGain', 'AeEnable', 'Contrast', 'Saturation', 'Sharpness']
      : ['Brightness', 'AwbMode', 'AwbEnable', 'ColourGains', 'FrameDurationLimits'];
    const written = new Set(trace.filter((e) => e.event === 'queue').flatMap((e) => Object.keys(e.controls)));
    for (const name of written) assert.ok(listed.includes(name), `${c.name}: ${name} was written`);
    assert.ok(written.has('Brightness'), c.name);
    // What was given is still reported, as given.
    assert.equal(report.controls.afMode, controls().AfMode.CONTINUOUS, c.name);
  }
});

function controls() {
  return require(moduleRoot).controls;
}
