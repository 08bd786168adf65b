'use strict';
// What the examples say when a Camera cannot be opened: the reason (the error's cause), chosen
// advice by the error's code, and the command that runs the example on the simulated camera
// from where the user is: bin/lentora-sim in a checkout of lentora.js, npx lentora-sim in an
// application that installed it. Copy this file beside an example you copy into your app.

const fs = require('node:fs');
const path = require('node:path');

// `<simulated camera> node <script>`, runnable from the current folder.
function simulatedCommand(script = process.argv[1]) {
  const here = (file) => {
    const relative = path.relative(process.cwd(), file);
    return relative && !relative.startsWith('..') ? relative : file;
  };
  const checkoutBin = path.join(__dirname, '..', 'bin', 'lentora-sim');
  const runner = fs.existsSync(checkoutBin) ? here(checkoutBin) : 'npx lentora-sim';
  return `${runner} node ${here(script)}`;
}

// One line for a failed `new Camera()`: a TypeError or RangeError names its own key; a setup
// failure carries `code` and `cause`. `notFound` is the advice for a camera that is not listed.
function openFailure(err, { notFound = 'Camera.list() shows the cameras' } = {}) {
  if (!err.code) return err.message;
  const reason = err.cause ? `${err.message}: ${err.cause}` : err.message;
  switch (err.code) {
    case 'LENTORA_NO_CAMERA':
    case 'LENTORA_CAMERA_MANAGER_FAILED':
      return `${reason} (no camera here? try: ${simulatedCommand()})`;
    case 'LENTORA_CAMERA_NOT_FOUND':
      return `${reason} (${notFound})`;
    case 'LENTORA_CAMERA_BUSY':
      return `${reason} (stop the other program using the camera and try again)`;
    case 'LENTORA_CAMERA_DISCONNECTED':
      return `${reason}`;
    case 'LENTORA_CONFIGURATION_REFUSED':
      return `${reason} (try another size, or one stream)`;
    default:
      return reason;
  }
}

module.exports = { simulatedCommand, openFailure };
