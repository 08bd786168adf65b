'use strict';
// capture(): a Promise of the next frame event of one stream. A still of an on-demand stream is
// asked for once the capture has settled (judged on the frames of the other streams), or at
// once when no other stream would show it, in which case each still is judged itself and
// another asked for until one is taken.

const { abortError, closedError, errorFromEvent, stoppedError } = require('./errors');

// One capture() call waiting for its frame: a consumer of the camera's events.
class FrameWaiter {
  constructor(state, stream, resolve, reject, signal) {
    this.state = state;
    this.stream = stream;
    this.resolve = resolve;
    this.reject = reject;
    this.signal = signal;
    this.settler = null; // set when the capture this waits on must settle first
    this.holds = false;
    this.onDemand = state.onDemand[stream] === true;
    this.stillAsked = false;
    this.onAbort = signal ? () => this.fail(abortError(signal)) : null;
    if (signal)
      signal.addEventListener('abort', this.onAbort, { once: true });
  }

  // After the waiter has joined the camera's consumers and knows its settler.
  begin() {
    if (this.onDemand && (this.settler === null || !this.state.hasRegularStream()))
      this.askStill();
  }

  askStill() {
    this.stillAsked = true;
    this.state.requestStill(this.stream);
  }

  take(event) {
    if (!this.state.consumers.has(this))
      return;
    if (event.type === 'error') {
      this.fail(errorFromEvent(event));
      return;
    }
    const settled = this.settler === null || this.settler.accepts(event.frame);
    const own = this.state.streamIndexOf(event) === this.stream;
    if (!settled) {
      if (own && this.onDemand)
        this.askStill(); // a still from before exposure settled: another one
      return;
    }
    if (!own) {
      if (this.onDemand && !this.stillAsked && !this.state.isStill(event))
        this.askStill();
      return;
    }
    this.finish();
    this.resolve(event);
  }

  end(why) {
    this.fail(why === 'closed' ? closedError() : stoppedError());
  }

  fail(error) {
    if (this.finish())
      this.reject(error);
  }

  // Leaves the camera's consumers; false when already done.
  finish() {
    if (!this.state.consumers.delete(this))
      return false;
    if (this.signal)
      this.signal.removeEventListener('abort', this.onAbort);
    if (this.holds)
      this.state.release();
    return true;
  }
}

module.exports = { FrameWaiter };
