'use strict';
// lentora.js: live camera frames and controls through libcamera.
// Loads the native addon; a missing or unloadable addon says why and what to do instead of
// surfacing the loader's bare message.

const fs = require('node:fs');
const path = require('node:path');

const addonPath = path.join(__dirname, 'build', 'lentora.js.node');

function loadError(error) {
  const fix = 'Run `npm rebuild lentora.js` in your project; the build needs cmake, pkg-config, a C++17 ' +
    'compiler, libcamera 0.3 or later and TurboJPEG (see "Install on a board" in the README).';
  let message;
  if (!fs.existsSync(addonPath)) {
    message = `lentora.js: the native addon was not built (${addonPath} is missing). ${fix}`;
  } else {
    // The loader names the library it could not find (libcamera.so.0.5 after a system upgrade,
    // for instance) or says that the file is no addon for this Node.js.
    message = `lentora.js: the native addon ${addonPath} cannot be loaded: ${error.message}. ` +
      'It was built against a libcamera, TurboJPEG or Node.js that this system does not have now. ' + fix;
  }
  const wrapped = new Error(message, { cause: error });
  wrapped.code = 'LENTORA_ADDON_LOAD_FAILED';
  return wrapped;
}

let addon;
try {
  addon = require(addonPath);
} catch (error) {
  throw loadError(error);
}
// capture(), frames() and close() are written in JavaScript, beside the native methods.
module.exports = require('./lib/camera').install(addon);
