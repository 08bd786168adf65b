'use strict';
// The errors of capture() and frames(): Errors with a stable `code`, as the rest of the module
// throws them.

// The error events the engine sends, by the start of their text.
const eventCodes = [
  ['Capture stopped: camera disconnected', 'LENTORA_CAMERA_DISCONNECTED'],
  ['Capture stopped: the camera refused a request', 'LENTORA_CAPTURE_REFUSED'],
  ['Failed to allocate buffers', 'LENTORA_START_FAILED'],
  ['Failed to start camera capture', 'LENTORA_START_FAILED'],
];

function codedError(message, code, options) {
  const error = new Error(message, options);
  error.code = code;
  return error;
}

// An error event as an Error: its text is the message; a code the event carries wins over the
// one read from the text.
function errorFromEvent(event) {
  const known = eventCodes.find(([start]) => event.error.startsWith(start));
  return codedError(event.error, event.code ?? (known ? known[1] : 'LENTORA_CAPTURE_FAILED'));
}

// Every error event but the one of a second start() while capture runs means capture has
// ended or never began.
function endsCapture(event) {
  return event.error !== 'Capture already running';
}

function closedError() {
  return codedError('Camera is closed', 'LENTORA_CAMERA_CLOSED');
}

// stop() ended the capture that a capture() or frames() was waiting on.
function stoppedError() {
  return codedError('Capture stopped before a frame arrived', 'LENTORA_CAPTURE_STOPPED');
}

// The program stopped this Camera earlier: it has given its camera back for good.
function givenBackError() {
  return codedError('The camera was stopped and given back: construct a new Camera to capture again',
    'LENTORA_CAMERA_STOPPED');
}

// What Node's own APIs reject with when their AbortSignal fires.
function abortError(signal) {
  const error = codedError('The operation was aborted', 'ABORT_ERR', { cause: signal.reason });
  error.name = 'AbortError';
  return error;
}

module.exports = { errorFromEvent, endsCapture, closedError, stoppedError, givenBackError, abortError, codedError };
