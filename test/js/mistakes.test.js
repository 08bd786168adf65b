'use strict';
// The mistakes a new user makes, each seen and named: wrong values throw an error naming the key
// path, what it takes and what it got; unknown names warn once, with the closest known name;
// undefined is left out; inherited keys never count.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents } = require('./camera_fixture');

// Runs each case's code in one process, in order; each reports what it returned or threw, and
// the warnings emitted meanwhile are reported with their case. A Camera a case makes is started
// and stopped, so that the next case finds the camera free.
async function runCases(cases, options) {
  const { reports, code, stderr, trace } = await runCamera(`
    const warnings = [];
    process.on('warning', (w) => warnings.push({ name: w.name, code: w.code, message: w.message }));
    function opened(camera) {
      camera.on('frame', () => {});
      camera.start();
      camera.stop();
      return 'constructed';
    }
    const cases = [${cases.map((c) => `() => (${c.code})`).join(',\n')}];
    (async () => {
      for (const run of cases) {
        let outcome;
        try {
          outcome = run();
        } catch (err) {
          outcome = { name: err.name, message: err.message };
        }
        // Warnings are emitted on the next tick.
        await new Promise((resolve) => setImmediate(resolve));
        report({ outcome, warnings: warnings.splice(0) });
      }
    })();
  `, options);
  assert.equal(code, 0, stderr);
  assert.equal(reports.length, cases.length, stderr);
  return { reports, stderr, trace };
}

function check(cases, reports) {
  cases.forEach((c, i) => {
    assert.deepEqual(reports[i].outcome, c.outcome, c.code);
    assert.deepEqual(reports[i].warnings, c.warnings || [], c.code);
  });
}

const type = (message) => ({ name: 'TypeError', message });
const range = (message) => ({ name: 'RangeError', message });
const warning = (code, message) => ({ name: 'LentoraWarning', code, message });

test('a wrong value throws an error naming its key path, what it takes and what it got', async () => {
  const cases = [
    { code: 'new Camera({ streams: [{ type: "jpeg", width: "640" }] })',
      outcome: type('streams[0].width must be an integer from 0 to 65535 (got "640")') },
    { code: 'new Camera({ streams: [{ type: "rgb", width: 64 }, { type: "rgb", height: 2 ** 32 + 64 }] })',
      outcome: range('streams[1].height must be an integer from 0 to 65535 (got 4294967360)') },
    { code: 'new Camera({ streams: [{ type: "rgb", width: 320.5 }] })',
      outcome: range('streams[0].width must be an integer from 0 to 65535 (got 320.5)') },
    { code: 'new Camera({ rawStream: { width: 65536 } })',
      outcome: range('rawStream.width must be an integer from 0 to 65535 (got 65536)') },
    { code: 'new Camera({ controls: { brightness: "bright" } })',
      outcome: type('controls.brightness must be a number or null (got "bright")') },
    { code: 'new Camera({ controls: { colourGains: [1.5, null] } })',
      outcome: type('controls.colourGains[1] must be a number (got null)') },
    { code: 'new Camera({ rawStream: 5 })', outcome: type('rawStream must be an object { width, height } (got 5)') },
    { code: 'new Camera({ controls: "x" })', outcome: type('controls must be an object of control values (got "x")') },
    { code: 'new Camera({ streams: "jpeg" })', outcome: type('streams must be an array of streams (got "jpeg")') },
    { code: 'new Camera({ streams: [[]] })',
      outcome: type('streams[0].type must be "jpeg", "rgb" or "h264" (got undefined)') },
    { code: 'new Camera({ streams: [{ type: Symbol("jpeg") }] })',
      outcome: type('streams[0].type must be "jpeg", "rgb" or "h264" (got a symbol)') },
    { code: 'new Camera({ metadata: "yes" })', outcome: type('metadata must be true or false (got "yes")') },
    { code: 'new Camera({ jpegEncoderThreads: 4294967295 })',
      outcome: range('jpegEncoderThreads must be an integer from 1 to 16 (got 4294967295)') },
    { code: 'new Camera({ jpegEncoderQueueSize: "33" })',
      outcome: type('jpegEncoderQueueSize must be a number from 0 to 4294967295 (got "33")') },
    { code: 'new Camera({ camera: true })', outcome: type('camera must be an index into Camera.list() or a camera id (got true)') },
    { code: `new Camera({ streams: [{ type: "rgb", width: "${'w'.repeat(50)}" }] })`,
      outcome: type(`streams[0].width must be an integer from 0 to 65535 (got "${'w'.repeat(40)}...")`) },
    { code: 'new Camera({ streams: [{ type: "rgb", width: "a\\"b\\n" }] })',
      outcome: type('streams[0].width must be an integer from 0 to 65535 (got "a\\"b\\u000a")') },
    { code: 'opened(new Camera({ streams: [{ type: "rgb", width: 0, height: 48 }] }))', outcome: 'constructed' },
    { code: 'new Camera({}).setControls({ brightness: "bright" })', outcome: type('brightness must be a number or null (got "bright")') },
  ];
  // The Camera of the next to last case holds the camera until it is collected: the last case
  // builds its Camera only after a collection.
  cases[cases.length - 1].code = `(global.gc(), ${cases[cases.length - 1].code})`;
  const { reports, trace } = await runCases(cases);
  check(cases, reports);
  // Only the two cases that construct a Camera reached the camera.
  assert.equal(traceEvents(trace, 'acquire').length, 2);
});

test('undefined is left out and inherited keys never count', async () => {
  const cases = [
    { code: `opened(new Camera({ streams: undefined, rawStream: undefined, controls: undefined,
      camera: undefined, metadata: undefined, jpegEncoderQueueSize: undefined,
      jpegEncoderThreads: undefined }))`, outcome: 'constructed' },
    { code: 'opened(new Camera({ streams: [{ type: "rgb", width: undefined, height: 48 }], controls: { brightness: undefined } }))',
      outcome: 'constructed' },
    // A polluted prototype, as a dependency might leave it, changes nothing.
    { code: `(Object.prototype.metadata = 1, Object.prototype.afTrigger = 0, Object.prototype.width = "x",
      opened(new Camera({ streams: [{ type: "rgb", height: 48 }] })))`, outcome: 'constructed' },
  ];
  const { reports, trace } = await runCases(cases);
  check(cases, reports);
  const configured = traceEvents(trace, 'configure').map((c) => c.streams.map((s) => s.pixelFormat));
  assert.equal(configured.length, 3);
});

test('a polluted prototype neither triggers autofocus nor fails setControls', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    Object.prototype.afTrigger = 0;
    Object.prototype.metadata = 1;
    const camera = new Camera({ streams: [{ type: 'rgb', width: 64, height: 48 }] });
    let frames = 0;
    camera.on('frame', () => {
      if (++frames === 3) report(camera.setControls({ brightness: 0.25 }));
      if (frames === 12) { camera.stop(); process.exit(0); }
    });
    camera.start();
  `);
  assert.equal(code, 0, stderr);
  assert.equal(report, true);
  const written = traceEvents(trace, 'queue').map((q) => q.controls || {});
  assert.ok(written.some((c) => c.Brightness === 0.25), 'the brightness reached the camera');
  assert.ok(written.every((c) => !('AfTrigger' in c)), 'no autofocus scan was started');
});

test('unknown stream types, configuration keys and controls warn once each, with the closest name', async () => {
  const streamType = 'LENTORA_UNKNOWN_STREAM_TYPE';
  const configKey = 'LENTORA_UNKNOWN_CONFIG_KEY';
  const control = 'LENTORA_UNKNOWN_CONTROL';
  const cases = [
    { code: 'opened(new Camera({ streams: [{ type: "JPEG" }, { type: "jpg" }, { type: "rgb", width: 64, height: 48 }] }))',
      outcome: 'constructed',
      warnings: [
        warning(streamType, 'Unknown stream type "JPEG" in streams[0]: the entry is skipped. Did you mean "jpeg"?'),
        warning(streamType, 'Unknown stream type "jpg" in streams[1]: the entry is skipped. Did you mean "jpeg"?'),
      ] },
    { code: 'opened(new Camera({ stream: [{ type: "jpeg" }] }))', outcome: 'constructed',
      warnings: [warning(configKey, 'Unknown configuration key "stream" is ignored. Did you mean "streams"?')] },
    { code: 'opened(new Camera({ controls: { exposure: 10000 }, streams: [{ type: "rgb", widht: 64 }] }))',
      outcome: 'constructed',
      warnings: [
        warning(configKey, 'Unknown configuration key "widht" in streams[0] is ignored. Did you mean "width"?'),
        warning(control, 'Unknown control "exposure" in controls is ignored. Did you mean "exposureMode" or "exposureTime"?'),
      ] },
    { code: 'new Camera({ rawStream: { size: 1 }, stream: [], controls: { exposure: 1 } }).setControls({ exposureCompensation: 1, jpegQuality: 90 })',
      outcome: true,
      // "stream" and "exposure" were warned about already.
      warnings: [
        warning(configKey, 'Unknown configuration key "size" in rawStream is ignored. Known keys: "width", "height".'),
        warning(control, 'Unknown control "exposureCompensation" is ignored. Known controls: "exposureMode", ' +
          '"exposureTime", "analogueGain", "afMode", "afTrigger", "lensPosition", "awbMode", "colourGains", ' +
          '"brightness", "contrast", "saturation", "sharpness", "targetFps", "jpegQuality".'),
      ] },
  ];
  cases[3].code = `(global.gc(), ${cases[3].code})`;
  const { reports } = await runCases(cases);
  check(cases, reports);
});

test('a warning listener that throws or a replaced emitWarning changes no outcome', async () => {
  const cases = [
    { code: '(process.emitWarning = () => { throw new Error("no warnings here"); }, opened(new Camera({ strem: [] })))',
      outcome: 'constructed' },
    { code: '(delete process.emitWarning, opened(new Camera({ controls: { brightnes: 1 } })))', outcome: 'constructed' },
  ];
  const { reports } = await runCases(cases);
  check(cases, reports);
});
