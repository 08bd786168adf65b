'use strict';
// CameraState: what the JavaScript half keeps for each Camera. The native class has one
// handler slot; the state fills it with a route that hands every event to the capture() and
// frames() calls waiting on the camera (its consumers) and then to the program's handler.
//
// A Camera runs in one of five phases:
//   idle     not capturing, the camera acquired (never started, or a session has ended)
//   session  capturing because capture() or frames() started it; ends when they are done
//   running  capturing because the program called start()
//   stopped  the program called stop() after capture had run: the camera is given back
//   closed   close() has run
// A session's frames reach its consumers only: the program's handler never sees frames of a
// capture it did not start, nor the stills of an on-demand stream, which capture() asks for.

const { Settler } = require('./settle');
const { errorFromEvent, endsCapture } = require('./errors');

class CameraState {
  constructor(camera, native) {
    // The state is reachable from the route, which the thread-safe function of running capture
    // holds and lets go of a turn after stop(): a strong reference to the camera here would
    // keep a stopped camera from being collected until then. A camera that runs (a session
    // included) is held by the native side, so the reference always resolves while it is used.
    this.cameraRef = new WeakRef(camera);
    this.native = native; // the native methods taken off the prototype
    const description = native.describe.call(camera);
    this.streams = description.streams; // kind of each configured stream, in order
    this.onDemand = description.onDemand; // whether each stream is on demand
    this.streamIndexKey = description.streamIndexKey; // where a frame names its stream
    this.metadata = description.metadata; // the program asked for frame metadata
    this.handler = null; // the program's handler, and the name it was given under
    this.handlerEvent = null;
    this.phase = 'idle';
    this.started = false; // a native start() has run
    this.route = null; // 'program' or 'session': whose route the native slot holds
    this.consumers = new Set();
    this.holders = 0; // consumers that keep the current session going
    this.settler = null; // judges when the session's exposure has settled
    this.endedWith = null; // the error event that ended running capture on its own
    this.pauseScheduled = false;
  }

  get camera() {
    return this.cameraRef.deref();
  }

  // The index in `streams` of the stream an event's frame belongs to.
  streamIndexOf(event) {
    return event.frame[this.streamIndexKey];
  }

  isStill(event) {
    return event.type === 'frame' && this.onDemand[this.streamIndexOf(event)] === true;
  }

  // Whether the camera has a stream that delivers every frame, on which exposure can be seen
  // to settle without asking for stills.
  hasRegularStream() {
    return this.onDemand.includes(false);
  }

  // A still of on-demand stream `stream` from the next request that completes.
  requestStill(stream) {
    const camera = this.camera;
    if (camera)
      this.native.requestStill.call(camera, stream);
  }

  feed(event) {
    if (event.type === 'error') {
      // A second start() refused while capture runs changes nothing for those waiting.
      if (!endsCapture(event))
        return;
      if (this.phase === 'running')
        this.endedWith = event;
    }
    if (this.consumers.size > 0) {
      for (const consumer of [...this.consumers])
        consumer.take(event);
    }
    // A capture that capture() or frames() started reads metadata to see exposure settle;
    // its frames carry none unless the program asked (a promise resolves, and a handler
    // runs, only after this).
    if (!this.metadata && event.type === 'frame' && event.frame.metadata !== undefined)
      delete event.frame.metadata;
  }

  makeRoute(handler) {
    return (event) => {
      this.feed(event);
      if (handler !== null && !this.isStill(event))
        handler.call(undefined, event);
    };
  }

  installProgramRoute() {
    if (this.handler === null)
      return;
    this.native.on.call(this.camera, this.handlerEvent, this.makeRoute(this.handler));
    this.route = 'program';
  }

  installSessionRoute() {
    this.native.on.call(this.camera, 'frame', this.makeRoute(null));
    this.route = 'session';
  }

  // A consumer that needs frames: starts a session when nothing captures yet. `settleFrames`
  // (capture() only) makes the consumer wait until the session's exposure has settled; null
  // takes every frame. Returns the settler the consumer must ask, or null.
  hold(settleFrames) {
    this.pauseScheduled = false;
    if (this.phase === 'running')
      return null;
    this.holders += 1;
    if (this.phase === 'idle') {
      this.phase = 'session';
      this.settler = null;
      this.installSessionRoute();
      this.started = true;
      // A refused start posts its error event, which reaches the consumers through the route.
      this.native.start.call(this.camera, true);
    }
    if (settleFrames === null)
      return null;
    this.settler ??= new Settler(settleFrames);
    return this.settler;
  }

  // A consumer is done. The session ends once no consumer holds it, a turn of the event loop
  // later, so that `await capture()` in a loop keeps one capture going.
  release() {
    if (this.phase !== 'session' || this.holders === 0)
      return;
    this.holders -= 1;
    if (this.holders > 0 || this.pauseScheduled)
      return;
    this.pauseScheduled = true;
    setImmediate(() => {
      const camera = this.camera;
      if (!this.pauseScheduled || this.phase !== 'session' || this.holders > 0 || !camera)
        return;
      this.pauseScheduled = false;
      this.native.stop.call(camera, true);
      this.phase = 'idle';
      this.installProgramRoute();
    });
  }

  // The program's start() took a session over: the camera goes on running as the program's.
  adoptSession() {
    this.phase = 'running';
    this.holders = 0;
    this.pauseScheduled = false;
    this.installProgramRoute();
  }

  // stop() or close(): every consumer ends (how is theirs to say, by why).
  endConsumers(why) {
    this.holders = 0;
    this.pauseScheduled = false;
    for (const consumer of [...this.consumers])
      consumer.end(why);
  }

  // capture() on a camera whose capture ended on its own would wait for ever.
  endedError() {
    return this.phase === 'running' && this.endedWith !== null ? errorFromEvent(this.endedWith) : null;
  }
}

module.exports = { CameraState };
