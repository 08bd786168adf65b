'use strict';
// Frame content of the simulated camera, computed in JavaScript: the same bytes the simulated
// libcamera draws (sim/pattern.cc), so tests can check RGB frames exactly and JPEG frames
// approximately.
//
//   const pattern = require('./sim/pattern.js');
//   pattern.rgb888(64, 48, seq, { brightness: 0.5 })   // Buffer, B,G,R per pixel
//   pattern.yuv420(64, 48, seq, controls)              // { y, u, v, data } Buffers
//   pattern.pixel(x, y, seq, controls)                 // { r, g, b }
//
// `controls` holds the controls in force, by libcamera name (ExposureTime, AnalogueGain,
// Brightness, ColourGains) or by the module's names (exposureTime, analogueGain, brightness,
// colourGains: [red, blue]). Absent ones are neutral: 10000 us, 1, 0, [1, 1]. Float controls
// are rounded to 32-bit floats first, as libcamera carries them. `options.rowAlignment` pads
// rows like the camera's "rowAlignment" (padding bytes are 0).

function pick(controls, libcameraName, moduleName, fallback) {
  if (controls[libcameraName] !== undefined) return controls[libcameraName];
  if (controls[moduleName] !== undefined) return controls[moduleName];
  return fallback;
}

function fillTable(k, offset) {
  const table = new Uint8Array(256);
  for (let v = 0; v < 256; v++) {
    const out = Math.floor(v * k + offset + 0.5);
    table[v] = out < 0 ? 0 : out > 255 ? 255 : out;
  }
  return table;
}

// Per-channel tone tables for the controls in force.
function toneTables(controls = {}) {
  const exposureTime = pick(controls, 'ExposureTime', 'exposureTime', 10000);
  const gain = Math.fround(pick(controls, 'AnalogueGain', 'analogueGain', 1));
  const brightness = Math.fround(pick(controls, 'Brightness', 'brightness', 0));
  const gains = pick(controls, 'ColourGains', 'colourGains', [1, 1]);
  const scale = (exposureTime / 10000) * gain;
  const offset = brightness * 255;
  return {
    red: fillTable(scale * Math.fround(gains[0]), offset),
    green: fillTable(scale, offset),
    blue: fillTable(scale * Math.fround(gains[1]), offset),
  };
}

function baseRed(x, sequence) {
  return (x + 4 * sequence) % 256;
}

function baseGreen(y, sequence) {
  return (y + 2 * sequence) % 256;
}

function baseBlue(x, y) {
  return ((x + y) >> 1) % 256;
}

function alignUp(value, alignment) {
  return Math.ceil(value / alignment) * alignment;
}

function pixel(x, y, sequence, controls = {}, tones = toneTables(controls)) {
  return {
    r: tones.red[baseRed(x, sequence)],
    g: tones.green[baseGreen(y, sequence)],
    b: tones.blue[baseBlue(x, y)],
  };
}

function rgb888(width, height, sequence, controls = {}, { rowAlignment = 1 } = {}) {
  const tones = toneTables(controls);
  const stride = alignUp(width * 3, rowAlignment);
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const g = tones.green[baseGreen(y, sequence)];
    for (let x = 0; x < width; x++) {
      const i = y * stride + 3 * x;
      out[i] = tones.blue[baseBlue(x, y)];
      out[i + 1] = g;
      out[i + 2] = tones.red[baseRed(x, sequence)];
    }
  }
  return out;
}

function clampByte(v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

function yuv420(width, height, sequence, controls = {}, { rowAlignment = 1 } = {}) {
  const tones = toneTables(controls);
  const yStride = alignUp(width, rowAlignment);
  const cStride = alignUp(width / 2, rowAlignment);
  const data = Buffer.alloc(yStride * height + 2 * cStride * (height / 2));
  const y0 = data.subarray(0, yStride * height);
  const u0 = data.subarray(yStride * height, yStride * height + cStride * (height / 2));
  const v0 = data.subarray(yStride * height + cStride * (height / 2));
  for (let y = 0; y < height; y++) {
    const g = tones.green[baseGreen(y, sequence)];
    for (let x = 0; x < width; x++) {
      const r = tones.red[baseRed(x, sequence)];
      const b = tones.blue[baseBlue(x, y)];
      y0[y * yStride + x] = (77 * r + 150 * g + 29 * b + 128) >> 8;
      if (y % 2 === 0 && x % 2 === 0) {
        const c = (y / 2) * cStride + x / 2;
        u0[c] = clampByte(((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128);
        v0[c] = clampByte(((128 * r - 107 * g - 21 * b + 128) >> 8) + 128);
      }
    }
  }
  return { y: y0, u: u0, v: v0, data, yStride, cStride };
}

module.exports = { toneTables, pixel, rgb888, yuv420 };
