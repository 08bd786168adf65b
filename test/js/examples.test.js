'use strict';
// The examples as a user runs them on the simulated camera: snapshot saves frames and exits;
// mjpeg-server streams to many viewers from one capture, skips frames for a slow viewer, stops
// capture with the last viewer, validates what its controls endpoint receives, and passes on
// every control change it accepts.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { buildDir, root, simDir, realLibraryPath, readTrace, runScript, tempDir, withoutLibcameraLog, fastModes } = require('./helpers');
const { startServer, useBuild, watchStream } = require('./live_server');

// Width and height from a JPEG's start-of-frame marker.
function jpegSize(data) {
  for (let i = 2; i + 9 < data.length;) {
    const marker = data[i + 1];
    if (marker >= 0xc0 && marker <= 0xc2)
      return [data.readUInt16BE(i + 7), data.readUInt16BE(i + 5)];
    i += 2 + data.readUInt16BE(i + 2);
  }
  return null;
}

function isJpeg(data) {
  return data.length > 4 && data[0] === 0xff && data[1] === 0xd8 &&
    data[data.length - 2] === 0xff && data[data.length - 1] === 0xd9;
}

// Runs examples/<name> with the simulated camera (or the real libcamera, which has no camera
// here) in a fresh folder; resolves with its exit code, output and the camera's trace.
// `cwd` runs it from another folder (the checkout, an application's); its trace stays in its own.
function runExample(name, args, { real = false, sim, script, cwd } = {}) {
  const dir = tempDir('lentora-example-');
  const traceFile = path.join(dir, 'trace.jsonl');
  // The build directory made absolute: the example runs in a folder of its own.
  const env = { ...process.env, LENTORA_BUILD_DIR: buildDir, LENTORA_SIM_TRACE: traceFile };
  if (sim)
    env.LENTORA_SIM_CONFIG = JSON.stringify(sim);
  env.LD_LIBRARY_PATH = real ? realLibraryPath()
    : [simDir, realLibraryPath()].filter(Boolean).join(':');
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-r', useBuild, script || path.join(root, 'examples', name), ...args],
      { cwd: cwd || dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    // An example that waits forever fails its test instead of holding up the suite.
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr, dir, trace: readTrace(traceFile) });
    });
  });
}

// An example copied into an application, as docs/examples.md says: beside camera_errors.js and
// options.js, with require('lentora.js') (here the package of this checkout) in place of
// require('..').
function copyIntoApp(name) {
  const app = tempDir('lentora-app-');
  const source = fs.readFileSync(path.join(root, 'examples', name), 'utf8');
  fs.writeFileSync(path.join(app, name), source.replace("require('..')", `require(${JSON.stringify(root)})`));
  for (const helper of ['camera_errors.js', 'options.js'])
    fs.copyFileSync(path.join(root, 'examples', helper), path.join(app, helper));
  return path.join(app, name);
}

test('an example that finds no camera names the command that works where it runs', async () => {
  const none = { cameras: [] };
  const reason = 'Failed to initialize camera: No cameras found. Verify camera is connected and drivers are loaded.';
  const checkout = await runExample('snapshot.js', ['--count', '1'], { sim: none, cwd: root });
  assert.equal(checkout.code, 1);
  assert.equal(withoutLibcameraLog(checkout.stderr),
    `snapshot: ${reason} (no camera here? try: bin/lentora-sim node examples/snapshot.js)\n`);
  const copied = copyIntoApp('snapshot.js');
  const app = await runExample('snapshot.js', ['--count', '1'],
    { sim: none, script: copied, cwd: path.dirname(copied) });
  assert.equal(app.code, 1, app.stderr);
  assert.equal(withoutLibcameraLog(app.stderr), `snapshot: ${reason} (no camera here? try: npx lentora-sim node snapshot.js)\n`);
  const busy = await runExample('snapshot.js', ['--count', '1'], { sim: { faults: { acquire: true } } });
  assert.equal(busy.code, 1);
  assert.match(busy.stderr, /^snapshot: Failed to initialize camera: Failed to acquire camera\. Camera may be in use by another process\. \(stop the other program using the camera and try again\)$/m);
});

test('snapshot saves N JPEG frames, reports progress and releases the camera', async () => {
  const result = await runExample('snapshot.js',
    ['--count', '3', '--out', 'shots', '--width', '320', '--height', '240']);
  assert.equal(result.code, 0, result.stderr);
  const folder = path.join(result.dir, 'shots');
  assert.deepEqual(fs.readdirSync(folder).sort(),
    ['frame-000001.jpg', 'frame-000002.jpg', 'frame-000003.jpg']);
  const images = fs.readdirSync(folder).sort().map((file) => fs.readFileSync(path.join(folder, file)));
  for (const image of images) {
    assert.ok(isJpeg(image));
    assert.deepEqual(jpegSize(image), [320, 240]);
  }
  assert.ok(!images[0].equals(images[1]), 'successive frames differ');
  const progress = result.stdout.split('\n').filter((l) => l.startsWith('['));
  assert.deepEqual(progress.map((l) => l.slice(0, 5)), ['[1/3]', '[2/3]', '[3/3]']);
  assert.match(result.stdout, /saved 3 frame\(s\) to .*shots\n$/);
  const events = result.trace.map((e) => e.event);
  assert.ok(events.includes('release'), `camera not released: ${events.join(' ')}`);
});

test('snapshot --rgb saves PPM pictures at the size the camera gave, the pattern exactly', async () => {
  const pattern = require('../../sim/pattern.js');
  const result = await runExample('snapshot.js',
    ['--count', '2', '--out', 'shots', '--width', '161', '--height', '121', '--rgb']);
  assert.equal(result.code, 0, result.stderr);
  const folder = path.join(result.dir, 'shots');
  assert.deepEqual(fs.readdirSync(folder).sort(), ['frame-000001.ppm', 'frame-000002.ppm']);
  // The camera made 160x120 of 161x121; the header says so and the pixels are the pattern's.
  const sequences = result.trace.filter((e) => e.event === 'complete' && e.status === 'complete').map((e) => e.sequence);
  for (const file of fs.readdirSync(folder).sort()) {
    const image = fs.readFileSync(path.join(folder, file));
    const header = 'P6\n160 120\n255\n';
    assert.equal(image.subarray(0, header.length).toString(), header, file);
    const pixels = image.subarray(header.length);
    const matches = sequences.some((sequence) => {
      const bgr = pattern.rgb888(160, 120, sequence, {});
      for (let i = 0; i < bgr.length; i += 3) {
        if (pixels[i] !== bgr[i + 2] || pixels[i + 1] !== bgr[i + 1] || pixels[i + 2] !== bgr[i]) return false;
      }
      return true;
    });
    assert.ok(matches, `${file} is a frame of the pattern`);
  }
});

test('snapshot as a timelapse takes frames one interval apart in sensor time', async () => {
  const result = await runExample('snapshot.js',
    ['--count', '3', '--interval', '0.2', '--width', '320', '--height', '240', '--fps', '30']);
  assert.equal(result.code, 0, result.stderr);
  const at = [...result.stdout.matchAll(/at \+(\d+\.\d+) s/g)].map((m) => Number(m[1]));
  assert.equal(at.length, 3);
  assert.equal(at[0], 0);
  for (let i = 1; i < at.length; i++) {
    const gap = at[i] - at[i - 1];
    // Never early, and never a whole interval late (frames may come late on a busy machine).
    assert.ok(gap >= 0.2 - 0.001 && gap < 0.2 + 0.15, `gap ${gap} s`);
  }
});

test('snapshot lists the cameras and takes its frames from the one --camera names', async () => {
  const sim = { cameras: [{ id: '/cam/front', model: 'imx219', location: 'front' },
    { id: '/cam/back', model: 'imx708', sensor: { width: 1920, height: 1080 } }] };
  const list = await runExample('snapshot.js', ['--list'], { sim });
  assert.equal(list.code, 0, list.stderr);
  assert.equal(list.stdout, '0: /cam/front (imx219, front 2304x1296)\n1: /cam/back (imx708, back 1920x1080)\n');
  for (const [choice, id] of [['1', '/cam/back'], ['/cam/front', '/cam/front']]) {
    const result = await runExample('snapshot.js', ['--count', '1', '--width', '64', '--height', '48',
      '--camera', choice], { sim });
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(result.trace.filter((e) => e.event === 'acquire').map((e) => e.camera), [id], choice);
  }
  const unknown = await runExample('snapshot.js', ['--camera', '2'], { sim });
  assert.equal(unknown.code, 1);
  assert.equal(withoutLibcameraLog(unknown.stderr),
    'snapshot: Failed to initialize camera: Camera index 2 not found: 2 cameras are listed (see --list for the cameras)\n');
});

test('snapshot as a timelapse goes by the arrival time when frames carry no timestamp', async () => {
  const result = await runExample('snapshot.js',
    ['--count', '3', '--interval', '0.2', '--width', '320', '--height', '240', '--fps', '30'],
    { sim: { faults: { noTimestamp: true } } });
  assert.equal(result.code, 0, result.stderr);
  const at = [...result.stdout.matchAll(/at \+(\d+\.\d+) s/g)].map((m) => Number(m[1]));
  assert.equal(at.length, 3);
  // Arrival times jitter, so only the cadence holds: frame i is never taken before i intervals.
  for (let i = 1; i < at.length; i++)
    assert.ok(at[i] >= i * 0.2 - 0.001, `frame ${i} at ${at[i]} s`);
});

test('snapshot refuses bad options and reports a missing camera', async () => {
  const cases = [
    { args: ['--count', '0'], code: 2, message: /--count must be an integer/ },
    { args: ['--count', 'many'], code: 2, message: /--count must be an integer/ },
    { args: ['--interval=-1'], code: 2, message: /--interval must be/ },
    // Finite, but no number of nanoseconds: it must be refused, not crash the script.
    { args: ['--interval', '1e300'], code: 2, message: /--interval must be a number of seconds from 0 to/ },
    { args: ['--interval', 'Infinity'], code: 2, message: /--interval must be/ },
    { args: ['--interval', 'soon'], code: 2, message: /--interval must be/ },
    { args: ['--quality', '101'], code: 2, message: /--quality must be an integer from 1 to 100/ },
    { args: ['--colour'], code: 2, message: /Unknown option '--colour'/ },
    { args: ['--count', '1'], real: true, code: 1, message: /Failed to initialize camera/ },
  ];
  for (const c of cases) {
    const result = await runExample('snapshot.js', c.args, { real: c.real });
    assert.equal(result.code, c.code, `${c.args.join(' ')}: ${result.stderr}`);
    assert.match(result.stderr, c.message, c.args.join(' '));
  }
});

// A plain HTTP request; `chunked` sends the body in two writes without a length.
function request(url, { method = 'GET', headers = {}, body, chunked = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (chunked) {
      req.write(body.slice(0, 10));
      req.end(body.slice(10));
    } else {
      req.end(body);
    }
  });
}

// Resolves once `count` frames have arrived on a new viewer; returns the viewer and its frames.
function viewerWithFrames(url, count) {
  const frames = [];
  let done;
  const enough = new Promise((resolve) => { done = resolve; });
  // Frames that arrive after the last one wanted (in the same chunk, or before the caller
  // runs) are not kept: the caller gets exactly `count`.
  const viewer = watchStream(url, (jpeg) => {
    if (frames.length === count)
      return;
    frames.push(jpeg);
    if (frames.length === count)
      done();
  });
  return enough.then(() => ({ viewer, frames }));
}

test('mjpeg-server: many viewers share one capture, which stops with the last viewer', async (t) => {
  const server = await startServer(['--width', '320', '--height', '240']);
  t.after(() => server.stop());
  assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/$/, 'binds to loopback by default');

  const page = await request(server.url);
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.text, /<img id="view" src="\/stream.mjpg"/);

  const [a, b] = await Promise.all([viewerWithFrames(server.url, 5), viewerWithFrames(server.url, 5)]);
  const type = (await a.viewer.response).headers['content-type'];
  assert.match(type, /^multipart\/x-mixed-replace; boundary=/);
  for (const frame of [...a.frames, ...b.frames]) {
    assert.ok(isJpeg(frame));
    assert.deepEqual(jpegSize(frame), [320, 240]);
  }
  assert.equal(server.lines.filter((l) => l.startsWith('capture started')).length, 1);

  a.viewer.close();
  await server.waitForLine(/^viewer left/);
  assert.ok(!server.lines.includes('capture stopped'), 'one viewer is still watching');
  const stoppedAt = server.lines.length;
  b.viewer.close();
  await server.waitForLine(/^capture stopped$/, stoppedAt);
  const afterFirst = server.trace().map((e) => e.event);
  assert.equal(afterFirst.filter((e) => e === 'start').length, 1, afterFirst.join(' '));
  assert.ok(afterFirst.includes('release'), afterFirst.join(' '));

  // A new viewer gets a new capture session on a new Camera.
  const c = await viewerWithFrames(server.url, 3);
  await server.waitForLine(/^capture started \(session 2\)$/);
  c.viewer.close();
  await server.waitForLine(/^capture stopped$/, stoppedAt + 2);
});

// The default camera gives at most 56 frames a second at its full-sensor mode, as a camera
// module 3 does: the server says so and asks for the rate it gets.
test('mjpeg-server: a rate beyond the sensor mode is served at the mode\'s fastest', async (t) => {
  const server = await startServer(['--width', '320', '--height', '240', '--fps', '120', '--h264']);
  t.after(() => server.stop());
  assert.ok(server.lines.includes('the camera gives at most 56 frames a second here; serving at 56'), server.lines.join('\n'));
  const { viewer } = await viewerWithFrames(server.url, 2);
  viewer.close();
  const limits = server.trace().filter((e) => e.event === 'queue' && e.controls.FrameDurationLimits)
    .map((e) => e.controls.FrameDurationLimits);
  assert.ok(limits.length > 0 && limits.every((l) => l[0] === 17857 && l[1] === 17857), JSON.stringify(limits));
});

test('mjpeg-server: a viewer that does not read skips frames instead of piling them up', async (t) => {
  // Frames faster than a board's fill the slow viewer's socket in a second or two.
  const server = await startServer(['--width', '640', '--height', '480', '--fps', '240'], { sim: fastModes() });
  t.after(() => server.stop());
  // The slow viewer never reads from its socket until the end.
  const slow = watchStream(server.url, () => {});
  (await slow.response).pause();
  const fast = await viewerWithFrames(server.url, 600);
  assert.equal(fast.frames.length, 600);
  const from = server.lines.length;
  slow.close();
  const line = await server.waitForLine(/^viewer left/, from);
  const [, sent, skipped] = /(\d+) frame\(s\) sent, (\d+) skipped/.exec(line).map(Number);
  assert.ok(skipped > 0, line);
  assert.ok(sent < 600, line);
  fast.viewer.close();
});

// Sends one raw request over TCP and resolves with the status line of the answer ('' when the
// connection closed without one).
function rawRequest(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(text));
    let answer = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => { answer += chunk; });
    socket.on('error', reject);
    socket.on('close', () => resolve(answer.split('\r\n')[0]));
  });
}

test('mjpeg-server: requests it cannot parse get 400 and the server serves on', async (t) => {
  const server = await startServer(['--width', '320', '--height', '240']);
  t.after(() => server.stop());
  // A viewer watches throughout: its stream must go on.
  let frames = 0;
  const viewer = watchStream(server.url, () => { frames++; });
  t.after(() => viewer.close());
  const targets = ['//[', '//[::1', '//a:99999/', '//%zz/stream.mjpg', 'http://[/', '//user@/',
    '//a:b:c/api/controls'];
  for (const target of targets) {
    const status = await rawRequest(server.port, `GET ${target} HTTP/1.1\r\nHost: x\r\n\r\n`);
    assert.equal(status, 'HTTP/1.1 400 Bad Request', target);
  }
  // Lines that are no HTTP at all are refused by the parser itself, also with a 400.
  for (const line of ['GET\r\n\r\n', 'HELLO\r\n\r\n', 'GET / HTTP/9.9\r\n\r\n'])
    assert.match(await rawRequest(server.port, line), /^HTTP\/1\.1 (400|505)/, JSON.stringify(line));
  assert.equal(server.child.exitCode, null, server.stderr());
  const page = await request(new URL('/', server.url));
  assert.equal(page.status, 200);
  const seen = frames;
  await new Promise((resolve) => { const timer = setInterval(() => { if (frames > seen) { clearInterval(timer); resolve(); } }, 20); });
});

test('mjpeg-server: the controls endpoint validates what it receives', async (t) => {
  const server = await startServer(['--width', '320', '--height', '240']);
  t.after(() => server.stop());
  const endpoint = new URL('/api/controls', server.url);
  const json = { 'Content-Type': 'application/json' };

  const current = await request(endpoint);
  assert.equal(current.status, 200);
  const { ranges } = current.json;
  for (const key of ['brightness', 'contrast', 'exposureTime', 'analogueGain']) {
    assert.ok(ranges[key], key);
    assert.ok(ranges[key].min < ranges[key].max, key);
  }
  assert.equal(ranges.exposureTime.integer, true);

  const post = (body, headers = json, chunked = false) =>
    request(endpoint, { method: 'POST', headers, body, chunked });
  const cases = [
    { name: 'form content type', send: () => post('brightness=1', { 'Content-Type': 'application/x-www-form-urlencoded' }), status: 415 },
    { name: 'no content type', send: () => post('{"brightness":0.5}', {}), status: 415 },
    { name: 'body too large', send: () => post(JSON.stringify({ brightness: 0.5, pad: 'x'.repeat(2000) })), status: 413 },
    { name: 'body too large without a length', send: () => post(JSON.stringify({ brightness: 0.5, pad: 'x'.repeat(5000) }), json, true), status: 413 },
    { name: 'not JSON', send: () => post('{brightness: 0.5'), status: 400, error: /not valid JSON/ },
    { name: 'an array', send: () => post('[0.5]'), status: 400, error: /JSON object/ },
    { name: 'null', send: () => post('null'), status: 400, error: /JSON object/ },
    { name: 'empty object', send: () => post('{}'), status: 400, error: /no controls/ },
    { name: 'unknown control', send: () => post('{"saturation":1}'), status: 400, error: /unknown control/ },
    { name: 'inherited key', send: () => post('{"toString":1}'), status: 400, error: /unknown control/ },
    { name: 'prototype key', send: () => post('{"__proto__":1}'), status: 400, error: /unknown control/ },
    { name: 'value as text', send: () => post('{"brightness":"0.5"}'), status: 400, error: /must be a number/ },
    { name: 'brightness above range', send: () => post('{"brightness":1.5}'), status: 400, error: /from -1 to 1/ },
    { name: 'exposure below range', send: () => post(JSON.stringify({ exposureTime: ranges.exposureTime.min - 1 })), status: 400, error: /exposureTime must be from/ },
    { name: 'fractional exposure', send: () => post(JSON.stringify({ exposureTime: ranges.exposureTime.min + 0.5 })), status: 400, error: /must be an integer/ },
    { name: 'gain above range', send: () => post(JSON.stringify({ analogueGain: ranges.analogueGain.max * 2 })), status: 400, error: /analogueGain must be from/ },
    { name: 'one bad key spoils the request', send: () => post('{"contrast":1.5,"brightness":null}'), status: 400, error: /brightness must be a number/ },
    { name: 'wrong method', send: () => request(endpoint, { method: 'PUT', headers: json, body: '{}' }), status: 405 },
  ];
  for (const c of cases) {
    const answer = await c.send();
    assert.equal(answer.status, c.status, `${c.name}: ${answer.text}`);
    if (c.error)
      assert.match(answer.json.error, c.error, c.name);
  }
  assert.equal((await request(new URL('/nothing', server.url))).status, 404);

  // Nothing refused reached the camera: the values are still the defaults.
  assert.deepEqual((await request(endpoint)).json.values,
    { brightness: null, contrast: null, exposureTime: null, analogueGain: null });

  // Values given while nobody watches are kept and reach the camera when capture starts.
  const accepted = await post('{"brightness":0.5,"contrast":1.5}');
  assert.equal(accepted.status, 200, accepted.text);
  assert.deepEqual(accepted.json.applied, { brightness: 0.5, contrast: 1.5 });
  const viewer = await viewerWithFrames(server.url, 3);
  const queued = server.trace().filter((e) => e.event === 'queue');
  assert.ok(queued.length > 0);
  assert.ok(queued.some((e) => e.controls && e.controls.Brightness === 0.5 && e.controls.Contrast === 1.5),
    JSON.stringify(queued.slice(0, 2)));
  viewer.viewer.close();
});

test('mjpeg-server: two sliders moved one after the other both reach the camera', async (t) => {
  const server = await startServer(['--width', '320', '--height', '240', '--fps', '10']);
  t.after(() => server.stop());
  const endpoint = new URL('/api/controls', server.url);
  const viewer = await viewerWithFrames(server.url, 2);
  t.after(() => viewer.viewer.close());
  const post = async (values) => {
    const answer = await request(endpoint, { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(values) });
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(answer.json.applied, values);
  };
  // As the page sends them: each slider's new value once the previous post has been answered,
  // well within one frame interval.
  for (const [brightness, exposureTime] of [[0.25, 5000], [-0.5, 40000], [0.75, 1000]]) {
    await post({ brightness });
    await post({ exposureTime });
    const carried = (e) => e.event === 'queue' && e.controls.Brightness === brightness &&
      e.controls.ExposureTime === exposureTime;
    for (let waited = 0; waited < 10000 && !server.trace().some(carried); waited += 50)
      await new Promise((resolve) => setTimeout(resolve, 50));
    assert.ok(server.trace().some(carried),
      `no request carried brightness ${brightness} with exposure ${exposureTime}: ` +
      JSON.stringify(server.trace().filter((e) => e.event === 'queue').slice(-2)));
    const { values } = (await request(endpoint)).json;
    assert.equal(values.brightness, brightness);
    assert.equal(values.exposureTime, exposureTime);
  }
});

test('mjpeg-server: without a camera it says so and exits', async () => {
  const started = startServer([], { sim: { cameras: [] } });
  await assert.rejects(started, (err) => {
    assert.match(err.message, /server exited \(\{"code":1/);
    assert.match(err.message, /mjpeg-server: Failed to initialize camera/);
    return true;
  });
});

// The code blocks of the README that make whole programs.
// The blocks of one language under a heading of the README, up to the next heading.
function readmeBlocks(language, heading) {
  const text = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const start = text.indexOf(`\n## ${heading}\n`);
  const end = text.indexOf('\n## ', start + 1);
  const section = text.slice(start, end === -1 ? undefined : end);
  const blocks = [...section.matchAll(new RegExp('```' + language + '\\n([\\s\\S]*?)```', 'g'))].map((m) => m[1]);
  assert.ok(blocks.length > 0, `no ${language} block under "${heading}"`);
  return blocks;
}

// Each program of "A first program" ends by itself; what it prints is what the README says.
test('the README\'s first programs run as printed', async () => {
  const [still, loop, handler] = readmeBlocks('js', 'A first program').map((code) =>
    code.replace("require('lentora.js')", 'require(process.env.LENTORA_ROOT)'));
  const stillRun = await runScript(still);
  assert.equal(stillRun.code, 0, stillRun.stderr);
  assert.match(stillRun.stdout, /^frame \d+: \d+ bytes of JPEG\n$/);
  assert.ok(isJpeg(fs.readFileSync(path.join(stillRun.dir, 'still.jpg'))));

  const loopRun = await runScript(loop);
  assert.equal(loopRun.code, 0, loopRun.stderr);
  const loopLines = loopRun.stdout.trim().split('\n');
  assert.equal(loopLines.length, 10);
  for (const line of loopLines) assert.match(line, new RegExp(`^frame \\d+: ${640 * 480 * 3} bytes of RGB$`));

  const handlerRun = await runScript(handler);
  assert.equal(handlerRun.code, 0, handlerRun.stderr);
  const lines = handlerRun.stdout.trim().split('\n');
  assert.equal(lines.length, 10);
  assert.match(lines[0], /^frame 0: \d+ bytes of JPEG$/);
});

// Their error branches only set process.exitCode: once capture has ended on its own and the
// error has reached the program, nothing holds the process, which ends by itself (the time limit
// fails a program that hangs).
const endings = [
  { fault: 'unplug', message: 'Capture stopped: camera disconnected' },
  { fault: 'queueRequest', message: 'Capture stopped: the camera refused a request' },
];
for (const { fault, message } of endings) {
  test(`the README's first programs end by themselves after "${message}"`, async () => {
    const [still, , handler] = readmeBlocks('js', 'A first program').map((code) =>
      code.replace("require('lentora.js')", 'require(process.env.LENTORA_ROOT)'));
    // The handler program after a few frames and from the first request on; the still before
    // it has its frame.
    for (const [code, from] of [[handler, 4], [handler, 1], [still, 1]]) {
      const result = await runScript(code, { sim: { faults: { [fault]: from } }, timeoutMs: 20000 });
      const context = `${fault} from ${from}: ${result.stdout}${result.stderr}`;
      assert.equal(result.code, 1, context);
      assert.ok(result.stderr.includes(`camera error: ${message}`), context);
      assert.equal(result.stderr.split('camera error:').length, 2, context);
    }
  });
}
