'use strict';
// Preloaded (node -r) into the example programs the suites run: their require('..') then loads
// the build under test (LENTORA_BUILD_DIR, a sanitizer build say) instead of build/. With the
// default build it changes nothing.

const Module = require('node:module');
const path = require('node:path');
const { root, moduleRoot } = require('./helpers');

if (moduleRoot !== root) {
  const packageEntry = path.join(root, 'index.js');
  const buildEntry = require.resolve(moduleRoot);
  const resolve = Module._resolveFilename;
  Module._resolveFilename = function (request, ...rest) {
    const resolved = resolve.call(this, request, ...rest);
    return resolved === packageEntry ? buildEntry : resolved;
  };
}
