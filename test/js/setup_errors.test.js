'use strict';
// Why opening or starting a camera failed, told to the program: the specific reason as `cause`,
// a code per situation (busy elsewhere, busy here, disconnected), nothing on stderr that the
// program already has, a camera that can be opened again after it was unplugged, and a retried
// start() that fails for its own reason. NODE_DEBUG=lentora shows what was negotiated.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents } = require('./camera_fixture');
const { tempDir } = require('./helpers');

const ID = '/base/soc/i2c0mux/i2c@1/imx708@1a';
const STREAMS = "[{ type: 'rgb', width: 64, height: 48 }]";
const TWO_CAMERAS = { cameras: [{}, {}] };

// Reports how `new Camera(config)` ended: 'opened', or the error's name, code and cause.
const prelude = `
function open(config) {
  try {
    const camera = new Camera(config);
    return { camera, outcome: 'opened' };
  } catch (err) {
    return { outcome: { message: err.message, code: err.code, cause: err.cause } };
  }
}
// Starts camera and resolves with the first error event once frames stopped coming, or with
// the count of frames after \`frames\` of them.
function capture(camera, frames = Infinity) {
  return new Promise((resolve) => {
    let count = 0;
    camera.on('frame', (event) => {
      if (event.type === 'error') resolve({ error: event.error, frames: count });
      else if (++count === frames) resolve({ frames: count });
    });
    if (!camera.start()) count = -1;
  });
}
`;

const failed = (code, cause) => ({ message: 'Failed to initialize camera', code, cause });

test('a camera this program holds says so, and the reason is the cause, not a stderr line', async () => {
  const { report, stderr, code } = await runCamera(`${prelude}; /* global open, capture */
    const first = open({ streams: ${STREAMS} });
    const second = open({ streams: ${STREAMS} });
    report([first.outcome, second.outcome]);
  `);
  assert.equal(code, 0, stderr);
  const cause = `Camera ${ID} is open in another Camera of this program: stop() that one (or let it be collected) first.`;
  assert.deepEqual(report, ['opened', failed('LENTORA_CAMERA_BUSY', cause)]);
  assert.ok(!stderr.includes('Camera may be in use') && !stderr.includes(cause), stderr);
});

// A board's camera is exclusive to the process that acquired it (the simulated camera keeps a lock
// file per camera id): another process's Camera fails as busy, its other camera is free, and
// once the holder closes, the camera opens.
test('a camera another process holds is busy until that process closes it; its other camera is free', async () => {
  const lockDir = tempDir('lentora-shared-locks-');
  const shared = { sim: TWO_CAMERAS, env: { LENTORA_SIM_LOCK_DIR: lockDir } };
  const attempt = (camera) => runCamera(`${prelude}; /* global open, capture */
    (async () => {
      const { camera, outcome } = open({ camera: ${camera}, streams: ${STREAMS} });
      report({ outcome, frames: camera ? (await capture(camera, 2)).frames : 0 });
      if (camera) camera.close();
    })();
  `, shared);
  let during;
  const holder = await runCamera(`${prelude}; /* global open, capture */
    (async () => {
      const { camera, outcome } = open({ streams: ${STREAMS} });
      report({ outcome, frames: (await capture(camera, 2)).frames });
      process.stdout.write('holding\\n');
      // Held until the test closes standard input.
      process.stdin.resume();
      process.stdin.on('end', () => camera.close());
    })();
  `, {
    ...shared,
    onStart: (child) => child.stdout.on('data', async (data) => {
      if (!String(data).includes('holding')) return;
      during = [await attempt(0), await attempt(1)];
      child.stdin.end();
    }),
  });
  assert.equal(holder.code, 0, holder.stderr);
  assert.deepEqual(holder.report, { outcome: 'opened', frames: 2 });
  const [busy, other] = during;
  assert.equal(busy.code, 0, busy.stderr);
  assert.deepEqual(busy.report, {
    outcome: failed('LENTORA_CAMERA_BUSY', 'Failed to acquire camera. Camera may be in use by another process.'),
    frames: 0,
  });
  assert.deepEqual(traceEvents(busy.trace, 'acquire'), []);
  assert.deepEqual(other.report, { outcome: 'opened', frames: 2 }, other.stderr);
  const after = await attempt(0);
  assert.deepEqual(after.report, { outcome: 'opened', frames: 2 }, after.stderr);
});

test('after an unplug and stop(), the camera opens again while the old Camera is still referenced', async () => {
  const { report, stderr, code } = await runCamera(`${prelude}; /* global open, capture */
    (async () => {
      const old = open({ streams: ${STREAMS} }).camera;
      const ended = await capture(old);
      old.stop();
      const again = open({ streams: ${STREAMS} });
      // The new manager counts its own requests: the fault fires again at its fifth.
      const more = again.camera ? await capture(again.camera, 3) : null;
      if (again.camera) again.camera.stop();
      report({ ended: ended.error, again: again.outcome, more, old: typeof old.getCapabilities().exposureTime });
    })();
  `, { sim: { faults: { unplug: 5 } } });
  assert.equal(code, 0, stderr);
  assert.deepEqual(report,
    { ended: 'Capture stopped: camera disconnected', again: 'opened', more: { frames: 3 }, old: 'object' });
});

test('an unplugged camera leaves the list, as libcamera reports it: its id is not found, its index is the other camera', async () => {
  // The second camera stays open, so the camera manager lives on past the unplug.
  const { report, stderr, code } = await runCamera(`${prelude}; /* global open, capture */
    (async () => {
      const other = open({ camera: 1, streams: ${STREAMS} }).camera;
      const old = open({ camera: 0, streams: ${STREAMS} }).camera;
      const id = '/base/soc/i2c0mux/i2c@1/imx708@1a';
      const ended = await capture(old);
      old.stop();
      report({ ended: ended.error, byId: open({ camera: id, streams: ${STREAMS} }).outcome.code,
        byIndex: open({ camera: 0, streams: ${STREAMS} }).outcome.code });
      other.stop();
    })();
  `, { sim: { ...TWO_CAMERAS, faults: { unplug: 5 } } });
  assert.equal(code, 0, stderr);
  assert.deepEqual(report, {
    ended: 'Capture stopped: camera disconnected',
    byId: 'LENTORA_CAMERA_NOT_FOUND',
    byIndex: 'LENTORA_CAMERA_BUSY',
  });
});

test('a start() retried after a failed one fails for its own reason', async () => {
  const { report, stderr, code } = await runCamera(`${prelude}; /* global open, capture */
    const { camera } = open({ streams: ${STREAMS} });
    // Each failed start() sends its error event later, through the event queue: the report
    // waits for both (or, if one never comes, gives what came after 10 s).
    const errors = [];
    let started = null;
    let reported = false;
    const finish = () => {
      if (reported) return;
      reported = true;
      camera.stop();
      report({ started, errors });
      clearTimeout(timer);
    };
    camera.on('frame', (event) => {
      if (event.type === 'error') errors.push(event.error);
      if (errors.length === 2) finish();
    });
    const timer = setTimeout(finish, 10000);
    started = [camera.start(), camera.start()];
  `, { sim: { faults: { start: 1 } } });
  assert.equal(code, 0, stderr);
  const START = 'Failed to start camera capture. Check camera permissions.';
  assert.deepEqual(report, { started: [false, false], errors: [START, START] });
});

test('NODE_DEBUG=lentora shows the negotiated streams, the controls written and a setup failure', async () => {
  const { stderr, code } = await runCamera(`${prelude}; /* global open, capture */
    (async () => {
      const { camera } = open({ streams: ${STREAMS}, controls: { brightness: 0.5 } });
      open({ streams: ${STREAMS} });
      let frames = 0;
      camera.on('frame', () => {
        if (++frames === 2) camera.setControls({ contrast: 2 });
        if (frames === 10) camera.stop();
      });
      camera.start();
    })();
  `, { env: { NODE_DEBUG: 'http,LENTORA' } });
  assert.equal(code, 0, stderr);
  const lines = stderr.split('\n').filter((line) => line.startsWith('LENTORA '));
  const text = lines.map((line) => line.replace(/^LENTORA \d+: /, ''));
  assert.ok(lines.every((line) => /^LENTORA \d+: /.test(line)), stderr);
  assert.ok(text.some((l) => l.startsWith(`camera ${ID}: stream 1 (rgb): 64x48-RGB888`)), stderr);
  assert.ok(text.includes('controls of the first requests: brightness=0.5 targetFps=30 jpegQuality=85'), stderr);
  assert.ok(text.includes('controls written into a request: contrast=2'), stderr);
  assert.ok(text.some((l) => l.startsWith('camera setup failed (LENTORA_CAMERA_BUSY): Camera ')), stderr);

  // Without the switch, none of it.
  const quiet = await runCamera(`${prelude}; /* global open, capture */ open({ streams: ${STREAMS} }); open({ streams: ${STREAMS} });`);
  assert.ok(!quiet.stderr.includes('LENTORA'), quiet.stderr);
});
