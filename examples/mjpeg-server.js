#!/usr/bin/env node
'use strict';
// Live view: serves the camera as an MJPEG stream (multipart/x-mixed-replace) with a page that
// shows it and sliders for brightness, contrast, exposure and gain. One capture feeds every
// viewer; it starts with the first viewer and stops when the last one leaves. With --h264 the
// same capture also gives an H.264 stream (/stream.h264), shown by the page /h264 with the
// browser's WebCodecs decoder, at a tenth of the MJPEG view's bytes.
//
//   node examples/mjpeg-server.js [--host 127.0.0.1] [--port 8080] [--width 640] [--height 480]
//                                 [--fps 30] [--quality 80] [--h264] [--bitrate BITS]
//
// On a machine without a camera: bin/lentora-sim node examples/mjpeg-server.js (in a checkout),
// or npx lentora-sim node mjpeg-server.js (in an application, with camera_errors.js and options.js
// beside it)

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Camera } = require('..');
const { openFailure } = require('./camera_errors');
const { parseCommandLine } = require('./options');

const usage = 'usage: mjpeg-server.js [--host ADDRESS] [--port N] [--width W] [--height H] ' +
  '[--fps N] [--quality 1-100] [--h264] [--bitrate BITS]';
const page = fs.readFileSync(path.join(__dirname, 'mjpeg-server', 'index.html'));
const h264Page = fs.readFileSync(path.join(__dirname, 'mjpeg-server', 'h264.html'));
const boundary = 'lentoraframe';
const maxBodyBytes = 1024;

// Controls the page may set. Exposure and gain take their ranges from the camera; brightness and
// contrast have libcamera's documented meaning (0 and 1 leave the image unchanged).
const fixedRanges = {
  brightness: { min: -1, max: 1, default: 0, integer: false },
  contrast: { min: 0, max: 4, default: 1, integer: false },
};
const cameraRanges = { exposureTime: 'exposureTime', analogueGain: 'analogueGain' };

function readOptions() {
  const { values, number } = parseCommandLine('mjpeg-server', usage, {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '8080' },
    width: { type: 'string', default: '640' },
    height: { type: 'string', default: '480' },
    fps: { type: 'string', default: '30' },
    quality: { type: 'string', default: '80' },
    h264: { type: 'boolean', default: false },
    bitrate: { type: 'string' },
  });
  return {
    host: values.host,
    port: number('port', 0, 65535),
    width: number('width', 2, 8192),
    height: number('height', 2, 8192),
    fps: number('fps', 1, 240),
    quality: number('quality', 1, 100),
    h264: values.h264,
    // The module checks it and names the key when it is wrong.
    bitrate: values.bitrate === undefined ? undefined : Number(values.bitrate),
  };
}

// One viewer of the stream. A viewer whose connection has not taken the previous frame yet skips
// frames until it drains, so a slow viewer holds at most one frame in memory and never slows the
// camera or the other viewers.
class Viewer {
  constructor(response) {
    this.response = response;
    this.stream = 'jpeg';
    this.busy = false;
    this.sent = 0;
    this.skipped = 0;
    response.on('drain', () => { this.busy = false; });
  }

  send({ data: jpeg }) {
    if (this.busy) {
      this.skipped += 1;
      return;
    }
    const header = `--${boundary}\r\nContent-Type: image/jpeg\r\n` +
      `Content-Length: ${jpeg.length}\r\n\r\n`;
    this.response.write(header);
    this.response.write(jpeg);
    this.busy = !this.response.write('\r\n');
    this.sent += 1;
  }
}

// A viewer of the H.264 stream: each access unit goes out behind a 13-byte header (its length,
// 32 bits; 1 for a keyframe, 8 bits; the sensor time in microseconds, 64 bits; all big-endian).
// A video frame refers to the ones before it, so a viewer that skipped one (a slow connection)
// waits for the next keyframe, and asks the camera for one as soon as it drains; a new viewer
// starts at a keyframe too.
class H264Viewer {
  constructor(response, onNeedKeyframe) {
    this.response = response;
    this.stream = 'h264';
    this.busy = false;
    this.waitingForKeyframe = true;
    this.sent = 0;
    this.skipped = 0;
    response.on('drain', () => {
      this.busy = false;
      if (this.waitingForKeyframe)
        onNeedKeyframe();
    });
  }

  send({ data, keyframe, timestamp }) {
    if (this.busy || (this.waitingForKeyframe && !keyframe)) {
      this.skipped += 1;
      this.waitingForKeyframe = true;
      return;
    }
    this.waitingForKeyframe = false;
    const header = Buffer.alloc(13);
    header.writeUInt32BE(data.length, 0);
    header.writeUInt8(keyframe ? 1 : 0, 4);
    header.writeBigUInt64BE(timestamp / 1000n, 5);
    this.response.write(header);
    this.busy = !this.response.write(data);
    this.sent += 1;
  }
}

// The WebCodecs name of the H.264 stream: constrained baseline (the stream's default profile),
// level 4.0.
const h264CodecName = 'avc1.42E028';

// Owns the camera. A stopped Camera cannot start again (stop releases the camera), so every
// capture session has a Camera of its own: opened for the first viewer, stopped and dropped when
// the last viewer leaves. The control values persist across sessions.
class LiveCapture {
  constructor(options) {
    this.options = options;
    this.viewers = new Set();
    this.settings = { targetFps: options.fps, jpegQuality: options.quality };
    this.camera = null;
    this.session = 0;
    this.sessions = 0;
    // Opening once up front finds a missing camera before anyone connects and reads the
    // ranges the sliders need. That camera stays ready for the first viewer.
    this.camera = this.open();
    this.capabilities = this.camera.getCapabilities();
    // The sensor mode bounds the frame rate (a camera module 3 gives 56 frames a second at its
    // full-sensor mode): a faster rate would come at the mode's fastest, which the H.264
    // stream's keyframe interval, in frames, then counts.
    const fastest = this.capabilities.targetFps?.max;
    if (fastest !== undefined && options.fps > fastest) {
      log(`the camera gives at most ${fastest} frames a second here; serving at ${fastest}`);
      this.camera.close();
      this.options = { ...options, fps: fastest };
      this.settings.targetFps = fastest;
      this.camera = this.open();
    }
    this.ranges = this.controlRanges();
  }

  open() {
    const { width, height, fps, bitrate } = this.options;
    /** @type {import('..').StreamConfig[]} */
    const streams = [{ type: 'jpeg', width, height }];
    // A keyframe every two seconds; a viewer that joins asks for one at once.
    if (this.options.h264)
      streams.push({ type: 'h264', width, height, bitrate, keyframeInterval: 2 * fps });
    return new Camera({ streams, controls: this.settings });
  }

  requestKeyframe() {
    if (this.camera)
      this.camera.requestKeyframe();
  }

  controlRanges() {
    const ranges = { ...fixedRanges };
    for (const [key, capability] of Object.entries(cameraRanges)) {
      const range = this.capabilities[capability];
      if (range)
        ranges[key] = { ...range, integer: key === 'exposureTime' };
    }
    return ranges;
  }

  // Returns false when the camera cannot be opened for a new session.
  addViewer(viewer) {
    if (this.viewers.size === 0 && !this.begin())
      return false;
    this.viewers.add(viewer);
    if (viewer.stream === 'h264')
      this.requestKeyframe();
    return true;
  }

  removeViewer(viewer) {
    if (!this.viewers.delete(viewer))
      return;
    log(`viewer left: ${viewer.sent} frame(s) sent, ${viewer.skipped} skipped`);
    if (this.viewers.size === 0)
      this.end();
  }

  begin() {
    if (!this.camera) {
      try {
        this.camera = this.open();
      } catch (err) {
        log(`cannot open the camera: ${openFailure(err)}`);
        return false;
      }
    }
    const session = ++this.session;
    // The handler refers to the session number, not to the Camera, so a dropped Camera can be
    // collected; frames still queued from an ended session are ignored.
    this.camera.on('frame', (event) => this.onEvent(session, event));
    this.sessions += 1;
    if (this.camera.start())
      log(`capture started (session ${this.sessions})`);
    // When start fails, the error event that follows closes the viewers.
    return true;
  }

  end() {
    this.session += 1;
    if (this.camera) {
      this.camera.stop();
      this.camera = null;
    }
    log('capture stopped');
  }

  onEvent(session, event) {
    if (session !== this.session)
      return;
    if (event.type === 'error') {
      log(`camera error: ${event.error}`);
      for (const viewer of this.viewers)
        viewer.response.destroy();
      return;
    }
    for (const viewer of this.viewers) {
      if (viewer.stream === event.stream)
        viewer.send(event.frame);
    }
  }

  // Checks a request to change controls. Returns the controls object, or an error text.
  validate(body) {
    if (typeof body !== 'object' || body === null || Array.isArray(body))
      return 'expected a JSON object';
    const keys = Object.keys(body);
    if (keys.length === 0)
      return 'no controls given';
    const result = {};
    for (const key of keys) {
      const range = Object.hasOwn(this.ranges, key) ? this.ranges[key] : undefined;
      if (!range) {
        return Object.hasOwn(cameraRanges, key)
          ? `${key} is not supported by this camera`
          : `unknown control ${JSON.stringify(key).slice(0, 40)}`;
      }
      const value = body[key];
      if (typeof value !== 'number' || !Number.isFinite(value))
        return `${key} must be a number`;
      if (range.integer && !Number.isInteger(value))
        return `${key} must be an integer`;
      if (value < range.min || value > range.max)
        return `${key} must be from ${range.min} to ${range.max}`;
      result[key] = value;
    }
    return result;
  }

  setControls(values) {
    Object.assign(this.settings, values);
    if (this.camera)
      this.camera.setControls(values);
  }

  shutdown() {
    for (const viewer of this.viewers)
      viewer.response.destroy();
    this.viewers.clear();
    this.session += 1;
    if (this.camera)
      this.camera.stop();
  }
}

function log(text) {
  process.stdout.write(`${text}\n`);
}

function sendJson(response, status, value, headers = {}) {
  const body = JSON.stringify(value);
  response.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    ...headers,
  });
  response.end(body);
}

// Answers a request whose body is refused. The rest of the body is read and discarded (up to a
// bound, then the connection is cut) so that the client receives the answer rather than a reset.
function refuse(request, response, status, error) {
  sendJson(response, status, { error }, { Connection: 'close' });
  let discarded = 0;
  request.on('data', (chunk) => {
    discarded += chunk.length;
    if (discarded > 64 * maxBodyBytes)
      request.destroy();
  });
  request.resume();
}

// Reads a JSON body of at most maxBodyBytes; answers the error itself and resolves undefined.
function readJsonBody(request, response) {
  return new Promise((resolve) => {
    const type = (request.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') {
      // Also keeps plain cross-site form posts out: they cannot send this content type.
      refuse(request, response, 415, 'Content-Type must be application/json');
      return resolve(undefined);
    }
    const tooLarge = `body larger than ${maxBodyBytes} bytes`;
    if (Number(request.headers['content-length']) > maxBodyBytes) {
      refuse(request, response, 413, tooLarge);
      return resolve(undefined);
    }
    const chunks = [];
    let size = 0;
    const onData = (chunk) => {
      size += chunk.length;
      if (size <= maxBodyBytes) {
        chunks.push(chunk);
        return;
      }
      // A body without a length (chunked) that grows too large.
      request.off('data', onData);
      request.off('end', onEnd);
      refuse(request, response, 413, tooLarge);
      resolve(undefined);
    };
    const onEnd = () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch {
        sendJson(response, 400, { error: 'body is not valid JSON' });
        resolve(undefined);
      }
    };
    request.on('data', onData);
    request.on('end', onEnd);
    request.on('error', () => resolve(undefined));
  });
}

function serveStream(capture, request, response, kind) {
  const viewer = kind === 'h264'
    ? new H264Viewer(response, () => capture.requestKeyframe())
    : new Viewer(response);
  if (!capture.addViewer(viewer))
    return sendJson(response, 503, { error: 'camera unavailable' });
  response.on('close', () => capture.removeViewer(viewer));
  response.writeHead(200, kind === 'h264'
    ? { 'Content-Type': 'application/octet-stream', 'X-H264-Codec': h264CodecName,
      'Cache-Control': 'no-store', Connection: 'close' }
    : { 'Content-Type': `multipart/x-mixed-replace; boundary=${boundary}`,
      'Cache-Control': 'no-store', Connection: 'close' });
  return undefined;
}

async function serveControls(capture, request, response) {
  if (request.method === 'GET') {
    const current = {};
    for (const key of Object.keys(capture.ranges))
      current[key] = capture.settings[key] ?? null;
    return sendJson(response, 200, { ranges: capture.ranges, values: current });
  }
  if (request.method !== 'POST')
    return sendJson(response, 405, { error: 'use GET or POST' }, { Allow: 'GET, POST' });
  const body = await readJsonBody(request, response);
  if (body === undefined)
    return undefined;
  const checked = capture.validate(body);
  if (typeof checked === 'string')
    return sendJson(response, 400, { error: checked });
  capture.setControls(checked);
  return sendJson(response, 200, { applied: checked });
}

function main() {
  const options = readOptions();
  let capture;
  try {
    capture = new LiveCapture(options);
  } catch (err) {
    process.stderr.write(`mjpeg-server: ${openFailure(err)}\n`);
    process.exit(1);
  }

  const server = http.createServer((request, response) => {
    // A target that is no URL (`GET //[ HTTP/1.1`, say) is one client's mistake: it gets a
    // 400, and the server goes on for every other viewer.
    let url;
    try {
      url = new URL(request.url, 'http://localhost');
    } catch {
      sendJson(response, 400, { error: 'request target is not a valid URL' }, { Connection: 'close' });
      return;
    }
    if (url.pathname === '/api/controls') {
      serveControls(capture, request, response);
      return;
    }
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      sendJson(response, 405, { error: 'use GET' }, { Allow: 'GET, HEAD' });
      return;
    }
    if (url.pathname === '/' || (url.pathname === '/h264' && options.h264)) {
      const body = url.pathname === '/' ? page : h264Page;
      response.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Length': body.length,
        'Cache-Control': 'no-store',
      });
      response.end(request.method === 'HEAD' ? undefined : body);
    } else if (url.pathname === '/stream.h264' && options.h264) {
      serveStream(capture, request, response, 'h264');
    } else if (url.pathname === '/stream.mjpg' && request.method === 'HEAD') {
      response.writeHead(200, { 'Content-Type': `multipart/x-mixed-replace; boundary=${boundary}` });
      response.end();
    } else if (url.pathname === '/stream.mjpg') {
      serveStream(capture, request, response, 'jpeg');
    } else {
      sendJson(response, 404, { error: 'not found' });
    }
  });

  server.on('error', (err) => {
    process.stderr.write(`mjpeg-server: ${err.message}\n`);
    process.exit(1);
  });
  server.listen(options.port, options.host, () => {
    const { address, port } = /** @type {import('node:net').AddressInfo} */ (server.address());
    const host = address.includes(':') ? `[${address}]` : address;
    log(`serving http://${host}:${port}/`);
  });

  // The camera keeps the process alive while it has a handler, so shutting down ends it.
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      server.close();
      capture.shutdown();
      process.exit(0);
    });
  }
}

main();
