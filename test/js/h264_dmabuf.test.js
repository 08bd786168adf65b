'use strict';
// How the camera's frames reach a board's V4L2 encoder (the simulated device, preloaded): the
// camera's own buffer by DMABUF where its planes are the device's layout, a copy in a staging
// dma-buf where they are not, the device's own buffers where it takes no dma-bufs; the stream
// decodes with Debian's ffmpeg either way, and stop() leaves nothing with the device.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runCamera } = require('./camera_fixture');
const { tempDir, fastModes } = require('./helpers');
const h264 = require('./h264_tools');
const pattern = require('../../sim/pattern.js');

const emulated = Boolean(process.env.LENTORA_EMULATED);

// The descriptors of the OUTPUT buffers the device was given, split into the staging dma-bufs
// (allocated from the heap) and the rest: the camera's.
function outputBuffers(calls) {
  const staging = new Set(calls.filter((c) => c.call === 'DMA_HEAP_IOCTL_ALLOC').map((c) => c.fd));
  const queued = calls.filter((c) => c.call === 'VIDIOC_QBUF' && c.queue === 'OUTPUT' && c.result === 0);
  return {
    mmap: queued.filter((c) => c.memory !== 'DMABUF').length,
    staged: queued.filter((c) => c.memory === 'DMABUF' && staging.has(c.fd)).length,
    camera: queued.filter((c) => c.memory === 'DMABUF' && !staging.has(c.fd)).length,
  };
}

test('frames reach the V4L2 device as the camera\'s buffers where it can read them, else by one copy, and decode', async () => {
  const dir = tempDir();
  const cases = [
    // 320-byte rows, 240 rows: the device's own layout, read in place.
    { name: 'in place', height: 240, road: 'camera',
      debug: /frames reach the device as dma-bufs \(YUV420, 320 bytes a row, chroma after 240 rows\), copies into \/dev\/dma_heap\/system/ },
    // The device pads the luma plane to 16 rows as a board's encoder does: 232 rows do not fit.
    { name: 'rows the device pads', height: 232, road: 'staged',
      debug: /frames are copied into dma-bufs: the camera's chroma follows 232 rows of luma, the device reads it after 240/ },
    // NV12 frames reach the encoder split into planes, in its own memory.
    { name: 'NV12', height: 240, road: 'staged', sim: { cameras: [{ pipeline: 'semiPlanar' }] } },
    { name: 'no dma-buf import', height: 240, road: 'mmap', devices: [{ faults: { dmabufRefused: true } }],
      debug: /frames are copied into the device's buffers: the device takes no dma-bufs \(Invalid argument\)/ },
    // It takes dma-bufs but cannot import them: it goes over to its own buffers, losing no frame.
    { name: 'no dma-buf imported', height: 240, road: 'mmap', devices: [{ faults: { dmabufImportRefused: true } }],
      debug: /the device imports no dma-buf \(OUTPUT buffer refused: Invalid argument\): frames are copied into its own buffers from now on/ },
    { name: 'no DMA heap', height: 240, road: 'mmap', more: { dmaHeaps: [] },
      debug: /frames are copied into the device's buffers: no DMA heap/ },
    // A frame the device fails on the way is left out; the next is a keyframe, still in place.
    { name: 'a dequeue error', height: 240, road: 'camera', devices: [{ faults: { dequeueErrors: [3] } }],
      count: 11, keyframesAt: [0, 3] },
  ];
  for (const c of cases) {
    const trace = path.join(dir, `${c.name.replace(/\W/g, '_')}.jsonl`);
    const file = path.join(dir, `${c.name.replace(/\W/g, '_')}.h264`);
    const stream = { type: 'h264', width: 320, height: c.height, keyframeInterval: 1000, encoder: 'v4l2' };
    const count = c.count ?? 12;
    // At 30 fps the encoder keeps up, in sanitized builds too: every frame within the hold budget.
    const { report, code, stderr } = await runCamera(h264.recordScript(stream, count, file, 30), {
      sim: c.sim,
      env: { NODE_DEBUG: 'lentora', ...h264.withDevice(c.devices ?? [{}], trace, c.more) },
    });
    assert.equal(code, 0, `${c.name}: ${stderr}`);
    assert.equal(report.error, undefined, c.name);
    if (c.debug) assert.match(stderr, c.debug, c.name);
    assert.doesNotMatch(stderr, /H\.264 encoding failed: OUTPUT/, c.name);
    assert.deepEqual(report.keyframes.flatMap((k, i) => (k ? [i] : [])), c.keyframesAt ?? [0], c.name);

    const roads = outputBuffers(h264.deviceCalls(trace));
    const frames = roads.mmap + roads.staged + roads.camera;
    assert.ok(frames >= count, `${c.name}: ${frames} frames queued`);
    if (c.road === 'camera' && emulated) {
      // Under emulation the first encodes outlast two frame intervals (CCSCSCCCCCCC in an
      // emulated run: the third and fifth frames found two held): such a frame is copied into a
      // staging dma-buf, as the hold budget says. Most still go in place, none into the
      // device's own buffers.
      assert.equal(roads.mmap, 0, `${c.name}: ${JSON.stringify(roads)}`);
      assert.ok(roads.camera >= frames / 2, `${c.name}: ${JSON.stringify(roads)}`);
    } else {
      assert.equal(roads[c.road], frames, `${c.name}: ${JSON.stringify(roads)}`);
    }

    const pictures = h264.decode(file, 320, c.height);
    assert.equal(pictures.length, count, c.name);
    const source = pattern.yuv420(320, c.height, 0);
    const psnr = h264.psnr(pictures[0], Buffer.concat([source.y, source.u, source.v]));
    assert.ok(psnr > 30, `${c.name}: PSNR ${psnr.toFixed(1)} dB`);
  }
});

test('stop() with the camera\'s buffers at the device: no frame after it, the device let go, and the next Camera encodes', async () => {
  const dir = tempDir();
  const trace = path.join(dir, 'stop.jsonl');
  const { report, code, stderr } = await runCamera(`
    const fs = require('node:fs');
    const runs = [];
    let afterStop = 0;
    // Stopped from the handler at full speed: frames are with the encoder and the device.
    function capture() {
      const camera = new Camera({
        streams: [{ type: 'h264', width: 320, height: 240, keyframeInterval: 1000, encoder: 'v4l2' },
          { type: 'jpeg', width: 160, height: 120 }],
        controls: { targetFps: 1000 },
      });
      const frames = [];
      let running = true;
      camera.on('frame', (event) => {
        if (event.type !== 'frame') { report({ error: event.error }); return; }
        if (!running) { afterStop++; return; }
        if (event.stream !== 'h264') return;
        frames.push(event.frame.keyframe);
        if (frames.length < 10) return;
        camera.stop();
        running = false;
        const calls = fs.readFileSync(process.env.LENTORA_SIM_V4L2_TRACE, 'utf8');
        runs.push({ frames, closed: calls.trim().split('\\n').at(-1).includes('"call":"close"') });
        // The next Camera takes the camera and a device of its own at once.
        if (runs.length < 3) capture();
        else setTimeout(() => report({ runs, afterStop }), 200);
      });
      camera.start();
    }
    capture();
  `, { sim: fastModes(), env: h264.withDevice([{}], trace) });
  assert.equal(code, 0, stderr);
  assert.equal(report.error, undefined);
  assert.equal(report.afterStop, 0, 'no frame after stop()');
  for (const run of report.runs) {
    assert.ok(run.closed, 'the device is closed by stop(), its buffers given back');
    assert.deepEqual(run.frames, [true, ...Array(9).fill(false)], 'each capture begins with a keyframe');
  }
  const calls = h264.deviceCalls(trace);
  assert.equal(calls.filter((c) => c.call === 'open').length, 3);
  assert.equal(calls.filter((c) => c.call === 'close').length, 3);
  // At full speed the encoder holds its two requests and copies the rest into staging dma-bufs.
  const roads = outputBuffers(calls);
  assert.ok(roads.camera > 0 && roads.mmap === 0, JSON.stringify(roads));
});
