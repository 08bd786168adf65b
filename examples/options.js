'use strict';
// The command line of the examples: options read with Node's own parseArgs, --help answered
// with the usage line, and a value out of its limits named with them. Copy this file beside an
// example you copy into your app.

const { parseArgs } = require('node:util');

// A function that ends the process with `program: message` on stderr (exit code 2 by default,
// that of a wrong command line).
function failure(program) {
  return (message, code = 2) => {
    process.stderr.write(`${program}: ${message}\n`);
    process.exit(code);
  };
}

// Reads the options (parseArgs' option table; --help is added) or ends the process with the
// usage line. Returns the values and readers that check them:
//   number(key, min, max, { integer })  the value as a number within min..max (an integer
//                                       unless integer is false)
//   camera()                            --camera: digits are an index into Camera.list(),
//                                       anything else is a camera id
function parseCommandLine(program, usage, options) {
  const fail = failure(program);
  // Each example reads its own keys, strings or booleans by its table.
  /** @type {Record<string, any>} */
  let values;
  try {
    ({ values } = parseArgs({ options: { ...options, help: { type: 'boolean', short: 'h' } } }));
  } catch (err) {
    fail(`${err.message}\n${usage}`);
  }
  if (values.help) {
    process.stdout.write(`${usage}\n`);
    process.exit(0);
  }
  const number = (key, min, max, { integer = true } = {}) => {
    const n = Number(values[key]);
    if (!Number.isFinite(n) || n < min || n > max || (integer && !Number.isInteger(n)))
      fail(`--${key} must be ${integer ? 'an integer' : 'a number'} from ${min} to ${max}`);
    return n;
  };
  const camera = () => (values.camera === undefined || !/^\d+$/.test(values.camera)
    ? values.camera : Number(values.camera));
  return { values, number, camera };
}

module.exports = { failure, parseCommandLine };
