'use strict';
// Demo: opens the first camera and reports what the module sees.
const { Camera, controls } = require('..');

console.log('lentora.js exports: Camera, controls');
console.log('enumerations:', Object.keys(controls).join(', '));
try {
  const camera = new Camera({ streams: [{ type: 'jpeg', width: 1280, height: 720 }] });
  console.log('camera opened; capabilities:', camera.getCapabilities());
} catch (err) {
  console.log(`no camera: ${err.message}`);
}
