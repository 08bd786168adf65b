'use strict';
// Fixture for the live-view suites: runs examples/mjpeg-server.js on the simulated camera on a
// free loopback port, and reads its output and the simulated camera's trace.

const { spawn } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');
const { buildDir, root, simDir, realLibraryPath, readTrace, tempDir } = require('./helpers');

const serverScript = path.join(root, 'examples', 'mjpeg-server.js');
const useBuild = path.join(__dirname, 'use_build.js');

// Resolves once the server prints the address it serves; rejects if it exits first.
function startServer(args = [], { sim = true, env = {} } = {}) {
  const dir = tempDir('lentora-live-');
  const traceFile = path.join(dir, 'trace.jsonl');
  const childEnv = {
    ...process.env,
    ...env,
    LENTORA_BUILD_DIR: buildDir, // absolute: the server runs in a folder of its own
    LD_LIBRARY_PATH: [simDir, realLibraryPath()].filter(Boolean).join(':'),
    LENTORA_SIM_TRACE: traceFile,
  };
  if (sim !== true)
    childEnv.LENTORA_SIM_CONFIG = JSON.stringify(sim);
  const child = spawn(process.execPath, ['-r', useBuild, serverScript, '--port', '0', ...args],
    { env: childEnv, cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let stderr = '';
  let exited = null;
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    const parts = pending.split('\n');
    pending = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const waiter of [...waiters])
        waiter.check();
    }
  });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  child.on('exit', (code, signal) => {
    exited = { code, signal };
    for (const waiter of [...waiters])
      waiter.fail();
  });

  // Resolves with the first line (counted from line `from`) that matches.
  function waitForLine(pattern, from = 0) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check() {
          const index = lines.findIndex((l, i) => i >= from && pattern.test(l));
          if (index < 0)
            return false;
          waiters.splice(waiters.indexOf(waiter), 1);
          resolve(lines[index]);
          return true;
        },
        fail() {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`server exited (${JSON.stringify(exited)}) before printing ` +
            `${pattern}\nstdout:\n${lines.join('\n')}\nstderr:\n${stderr}`));
        },
      };
      waiters.push(waiter);
      if (!waiter.check() && exited)
        waiter.fail();
    });
  }

  function stop() {
    if (exited)
      return Promise.resolve(exited);
    return new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      child.kill('SIGTERM');
    });
  }

  return waitForLine(/^serving http:\/\//).then((line) => {
    const url = line.slice('serving '.length);
    return {
      url,
      port: Number(new URL(url).port),
      lines,
      child,
      stderr: () => stderr,
      trace: () => readTrace(traceFile),
      waitForLine,
      stop,
    };
  });
}

// Opens the MJPEG stream and calls onFrame(jpeg, index) for every complete part. Returns
// { request, response (a promise), close() }; `paused` leaves the socket unread until resume().
function watchStream(url, onFrame) {
  let request;
  const response = new Promise((resolve, reject) => {
    request = http.get(new URL('/stream.mjpg', url), (res) => {
      resolve(res);
      const boundary = /boundary=([^;]+)/.exec(res.headers['content-type'] || '')?.[1];
      let buffered = Buffer.alloc(0);
      let index = 0;
      res.on('data', (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        for (;;) {
          const headerEnd = buffered.indexOf('\r\n\r\n');
          if (headerEnd < 0)
            return;
          const header = buffered.toString('latin1', 0, headerEnd);
          if (!header.startsWith(`--${boundary}\r\n`))
            throw new Error(`part does not start with the boundary: ${header.slice(0, 80)}`);
          const length = Number(/content-length: *(\d+)/i.exec(header)?.[1]);
          const start = headerEnd + 4;
          if (buffered.length < start + length + 2)
            return;
          const jpeg = buffered.subarray(start, start + length);
          buffered = buffered.subarray(start + length + 2);
          onFrame(Buffer.from(jpeg), index++, header);
        }
      });
      res.on('error', () => {});
    });
    request.on('error', reject);
  });
  return {
    request,
    response,
    close() { request.destroy(); },
  };
}

module.exports = { startServer, serverScript, useBuild, watchStream };
