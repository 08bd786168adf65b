'use strict';
// Child scripts that drive a Camera: a prelude with report() and collect(), the reports parsed
// back, and small readers for the simulated camera's trace and for JPEG headers.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runScript } = require('./helpers');

// report(value) appends one JSON line (BigInts as text) that runCamera hands back, written at
// once so that a process.exit() right after it loses nothing; collect() lets garbage
// collection and the finalizers the runtime defers to the event loop run.
const cameraPrelude = `'use strict';
const lentora = require(process.env.LENTORA_ROOT);
const { Camera, controls } = lentora;
function report(value) {
  const text = JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? String(v) : v));
  require('node:fs').appendFileSync(require('node:path').join(__dirname, 'reports.jsonl'), text + '\\n');
}
async function collect() {
  for (let i = 0; i < 3; i++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}
`;

// Runs code after the prelude with --expose-gc. Resolves as runScript does, plus `reports` (every
// value given to report(), in order) and `report` (the last one).
async function runCamera(code, options = {}) {
  const result = await runScript(cameraPrelude + code,
    { ...options, args: ['--expose-gc', ...(options.args || [])] });
  const file = path.join(result.dir, 'reports.jsonl');
  const reports = fs.existsSync(file)
    ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
    : [];
  return { ...result, reports, report: reports[reports.length - 1] };
}

// runCamera for a program that must end by itself (no process.exit()): one that keeps the process
// alive is killed by the time limit, and any exit but 0 fails the test.
async function runToEnd(code, options = {}) {
  const result = await runCamera(code, { timeoutMs: 30000, ...options });
  assert.equal(result.code, 0, `exit ${result.code} ${result.signal ?? ''}\n${result.stderr}`);
  return result;
}

function traceEvents(trace, event) {
  return trace.filter((line) => line.event === event);
}

// Width and height from the first start-of-frame marker, or null when the bytes are not a
// complete JPEG stream (start-of-image first, end-of-image last).
function jpegSize(bytes) {
  const data = Buffer.from(bytes);
  if (data.length < 4 || data[0] !== 0xff || data[1] !== 0xd8) return null;
  if (data[data.length - 2] !== 0xff || data[data.length - 1] !== 0xd9) return null;
  let offset = 2;
  while (offset + 4 <= data.length) {
    if (data[offset] !== 0xff) return null;
    const marker = data[offset + 1];
    const length = data.readUInt16BE(offset + 2);
    if (marker >= 0xc0 && marker <= 0xc2) {
      return { height: data.readUInt16BE(offset + 5), width: data.readUInt16BE(offset + 7) };
    }
    offset += 2 + length;
  }
  return null;
}

module.exports = { cameraPrelude, runCamera, runToEnd, traceEvents, jpegSize };
