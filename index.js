'use strict';
// lentora.js: live camera frames and controls through libcamera.
module.exports = require('./build/lentora.js.node');
