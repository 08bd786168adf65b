'use strict';
// capture(): a Promise of the next frame event of one stream.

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
    this.onAbort = signal ? () => this.fail(abortError(signal)) : null;
    if (signal)
      signal.addEventListener('abort', this.onAbort, { once: true });
  }

  take(event) {
    if (event.type === 'error') {
      this.fail(errorFromEvent(event));
      return;
    }
    if (this.settler !== null && !this.settler.accepts(event.frame))
      return;
    if (this.state.streamIndexOf(event) !== this.stream)
      return;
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
