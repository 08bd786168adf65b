'use strict';
// libcamera's qcam under a virtual X server (Xvfb): it opens the simulated camera, shows frames,
// and on SIGINT exits cleanly (its camera-removed handler used to crash when the manager stopped).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { runProgram, readTrace } = require('./helpers');
const { requireTool } = require('./client_tools');

const CAMERA_ID = '/base/soc/i2c0mux/i2c@1/imx708@1a';

// An X server on a free display, which it picks and writes to fd 3; stopped by its own pid.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let display = '';
    let stderr = '';
    server.stderr.on('data', (d) => (stderr += d));
    server.stdio[3].on('data', (d) => {
      display += d;
      if (display.includes('\n')) resolve({ server, display: `:${display.trim()}` });
    });
    server.on('error', reject);
    server.on('exit', (code) => reject(new Error(`Xvfb exited (${code}): ${stderr}`)));
  });
}

function waitFor(check, timeoutMs) {
  const until = Date.now() + timeoutMs;
  return new Promise((resolve) => {
    const poll = () => {
      if (check()) return resolve(true);
      if (Date.now() > until) return resolve(false);
      setTimeout(poll, 100);
    };
    poll();
  });
}

// On every simulated pipeline: a webcam's MJPEG stream qcam decodes itself.
const PIPELINES = [
  ['generic', CAMERA_ID], ['raw16', CAMERA_ID], ['packedRaw', CAMERA_ID], ['semiPlanar', CAMERA_ID],
  ['uvc', '/base/scb/pcie@7d500000/pci@0,0/usb@0,0-1:1.0-046d:0825'],
];

test('qcam shows frames and exits cleanly on SIGINT, on every pipeline', async (t) => {
  if (!requireTool(t, 'qcam', 'libcamera-tools')) return;
  if (!requireTool(t, 'Xvfb', 'xvfb')) return;
  const { server, display } = await startXvfb();
  t.after(() => server.kill());

  for (const [pipeline, id] of PIPELINES) {
    let qcam;
    let traceFile;
    const run = runProgram('qcam', ['-c', id], {
      sim: { cameras: [{ pipeline }] },
      env: { DISPLAY: display, XDG_RUNTIME_DIR: fs.mkdtempSync(path.join(os.tmpdir(), 'lentora-qcam-')) },
      timeoutMs: 60000,
      onStart: (child, started) => {
        qcam = child;
        traceFile = started.traceFile;
      },
    });
    // A request queued again after a completion comes from qcam's own event loop, once it has
    // shown that frame. Completions alone do not tell it: on a loaded machine ten of them can
    // come while qcam still sets up its window, and a SIGINT then arrives before its event loop
    // runs, where its quit() does nothing and qcam goes on capturing.
    const frames = () => {
      const events = readTrace(traceFile).map((e) => e.event);
      const first = events.indexOf('complete');
      return first < 0 ? 0 : events.slice(first).filter((e) => e === 'queue').length;
    };
    const shown = await waitFor(() => frames() >= 10, 30000);
    qcam.kill('SIGINT');
    const result = await run;
    assert.ok(shown, `${pipeline}: qcam showed ${frames()} frame(s):\n${result.stderr}`);
    assert.equal(result.signal, null, `${pipeline}: ${result.stderr}`);
    assert.equal(result.code, 0, `${pipeline}: ${result.stderr}`);
    const events = result.trace.map((e) => e.event);
    assert.ok(events.includes('release') && events.at(-1) === 'managerStop', `${pipeline}: ${events.join(' ')}`);
  }
});
