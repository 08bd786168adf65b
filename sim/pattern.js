'use strict';
// Frame content of the simulated camera, computed in JavaScript: the same bytes the simulated
// libcamera draws (sim/pattern.cc), so tests can check RGB frames exactly and JPEG frames
// approximately.
//
//   const pattern = require('./sim/pattern.js');
//   pattern.rgb888(64, 48, seq, { brightness: 0.5 })   // Buffer, B,G,R per pixel
//   pattern.yuv420(64, 48, seq, controls)              // { y, u, v, data } Buffers
//   pattern.pixel(x, y, seq, controls)                 // { r, g, b }
//   pattern.frame('NV12', 64, 48, seq, controls, { colorSpace: 'Rec709' })
//                                                      // { data, planes: [{offset, length, stride}] }
//
// `controls` holds the controls in force, by libcamera name (ExposureTime, AnalogueGain,
// Brightness, ColourGains) or by the module's names (exposureTime, analogueGain, brightness,
// colourGains: [red, blue]). Absent ones are neutral: 10000 us, 1, 0, [1, 1]. Float controls
// are rounded to 32-bit floats first, as libcamera carries them. `options.rowAlignment` pads
// rows like the camera's "rowAlignment" (padding bytes are 0); it is 1 (packed rows, as the
// module delivers RGB frames) unless given, where the camera pads to 64 by default. `options.colorSpace` is the
// stream's colour space by libcamera name ("sYCC" by default, "SMPTE170M", "Rec709", "JPEG",
// or "primaries/transfer/encoding/range"): Y'CbCr formats use its matrix and range.
// `options.orientation` mirrors the picture as the camera does for a configuration's
// orientation: "Rotate0" (default), "Rotate0Mirror", "Rotate180", "Rotate180Mirror".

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

function clampByte(v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Fixed-point Y'CbCr matrices in 1/256 units: [yr, yg, yb, yOffset, ur, ug, ub, vr, vg, vb].
const MATRICES = {
  'Rec601/Full': [77, 150, 29, 0, -43, -85, 128, 128, -107, -21],
  'Rec601/Limited': [66, 129, 25, 16, -38, -74, 112, 112, -94, -18],
  'Rec709/Full': [54, 183, 19, 0, -29, -99, 128, 128, -116, -12],
  'Rec709/Limited': [47, 157, 16, 16, -26, -86, 112, 112, -102, -10],
};

const NAMED_SPACES = {
  sYCC: 'Rec601/Full', JPEG: 'Rec601/Full', SMPTE170M: 'Rec601/Limited', Rec709: 'Rec709/Limited',
};

function yuvMatrix(colorSpace = 'sYCC') {
  let key = NAMED_SPACES[colorSpace];
  if (!key) {
    const parts = String(colorSpace).split('/');
    key = parts.length === 4 ? `${parts[2] === 'Rec709' ? 'Rec709' : 'Rec601'}/${parts[3]}` : '';
  }
  const m = MATRICES[key];
  if (!m) throw new TypeError(`pattern: no Y'CbCr matrix for colour space ${colorSpace}`);
  return m;
}

// Per format: bytes per pixel of the first plane, and the family that lays the planes out.
// RGB byte orders are [red, green, blue, filler] offsets (DRM formats, little-endian).
const FORMATS = {
  RGB888: { bpp: 3, rgb: [2, 1, 0, -1] },
  BGR888: { bpp: 3, rgb: [0, 1, 2, -1] },
  XRGB8888: { bpp: 4, rgb: [2, 1, 0, 3] },
  YUV420: { bpp: 1, yuv: 'planar' },
  NV12: { bpp: 1, yuv: 'semiplanar', vFirst: false },
  NV21: { bpp: 1, yuv: 'semiplanar', vFirst: true },
  YUYV: { bpp: 2, yuv: 'packed' },
};

// Planes of one frame, as the simulated camera lays them out.
function layout(format, width, height, { rowAlignment = 1 } = {}) {
  const info = FORMATS[format];
  if (!info) throw new TypeError(`pattern: unknown format ${format}`);
  // Chroma rows follow the luma rows: half their stride (kept even) for YUV420, the same for NV12.
  let stride = alignUp(width * info.bpp, rowAlignment);
  if (info.yuv === 'planar') stride = alignUp(stride, 2);
  const planes = [{ offset: 0, length: stride * height, stride }];
  if (info.yuv === 'planar') {
    const cStride = stride / 2;
    const cLength = cStride * (height / 2);
    planes.push({ offset: planes[0].length, length: cLength, stride: cStride });
    planes.push({ offset: planes[0].length + cLength, length: cLength, stride: cStride });
  } else if (info.yuv === 'semiplanar') {
    planes.push({ offset: planes[0].length, length: stride * (height / 2), stride });
  }
  return planes;
}

// The mirrors of an orientation the camera applies (libcamera's names; no transposition).
const FLIPS = {
  Rotate0: [false, false], Rotate0Mirror: [true, false], Rotate180: [true, true], Rotate180Mirror: [false, true],
};

// One frame of any format the camera offers, padded and oriented as the options say.
function frame(format, width, height, sequence, controls = {}, options = {}) {
  const info = FORMATS[format];
  const planes = layout(format, width, height, options);
  const last = planes[planes.length - 1];
  const data = Buffer.alloc(last.offset + last.length);
  const tones = toneTables(controls);
  const flips = FLIPS[options.orientation || 'Rotate0'];
  if (!flips) throw new TypeError(`pattern: no orientation ${options.orientation}`);
  // The pattern's column and row a pixel of the mirrored picture shows.
  const sx = (x) => (flips[0] ? width - 1 - x : x);
  const sy = (y) => (flips[1] ? height - 1 - y : y);
  if (info.rgb) {
    const [ro, go, bo, fo] = info.rgb;
    const stride = planes[0].stride;
    for (let y = 0; y < height; y++) {
      const g = tones.green[baseGreen(sy(y), sequence)];
      for (let x = 0; x < width; x++) {
        const i = y * stride + info.bpp * x;
        data[i + ro] = tones.red[baseRed(sx(x), sequence)];
        data[i + go] = g;
        data[i + bo] = tones.blue[baseBlue(sx(x), sy(y))];
        if (fo >= 0) data[i + fo] = 255;
      }
    }
    return { data, planes };
  }
  const [yr, yg, yb, yOffset, ur, ug, ub, vr, vg, vb] = yuvMatrix(options.colorSpace);
  // Where luma sample x of row y and chroma pair x / 2 of the chroma row go.
  let yAt, uAt, vAt, chromaRows;
  if (info.yuv === 'planar') {
    const [p0, p1, p2] = planes;
    yAt = (x, y) => y * p0.stride + x;
    uAt = (x, y) => p1.offset + (y / 2) * p1.stride + x / 2;
    vAt = (x, y) => p2.offset + (y / 2) * p2.stride + x / 2;
    chromaRows = 2;
  } else if (info.yuv === 'semiplanar') {
    const [p0, p1] = planes;
    const [uo, vo] = info.vFirst ? [1, 0] : [0, 1];
    yAt = (x, y) => y * p0.stride + x;
    uAt = (x, y) => p1.offset + (y / 2) * p1.stride + x + uo;
    vAt = (x, y) => p1.offset + (y / 2) * p1.stride + x + vo;
    chromaRows = 2;
  } else {
    const stride = planes[0].stride;
    yAt = (x, y) => y * stride + 2 * x;
    uAt = (x, y) => y * stride + 2 * x + 1;
    vAt = (x, y) => y * stride + 2 * x + 3;
    chromaRows = 1;
  }
  for (let y = 0; y < height; y++) {
    const g = tones.green[baseGreen(sy(y), sequence)];
    for (let x = 0; x < width; x++) {
      const r = tones.red[baseRed(sx(x), sequence)];
      const b = tones.blue[baseBlue(sx(x), sy(y))];
      data[yAt(x, y)] = ((yr * r + yg * g + yb * b + 128) >> 8) + yOffset;
      if (y % chromaRows === 0 && x % 2 === 0) {
        data[uAt(x, y)] = clampByte(((ur * r + ug * g + ub * b + 128) >> 8) + 128);
        data[vAt(x, y)] = clampByte(((vr * r + vg * g + vb * b + 128) >> 8) + 128);
      }
    }
  }
  return { data, planes };
}

function rgb888(width, height, sequence, controls = {}, options = {}) {
  return frame('RGB888', width, height, sequence, controls, options).data;
}

function yuv420(width, height, sequence, controls = {}, options = {}) {
  const { data, planes } = frame('YUV420', width, height, sequence, controls, options);
  const [p0, p1, p2] = planes;
  return {
    y: data.subarray(0, p0.length),
    u: data.subarray(p1.offset, p1.offset + p1.length),
    v: data.subarray(p2.offset, p2.offset + p2.length),
    data,
    yStride: p0.stride,
    cStride: p1.stride,
  };
}

module.exports = { toneTables, pixel, rgb888, yuv420, frame, layout, formats: Object.keys(FORMATS) };
