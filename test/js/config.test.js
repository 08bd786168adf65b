'use strict';
// new Camera(config): rejected arguments, the record that reaches the camera (through the
// simulated camera's configure line), and failed constructions leaving nothing behind.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runCamera, traceEvents } = require('./camera_fixture');

// Constructs one Camera from the expression `config` and reports the outcome.
function construct(config, options) {
  return runCamera(`
    let outcome;
    try {
      const camera = new Camera(${config});
      outcome = { ok: true, controls: camera.getControls() };
    } catch (err) {
      outcome = { ok: false, name: err.name, message: err.message,
        isTypeError: err instanceof TypeError };
    }
    report(outcome);
  `, options);
}

function configuredStreams(trace) {
  const configure = traceEvents(trace, 'configure');
  assert.equal(configure.length, 1, 'exactly one configure line');
  return configure[0].streams.map((s) => ({ pixelFormat: s.pixelFormat, width: s.width, height: s.height }));
}

test('arguments that are not objects are refused before any camera is touched', async () => {
  for (const config of ['', 'undefined', 'null', '42', '"jpeg"', 'true', 'Symbol("x")', '10n']) {
    const { report, trace, code, stderr } = await construct(config);
    assert.equal(code, 0, stderr);
    assert.deepEqual(report, {
      ok: false, name: 'TypeError', message: 'Configuration object expected', isTypeError: true,
    }, `new Camera(${config})`);
    assert.deepEqual(traceEvents(trace, 'acquire'), [], `new Camera(${config})`);
  }
});

test('functions and arrays are configuration objects with no keys', async () => {
  for (const config of ['function () {}', '[]', '{}']) {
    const { report, trace, stderr } = await construct(config);
    assert.deepEqual(report, { ok: true, controls: {} }, `${config}: ${stderr}`);
    const streams = configuredStreams(trace);
    // Only the raw stream, at its default size.
    assert.equal(streams.length, 1, config);
    assert.deepEqual([streams[0].width, streams[0].height], [2304, 1296], config);
  }
});

test('streams and raw sizes reach the camera as given, with defaults for absent keys', async () => {
  const cases = [
    {
      name: 'raw stream without keys takes 2304 x 1296',
      config: '{ rawStream: {}, streams: [{ type: "rgb", width: 320, height: 240 }] }',
      sizes: [[2304, 1296], [320, 240]],
    },
    {
      name: 'raw stream with only a width keeps the default height',
      config: '{ rawStream: { width: 1152 }, streams: [{ type: "rgb", width: 320, height: 240 }] }',
      sizes: [[1152, 1296], [320, 240]],
    },
    {
      name: 'unknown and upper-case types are skipped, the rest keep their order',
      config: `{ streams: [{ type: "jpeg", width: 640, height: 480 }, { type: "yuv", width: 9 },
        { type: "JPEG", width: 320, height: 240 }, { type: "rgb", width: 160, height: 120 }] }`,
      sizes: [[2304, 1296], [640, 480], [160, 120]],
    },
    {
      name: 'keys holding undefined are left out',
      config: `{ rawStream: undefined, controls: undefined, metadata: undefined, camera: undefined,
        streams: [{ type: "rgb", width: 320, height: 240 }, { type: "jpeg", width: undefined }] }`,
      sizes: [[2304, 1296], [320, 240], [2304, 1296]],
    },
    {
      name: 'inherited keys do not count',
      config: `{ streams: [Object.assign(Object.create({ width: 99, height: 99 }),
        { type: "rgb", width: 320, height: 240 }), Object.assign(Object.create({ width: 98 }),
        { type: "jpeg" })] }`,
      sizes: [[2304, 1296], [320, 240], [2304, 1296]],
    },
  ];
  // A sensor whose modes include the sizes asked for, since raw streams come in modes only.
  const sim = { cameras: [{ sensor: { width: 2304, height: 1296,
    modes: [{ width: 2304, height: 1296 }, { width: 1152, height: 1296 }] } }] };
  for (const { name, config, sizes } of cases) {
    const { report, trace, stderr } = await construct(config, { sim });
    assert.equal(report.ok, true, `${name}: ${JSON.stringify(report)} ${stderr}`);
    assert.deepEqual(configuredStreams(trace).map((s) => [s.width, s.height]), sizes, name);
  }
});

test('a stream without sizes keeps what the camera proposes', async () => {
  const { report, trace } = await construct('{ streams: [{ type: "rgb" }, { type: "jpeg" }] }');
  assert.equal(report.ok, true);
  const streams = configuredStreams(trace);
  assert.equal(streams.length, 3);
  for (const stream of streams.slice(1)) assert.ok(stream.width > 0 && stream.height > 0);
});

test('initial controls reach the first requests', async () => {
  const { report, trace, stderr } = await runCamera(`
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 320, height: 240 }],
      controls: { brightness: 0.25, targetFps: 60 } });
    let frames = 0;
    camera.on('frame', () => {
      if (++frames === 3) {
        camera.stop();
        report(camera.getControls());
        process.exit(0);
      }
    });
    camera.start();
  `);
  assert.ok(report, stderr);
  assert.equal(report.brightness, 0.25);
  assert.equal(report.targetFps, 60);
  assert.equal(report.jpegQuality, 85);
  const first = traceEvents(trace, 'queue').slice(0, 6);
  assert.equal(first.length, 6);
  for (const queued of first) {
    assert.equal(queued.controls.Brightness, 0.25);
    assert.deepEqual(queued.controls.FrameDurationLimits, [16666, 16666]);
  }
});

// Completions the camera makes while the JavaScript thread sits in the first frame's handler:
// the event queue fills, the encoder's queue fills, then the delivery thread waits in the
// encoder, and the camera completes the other requests it holds, which wait for the delivery
// thread. Their number therefore grows one for one with the encoder's queue size. NV12 frames
// (the semiPlanar pipeline) are always copied for the encoder, so every queued frame has given
// its request back; planar YUV420 frames are compressed in place while few wait.
function completionsWhileBlocked(queueSize, threads, pipeline = 'semiPlanar') {
  return runCamera(`
    const fs = require('node:fs');
    const completions = () => fs.readFileSync(process.env.LENTORA_SIM_TRACE, 'utf8')
      .split('\\n').filter((line) => line.includes('"event":"complete"')).length;
    const camera = new Camera({ streams: [{ type: 'jpeg', width: 64, height: 48 }],
      controls: { targetFps: 0 }, jpegEncoderQueueSize: ${queueSize}
      ${threads ? `, jpegEncoderThreads: ${threads}` : ''} });
    camera.on('frame', () => {
      // Wait until the capture threads have all come to rest.
      let count = completions();
      for (let quiet = Date.now(); Date.now() - quiet < 300;) {
        const now = completions();
        if (now !== count) { count = now; quiet = Date.now(); }
      }
      report(count);
      process.exit(0);
    });
    camera.start();
  `, { sim: { cameras: [{ pipeline }] } });
}

test('the JPEG encoder queue size reaches the encoder', async () => {
  const [small, large] = await Promise.all([completionsWhileBlocked(1), completionsWhileBlocked(6)]);
  assert.equal(small.code, 0, small.stderr);
  assert.equal(large.code, 0, large.stderr);
  assert.equal(large.report - small.report, 5, `${small.report} and ${large.report} completions`);
  // The frame in the handler, 4 waiting events, one encoded by the worker waiting to be posted,
  // the encoder's one queued job, the completion waiting in the encoder and the five other
  // requests waiting for it: never more.
  assert.equal(small.report, 1 + 4 + 1 + 1 + 1 + 5);
});

test('encoder threads reach the encoder, and the queue size still bounds the waiting frames', async () => {
  // With 3 workers: one waits to post its frame, and the others encode ahead until 2 x 3 - 1
  // frames are undelivered; behind them wait the queue's frames, one completion and the five
  // requests waiting for it, as with one worker.
  const cases = [[1, 3], [2, 3], [6, 2]];
  const results = await Promise.all(cases.map(([queue, threads]) => completionsWhileBlocked(queue, threads)));
  cases.forEach(([queue, threads], i) => {
    assert.equal(results[i].code, 0, results[i].stderr);
    assert.equal(results[i].report, 1 + 4 + (2 * threads - 1) + queue + 1 + 5, `queue ${queue}, ${threads} threads`);
  });
});

test('jpegEncoderThreads takes an integer from 1 to 16', async () => {
  const refused = ['0', '-1', '1.5', 'NaN', 'Infinity', '17', '1000', '2 ** 32'];
  const outcomes = await Promise.all([
    ...refused.map((value) => construct(`{ jpegEncoderThreads: ${value} }`)),
    construct('{ jpegEncoderThreads: "2" }'),
    construct('{ jpegEncoderThreads: 16 }'),
  ]);
  refused.forEach((value, i) => {
    const { report, trace, stderr } = outcomes[i];
    assert.deepEqual(report, {
      ok: false, name: 'RangeError',
      message: `jpegEncoderThreads must be an integer from 1 to 16 (got ${eval(value)})`,
      isTypeError: false,
    }, `${value}: ${stderr}`);
    assert.deepEqual(traceEvents(trace, 'acquire'), [], value);
  });
  const [text, most] = outcomes.slice(refused.length);
  assert.deepEqual([text.report.name, text.report.message],
    ['TypeError', 'jpegEncoderThreads must be an integer from 1 to 16 (got "2")']);
  assert.equal(most.report.ok, true, most.stderr);
});

// Sizes that would wrap around and turn a bound off: -1 became a queue of 4294967295 frames and
// a long streams array reached libcamera's validation entry by entry.
test('queue sizes and stream counts that would turn a bound off are RangeErrors naming the key', async () => {
  const queue = (got) => `jpegEncoderQueueSize must be a number from 0 to 4294967295 (got ${got})`;
  const streams = (length) => `streams must be an array of at most 16 streams (got an array of length ${length})`;
  const refused = [
    ['{ jpegEncoderQueueSize: -1 }', queue(-1)],
    ['{ jpegEncoderQueueSize: -0.5 }', queue(-0.5)],
    ['{ jpegEncoderQueueSize: NaN }', queue(NaN)],
    ['{ jpegEncoderQueueSize: Infinity }', queue(Infinity)],
    ['{ jpegEncoderQueueSize: -Infinity }', queue(-Infinity)],
    ['{ jpegEncoderQueueSize: 2 ** 32 }', queue(2 ** 32)],
    ['{ streams: Array.from({ length: 17 }, () => ({ type: "rgb", width: 32, height: 24 })) }', streams(17)],
    // Entries of an unknown type are skipped, but they still count.
    ['{ streams: Array.from({ length: 100000 }, () => ({ type: "none" })) }', streams(100000)],
  ];
  const accepted = [
    '{ jpegEncoderQueueSize: 0 }',
    '{ jpegEncoderQueueSize: 2.5 }',
    '{ jpegEncoderQueueSize: 4294967295 }',
    '{ streams: Array.from({ length: 16 }, () => ({ type: "none" })) }',
  ];
  const outcomes = await Promise.all([...refused.map(([config]) => construct(config)),
    ...accepted.map((config) => construct(config))]);
  refused.forEach(([config, message], i) => {
    const { report, trace, stderr } = outcomes[i];
    assert.deepEqual(report, { ok: false, name: 'RangeError', message, isTypeError: false },
      `${config}: ${stderr}`);
    assert.deepEqual(traceEvents(trace, 'acquire'), [], config);
  });
  accepted.forEach((config, i) => {
    const { report, stderr } = outcomes[refused.length + i];
    assert.equal(report.ok, true, `${config}: ${JSON.stringify(report)} ${stderr}`);
  });
});

test('a value that cannot be converted fails construction with an error naming its key', async () => {
  const cases = [
    ['entry without type', '{ streams: [{ width: 640 }] }', 'TypeError',
      'streams[0].type must be "jpeg", "rgb" or "h264" (got undefined)'],
    ['height that is a string', '{ streams: [{ type: "rgb", height: "480" }] }', 'TypeError',
      'streams[0].height must be an integer from 0 to 65535 (got "480")'],
    ['streams that is not an array', '{ streams: { type: "rgb" } }', 'TypeError',
      'streams must be an array of streams (got an object)'],
    ['entry that is null', '{ streams: [null] }', 'TypeError',
      'streams[0] must be an object { type, width, height } (got null)'],
    ['queue size that is a BigInt', '{ jpegEncoderQueueSize: 4n }', 'TypeError',
      'jpegEncoderQueueSize must be a number from 0 to 4294967295 (got 4n)'],
    ['controls with a wrong value', '{ controls: { brightness: "high" } }', 'TypeError',
      'controls.brightness must be a number or null (got "high")'],
    ['controls that is null', '{ controls: null }', 'TypeError',
      'controls must be an object of control values (got null)'],
    ['a getter that throws', '{ get streams() { throw new RangeError("from getter"); } }', 'RangeError', 'from getter'],
  ];
  for (const [name, config, errorName, message] of cases) {
    const { report, trace, code, stderr } = await construct(config);
    assert.equal(code, 0, `${name}: the process must live\n${stderr}`);
    assert.equal(report.ok, false, name);
    assert.equal(report.name, errorName, `${name}: ${report.message}`);
    if (message) assert.equal(report.message, message, name);
    // The construction stopped at the failure: no engine, so the camera was never opened.
    assert.deepEqual(traceEvents(trace, 'acquire'), [], name);
  }
});

test('a failed initialisation throws the plain Error and leaves the camera free', async () => {
  const faults = [
    ['no camera manager', { managerStart: true }, false],
    ['camera busy', { acquire: true }, false],
    ['no configuration', { generateConfiguration: true }, true],
    ['invalid configuration', { validate: 'invalid' }, true],
    ['configure refused', { configure: true }, true],
  ];
  for (const [name, fault, acquired] of faults) {
    const { report, trace, code, stderr } = await construct(
      '{ streams: [{ type: "rgb", width: 320, height: 240 }] }', { sim: { faults: fault } });
    assert.equal(code, 0, `${name}: ${stderr}`);
    assert.deepEqual(report, {
      ok: false, name: 'Error', message: 'Failed to initialize camera', isTypeError: false,
    }, name);
    assert.equal(traceEvents(trace, 'acquire').length, acquired ? 1 : 0, name);
    assert.equal(traceEvents(trace, 'release').length, acquired ? 1 : 0, `${name}: camera given back`);
  }
});

test('failed constructions leave nothing behind that holds the camera or the process', async () => {
  const { report, trace, code, stderr } = await runCamera(`
    let thrown = 0;
    for (let i = 0; i < 20; i++) {
      const config = i % 2
        ? { streams: [{ type: 'rgb', width: 'wide' }] }
        : { streams: [{ type: 'rgb', width: 64, height: 48 }] };
      try { new Camera(config); } catch (err) { thrown++; }
    }
    report({ thrown });
    // Nothing is left to keep the event loop alive: the script simply ends.
  `, { sim: { faults: { configure: true } } });
  assert.equal(code, 0, stderr);
  assert.deepEqual(report, { thrown: 20 });
  // Only the initialisations were tried (the conversion failures made no engine), and each one
  // gave the camera back before its constructor threw.
  const opened = trace.filter((line) => ['acquire', 'release'].includes(line.event)).map((l) => l.event);
  assert.deepEqual(opened, Array.from({ length: 10 }, () => ['acquire', 'release']).flat());
});
