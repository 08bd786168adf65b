'use strict';
// The option objects of capture() and frames(), checked before anything starts: a bad value
// throws an error that names its key.

function optionsObject(method, options) {
  if (options === undefined)
    return {};
  if (options === null || typeof options !== 'object')
    throw new TypeError(`${method} options must be an object`);
  return options;
}

function integerOption(method, options, key, min, max, fallback) {
  const value = options[key];
  if (value === undefined)
    return fallback;
  if (!Number.isInteger(value) || value < min || value > max)
    throw new RangeError(`${method}: ${key} must be an integer from ${min} to ${max}`);
  return value;
}

function signalOption(method, options) {
  const { signal } = options;
  if (signal === undefined)
    return undefined;
  if (!(signal instanceof AbortSignal))
    throw new TypeError(`${method}: signal must be an AbortSignal`);
  return signal;
}

// The index of a configured stream; `fallback` when the key is left out.
function streamOption(method, options, streamCount, fallback) {
  if (options.stream === undefined)
    return fallback;
  if (streamCount === 0)
    throw new RangeError(`${method}: stream ${options.stream} does not exist: the camera has no streams`);
  return integerOption(method, options, 'stream', 0, streamCount - 1, fallback);
}

module.exports = { optionsObject, integerOption, signalOption, streamOption };
