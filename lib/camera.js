'use strict';
// The JavaScript half of the class Camera: capture(), frames(), close() and Symbol.dispose,
// and on(), start() and stop() around the native ones, so that the one handler slot can be
// shared with capture() and frames() (lib/camera_state.js says how).
//
// The native class leaves these methods (and its internal "describe") configurable; install()
// takes them off the prototype, keeps them here, and defines the public methods in their
// place, neither writable, enumerable nor configurable, like the native ones.

const { CameraState } = require('./camera_state');
const { FrameWaiter } = require('./capture');
const { FrameIterator, defaultMaxQueued } = require('./frames');
const { defaultSettleFrames } = require('./settle');
const { abortError, closedError, givenBackError } = require('./errors');
const { optionsObject, integerOption, signalOption, streamOption } = require('./options');

const taken = ['on', 'start', 'stop', 'close', 'describe', 'requestStill'];
const installed = new WeakSet();

// The warning about the one handler slot goes out once per process.
let warnedOneHandler = false;

function warnOneHandler(previousName, name) {
  if (warnedOneHandler)
    return;
  warnedOneHandler = true;
  process.emitWarning(`camera.on('${name}', handler) replaced the handler given to ` +
    `camera.on('${previousName}'): a Camera has one handler, which now receives every event, ` +
    'frames and errors alike. Give one function and tell the events apart by event.type: ' +
    "camera.on('frame', (event) => { if (event.type === 'error') ...; else ... })",
  { code: 'LENTORA_ONE_HANDLER' });
}

function install(addon) {
  const { Camera } = addon;
  const proto = Camera.prototype;
  if (installed.has(Camera))
    return addon;
  installed.add(Camera);

  const native = {};
  for (const name of taken) {
    native[name] = proto[name];
    delete proto[name];
  }

  const states = new WeakMap();
  // The state of a Camera, made at its first use here; a receiver that is no Camera gets the
  // native class's own error from describe.
  function stateOf(camera) {
    let state = states.get(camera);
    if (state === undefined) {
      state = new CameraState(camera, native);
      states.set(camera, state);
    }
    return state;
  }

  function on(name, handler) {
    if (typeof name !== 'string' || typeof handler !== 'function' || (name !== 'frame' && name !== 'error'))
      return native.on.call(this, name, handler);
    const state = stateOf(this);
    if (state.phase === 'closed')
      return native.on.call(this, name, handler);
    if (state.handler !== null && state.handler !== handler && state.handlerEvent !== name)
      warnOneHandler(state.handlerEvent, name);
    state.handler = handler;
    state.handlerEvent = name;
    // A session keeps its own route; the program's goes in when the session ends.
    if (state.phase !== 'session')
      state.installProgramRoute();
    return undefined;
  }

  function start() {
    const state = stateOf(this);
    if (state.phase === 'closed')
      return native.start.call(this);
    if (state.handler === null)
      throw new Error('Event handler not set');
    if (state.phase === 'session') {
      state.adoptSession();
      return true;
    }
    if (state.route !== 'program')
      state.installProgramRoute();
    state.started = true;
    const started = native.start.call(this);
    if (started)
      state.phase = 'running';
    return started;
  }

  function stop() {
    const state = stateOf(this);
    native.stop.call(this);
    if (state.started && state.phase !== 'stopped') {
      state.phase = 'stopped';
      state.endConsumers('stopped');
    }
    return undefined;
  }

  function close() {
    const state = states.get(this);
    native.close.call(this);
    if (state === undefined || state.phase === 'closed')
      return undefined;
    state.phase = 'closed';
    state.endConsumers('closed');
    return undefined;
  }

  function capture(options) {
    return new Promise((resolve, reject) => {
      const state = stateOf(this);
      options = optionsObject('capture()', options);
      const stream = streamOption('capture()', options, state.streams.length, 0);
      const settleFrames = integerOption('capture()', options, 'settleFrames', 0, 1000,
        defaultSettleFrames);
      const signal = signalOption('capture()', options);
      if (state.streams.length === 0)
        throw new RangeError('capture(): the camera has no streams, so no frame ever comes');
      if (state.phase === 'closed')
        throw closedError();
      if (state.phase === 'stopped')
        throw givenBackError();
      const ended = state.endedError();
      if (ended !== null)
        throw ended;
      if (signal?.aborted)
        throw abortError(signal);

      const waiter = new FrameWaiter(state, stream, resolve, reject, signal);
      state.consumers.add(waiter);
      waiter.holds = state.phase !== 'running';
      waiter.settler = state.hold(settleFrames);
      waiter.begin();
    });
  }

  function frames(options) {
    const state = stateOf(this);
    options = optionsObject('frames()', options);
    const stream = streamOption('frames()', options, state.streams.length, undefined);
    if (stream !== undefined && state.onDemand[stream])
      throw new RangeError(`frames(): stream ${stream} is on demand: its frames come only from capture()`);
    const maxQueued = integerOption('frames()', options, 'maxQueued', 1, 64, defaultMaxQueued);
    const settleFrames = integerOption('frames()', options, 'settleFrames', 0, 1000,
      defaultSettleFrames);
    return new FrameIterator(state, stream, maxQueued, settleFrames, signalOption('frames()', options));
  }

  const methods = { on, start, stop, close, capture, frames };
  if (typeof Symbol.dispose === 'symbol')
    methods[Symbol.dispose] = close;
  for (const key of Reflect.ownKeys(methods)) {
    Object.defineProperty(proto, key, {
      value: methods[key], writable: false, enumerable: false, configurable: false,
    });
  }
  return addon;
}

module.exports = { install };
