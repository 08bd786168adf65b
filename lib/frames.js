'use strict';
// frames(): an async iterator of frame events, with a small queue of its own.
//
// Policy for a consumer slower than the camera: at most `maxQueued` events wait; when another
// arrives the oldest waiting one is dropped (and counted in `dropped`), so memory stays bounded
// and the loop always gets the newest frames. Capture itself is never slowed down by it.

const { abortError, closedError, errorFromEvent, givenBackError } = require('./errors');

const defaultMaxQueued = 2;

class FrameIterator {
  constructor(state, stream, maxQueued, settleFrames, signal) {
    this.state = state;
    this.stream = stream; // undefined: every stream
    this.maxQueued = maxQueued;
    this.settleFrames = settleFrames;
    this.settler = null; // when the loop started the camera: judges when exposure has settled
    this.signal = signal;
    this.queue = []; // events waiting for next()
    this.waiting = []; // next() calls waiting for an event: { resolve, reject }
    this.begun = false;
    this.done = false;
    this.error = null; // what the next next() rejects with
    this.dropped = 0;
    this.onAbort = signal ? () => this.fail(abortError(signal)) : null;
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (!this.begun)
      this.begin();
    if (this.queue.length > 0)
      return Promise.resolve({ value: this.queue.shift(), done: false });
    if (this.error !== null) {
      const error = this.error;
      this.error = null;
      return Promise.reject(error);
    }
    if (this.done)
      return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  // break, return and a throw in the loop end here: the frames still queued are let go, and
  // a capture the iterator started ends with it.
  return() {
    this.queue = [];
    this.error = null;
    this.finish();
    return Promise.resolve({ value: undefined, done: true });
  }

  // The first next() starts capture when the camera does not run yet.
  begin() {
    this.begun = true;
    const { state } = this;
    if (state.phase === 'closed' || state.phase === 'stopped') {
      this.error = state.phase === 'closed' ? closedError() : givenBackError();
      this.done = true;
      return;
    }
    const ended = state.endedError();
    if (ended !== null) {
      this.error = ended;
      this.done = true;
      return;
    }
    if (this.signal) {
      if (this.signal.aborted) {
        this.error = abortError(this.signal);
        this.done = true;
        return;
      }
      this.signal.addEventListener('abort', this.onAbort, { once: true });
    }
    state.consumers.add(this);
    this.holds = state.phase !== 'running';
    this.settler = state.hold(this.settleFrames);
  }

  take(event) {
    if (this.done)
      return;
    if (event.type === 'error') {
      this.fail(errorFromEvent(event));
      return;
    }
    if (this.settler !== null && !this.settler.accepts(event.frame))
      return;
    // Stills are capture()'s.
    if (this.state.isStill(event))
      return;
    if (this.stream !== undefined && this.state.streamIndexOf(event) !== this.stream)
      return;
    if (this.waiting.length > 0) {
      this.waiting.shift().resolve({ value: event, done: false });
      return;
    }
    this.queue.push(event);
    if (this.queue.length > this.maxQueued) {
      this.queue.shift();
      this.dropped += 1;
    }
  }

  // stop() or close() ends the iteration as a loop that ran out: what is queued is still
  // handed out, then next() says done.
  end(why) {
    this.finish();
  }

  // An error event (or an abort): the frames already queued come first, then next() rejects
  // once, then the iteration is done.
  fail(error) {
    if (this.done)
      return;
    if (this.waiting.length > 0)
      this.waiting.shift().reject(error);
    else
      this.error = error;
    this.finish();
  }

  finish() {
    if (this.done)
      return;
    this.done = true;
    for (const waiter of this.waiting.splice(0))
      waiter.resolve({ value: undefined, done: true });
    if (this.signal)
      this.signal.removeEventListener('abort', this.onAbort);
    if (this.state.consumers.delete(this) && this.holds)
      this.state.release();
  }
}

module.exports = { FrameIterator, defaultMaxQueued };
