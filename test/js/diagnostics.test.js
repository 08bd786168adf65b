'use strict';
// Standard error piped to a supervisor that stalls: the engine's diagnostic lines must never
// stop capture, and stop() must return. The child's stderr is a FIFO, full before the child
// starts and never read, so every write to it would block.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { moduleRoot, simDir, realLibraryPath, tempDir, fastModes } = require('./helpers');

// A FIFO with a reader that never reads, filled to the brim. Returns a blocking write end.
function stalledPipe(dir) {
  const fifo = path.join(dir, 'stderr.fifo');
  execFileSync('mkfifo', [fifo]);
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const filler = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  const chunk = Buffer.alloc(4096, 'x');
  for (const piece of [chunk, chunk.subarray(0, 1)]) {
    for (;;) {
      try { fs.writeSync(filler, piece); } catch (err) {
        if (err.code === 'EAGAIN') break;
        throw err;
      }
    }
  }
  fs.closeSync(filler);
  return { reader, writer: fs.openSync(fifo, fs.constants.O_WRONLY) };
}

// The child captures at full speed with an encoder queue of 2, which makes the nearly-full line
// due on every JPEG frame.
const child = `
  const { Camera } = require(process.env.LENTORA_ROOT);
  const camera = new Camera({
    streams: [{ type: 'jpeg', width: 640, height: 480 }, { type: 'rgb', width: 64, height: 48 }],
    controls: { targetFps: 1000 },
    jpegEncoderQueueSize: 2,
  });
  const counts = { jpeg: 0, rgb: 0, errors: 0 };
  camera.on('frame', (event) => {
    if (event.type === 'frame') counts[event.stream]++;
    else counts.errors++;
  });
  if (!camera.start()) throw new Error('start failed');
  const seconds = Number(process.env.CAPTURE_SECONDS);
  const marks = [];
  const timer = setInterval(() => marks.push({ ...counts }), 500);
  setTimeout(() => {
    clearInterval(timer);
    const before = { ...counts };
    const began = process.hrtime.bigint();
    camera.stop();
    const stopMs = Number(process.hrtime.bigint() - began) / 1e6;
    process.stdout.write(JSON.stringify({ before, marks, stopMs }) + '\\n', () => process.exit(0));
  }, seconds * 1000);
`;

test('capture goes on and stop() returns with standard error on a pipe nobody reads', async () => {
  const dir = tempDir();
  const script = path.join(dir, 'script.js');
  fs.writeFileSync(script, child);
  const { reader, writer } = stalledPipe(dir);
  const env = {
    ...process.env,
    LENTORA_ROOT: moduleRoot,
    LD_LIBRARY_PATH: [simDir, realLibraryPath()].filter(Boolean).join(':'),
    CAPTURE_SECONDS: '3',
    // libcamera writes INFO lines of its own at each start and configuration, on the caller's
    // thread, which a stalled pipe would block before capture began, on a board too: quietened
    // as errors.md tells, so that what is measured is the engine's own lines.
    LIBCAMERA_LOG_LEVELS: '*:WARN',
    // Full speed: frames far faster than a board's, to keep the encoder's queue nearly full.
    LENTORA_SIM_CONFIG: JSON.stringify(fastModes()),
  };
  const proc = spawn(process.execPath, [script], { env, cwd: dir, stdio: ['ignore', 'pipe', writer] });
  fs.closeSync(writer);
  let stdout = '';
  proc.stdout.on('data', (d) => (stdout += d));
  // A hung child is the failure this test is about: it is killed, never waited for.
  const result = await new Promise((resolve) => {
    const timer = setTimeout(() => proc.kill('SIGKILL'), 60000);
    proc.on('close', (code, signal) => { clearTimeout(timer); resolve({ code, signal }); });
  });
  fs.closeSync(reader);

  assert.equal(result.signal, null, `the child hung and was killed; stdout: ${stdout}`);
  assert.equal(result.code, 0, stdout);
  const report = JSON.parse(stdout);
  // Frames flowed until stop(): both streams went on growing in every half second.
  assert.ok(report.marks.length >= 4, JSON.stringify(report.marks));
  const last = report.marks.at(-1);
  for (const stream of ['jpeg', 'rgb']) {
    for (let i = 1; i < report.marks.length; i++) {
      assert.ok(report.marks[i][stream] > report.marks[i - 1][stream],
        `${stream} frames stopped after ${report.marks[i - 1][stream]}: ${JSON.stringify(report.marks)}`);
    }
    assert.ok(report.before[stream] >= last[stream]);
  }
  assert.equal(report.before.errors, 0);
  // Not a measurement: a stop() held by a blocked thread never returns at all.
  assert.ok(report.stopMs < 10000, `stop() took ${report.stopMs} ms`);
});
