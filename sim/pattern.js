'use strict';
// Frame content of the simulated camera, computed in JavaScript: the same bytes the simulated
// libcamera draws (sim/card.cc, sim/stream_canvas.cc, sim/pattern.cc), so tests can check
// frames exactly and JPEG frames approximately.
//
//   const pattern = require('./sim/pattern.js');
//   pattern.rgb888(64, 48, seq, { Brightness: 0.5 })  // Buffer, B,G,R per pixel
//   pattern.yuv420(64, 48, seq, controls)              // { y, u, v, data } Buffers
//   pattern.frame('NV12', 64, 48, seq, controls, { colorSpace: 'Rec709' })
//                                                      // { data, planes: [{offset, length, stride}] }
//   pattern.sequenceOf(rgb, width, height)             // the frame counter its strip reads
//   pattern.frame('SBGGR10', 2304, 1296, seq, controls, { rowAlignment: 64 })
//                                                      // a raw frame: the whole sensor, BGGR
//   pattern.rawSequenceOf(data, 'SBGGR10', 2304, 1296, stride)  // its counter, demosaicked
//
// The picture is the test card (a counter in digits and in a strip of 32 bits, a moving square,
// grey steps, labelled colour patches, detail that blurs out of focus) laid out on the sensor,
// cropped by the ScalerCrop in force and scaled to the stream, then given the ISP's tones,
// contrast, saturation and sharpening. Raw frames (SBGGR10, SBGGR16, SBGGR10_CSI2P) show the whole
// sensor at the mode's size, before the ISP: exposure time and analogue gain only.
//
// `controls` holds the controls in force, by libcamera name (ExposureTime, AnalogueGain,
// Brightness, ColourGains, Contrast, Saturation, Sharpness, LensPosition, ScalerCrop as
// {x, y, width, height}) or by the module's names (exposureTime, ..., colourGains: [red, blue],
// lensPosition). Absent ones are the default camera's defaults: 10000 us, 1, 0, [1, 1], 1, 1,
// Sharpness 1, LensPosition 1, and the crop a configuration starts with. Float controls are
// rounded to 32-bit floats first, as libcamera carries them.
//
// `options`: `sensor` {width, height} (default 2304x1296, the default camera's); `streams`, the
// sizes of the configuration's processed streams, whose largest sets the default crop (default:
// this stream alone); `lens` (default true; false: a fixed-focus camera, always sharp);
// `sceneDistance` (metres, default 1, the scenario key); `webcam: true` for a "uvc" camera
// (sensor 1920x1080, no lens, no Sharpness control, hence no sharpening). `rowAlignment` pads
// rows like the camera's "rowAlignment" (padding bytes are 0); it is 1 (packed rows, as the
// module delivers RGB frames) unless given, where the camera pads to 64 by default.
// `colorSpace` is the stream's colour space by libcamera name ("sYCC" by default, "SMPTE170M",
// "Rec709", "JPEG", or "primaries/transfer/encoding/range"): Y'CbCr formats use its matrix and
// range. `orientation` mirrors the picture as the camera does for a configuration's
// orientation: "Rotate0" (default), "Rotate0Mirror", "Rotate180", "Rotate180Mirror".

function pick(controls, libcameraName, moduleName, fallback) {
  if (controls[libcameraName] !== undefined) return controls[libcameraName];
  if (controls[moduleName] !== undefined) return controls[moduleName];
  return fallback;
}

function clampByte(v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

function fillTable(k, offset, contrast) {
  const table = new Uint8Array(256);
  for (let v = 0; v < 256; v++) {
    const exposed = clampByte(Math.floor(v * k + offset + 0.5));
    table[v] = clampByte(Math.floor((exposed - 128) * contrast + 128 + 0.5));
  }
  return table;
}

// Per-channel tone tables for the controls in force.
function toneTables(controls = {}) {
  const exposureTime = pick(controls, 'ExposureTime', 'exposureTime', 10000);
  const gain = Math.fround(pick(controls, 'AnalogueGain', 'analogueGain', 1));
  const brightness = Math.fround(pick(controls, 'Brightness', 'brightness', 0));
  const gains = pick(controls, 'ColourGains', 'colourGains', [1, 1]);
  const contrast = Math.fround(pick(controls, 'Contrast', 'contrast', 1));
  const scale = (exposureTime / 10000) * gain;
  const offset = brightness * 255;
  return {
    red: fillTable(scale * Math.fround(gains[0]), offset, contrast),
    green: fillTable(scale, offset, contrast),
    blue: fillTable(scale * Math.fround(gains[1]), offset, contrast),
  };
}

function alignUp(value, alignment) {
  return Math.ceil(value / alignment) * alignment;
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

// The raw (Bayer) formats: bits per sample; packed: CSI-2 packed, 4 samples in 5 bytes.
const RAW_FORMATS = {
  SBGGR10: { bits: 10 },
  SBGGR16: { bits: 16 },
  SBGGR10_CSI2P: { bits: 10, packed: true },
};

// Planes of one frame, as the simulated camera lays them out.
function layout(format, width, height, { rowAlignment = 1 } = {}) {
  const raw = RAW_FORMATS[format];
  if (raw) {
    const stride = alignUp(raw.packed ? Math.ceil(width / 4) * 5 : width * 2, rowAlignment);
    return [{ offset: 0, length: stride * height, stride }];
  }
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

const idiv = (a, b) => Math.trunc(a / b);

// The test card on a sensor of width x height (sim/card.cc), in sensor pixels.
const DIGITS = 6;
const STRIP_CELLS = 34; // a white start cell, 32 bits (MSB first), a black end cell
const BLACK = [0, 0, 0];
const WHITE = [255, 255, 255];
const LABEL = [16, 16, 16];
const PATCHES = [[200, 40, 40], [40, 180, 40], [40, 40, 200], [40, 180, 200], [200, 40, 200], [220, 200, 40]];
const PATCH_NAMES = ['red', 'green', 'blue', 'cyan', 'magenta', 'yellow'];
const LETTERS = [
  [0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11], [0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f],
  [0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e], [0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e],
  [0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11], [0x11, 0x11, 0x0a, 0x04, 0x04, 0x04, 0x04],
];
const SEGMENTS = [0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f];

function box(x0, y0, x1, y1) {
  return { x0, y0, x1, y1, contains: (x, y) => x >= x0 && x < x1 && y >= y0 && y < y1 };
}

function onCount(n, period) {
  return Math.floor(n / period) * (period / 2) + Math.min(n % period, period / 2);
}

// The sum over [x - r, x + r] of the square wave +1 / -1 of the period.
function boxSum(x, period, r) {
  const shift = period * (Math.floor(r / period) + 1);
  const on = onCount(x + r + 1 + shift, period) - onCount(x - r + shift, period);
  return 2 * on - (2 * r + 1);
}

function segmentLit(digit, u, v, w, h) {
  const margin = idiv(w, 6);
  const t = Math.max(1, idiv(w, 8));
  const left = margin, right = w - margin, top = margin, bottom = h - margin;
  const mid = idiv(h, 2);
  if (u < left || u >= right || v < top || v >= bottom) return false;
  const lit = SEGMENTS[digit];
  const leftBar = u < left + t, rightBar = u >= right - t;
  if ((lit & 0x01) && v < top + t) return true;
  if ((lit & 0x08) && v >= bottom - t) return true;
  if ((lit & 0x40) && v >= mid - idiv(t, 2) && v < mid - idiv(t, 2) + t) return true;
  if (v < mid) return Boolean(((lit & 0x20) && leftBar) || ((lit & 0x02) && rightBar));
  return Boolean(((lit & 0x10) && leftBar) || ((lit & 0x04) && rightBar));
}

function testCard(width, height) {
  // The elements lie in the middle three quarters each way, which every default crop keeps.
  const ox = idiv(width, 8), oy = idiv(height, 8);
  const w = width - 2 * ox, h = height - 2 * oy;
  const digitWidth = Math.max(1, idiv(w, 20));
  const square = Math.max(1, idiv(h, 12));
  return {
    width, height, digitWidth, square,
    squareStep: Math.max(1, idiv(w, 64)),
    dot: Math.max(1, idiv(h, 48)),
    strip: box(ox, oy, ox + w, oy + Math.max(1, idiv(h, 24))),
    digits: box(ox + idiv(w, 32), oy + idiv(h, 12), ox + idiv(w, 32) + DIGITS * digitWidth,
      oy + idiv(h, 12) + Math.max(1, idiv(h, 6))),
    track: box(ox, oy + idiv(h, 2), ox + w, oy + idiv(h, 2) + square),
    steps: box(ox + idiv(w, 32), oy + idiv(h * 5, 8), ox + idiv(w * 31, 32), oy + idiv(h * 3, 4)),
    patches: box(ox + idiv(w, 32), oy + idiv(h * 13, 16), ox + idiv(w * 31, 32), oy + idiv(h * 15, 16)),
    detail: [box(ox + idiv(w * 3, 8), oy + idiv(h, 12), ox + idiv(w * 9, 16), oy + idiv(h * 11, 24)),
      box(ox + idiv(w * 19, 32), oy + idiv(h, 12), ox + idiv(w * 25, 32), oy + idiv(h * 11, 24)),
      box(ox + idiv(w * 13, 16), oy + idiv(h, 12), ox + idiv(w * 31, 32), oy + idiv(h * 11, 24))],
    periods: [0, 1, 2].map((i) => Math.max(2, idiv(width, 48 << i) & ~1)),
  };
}

function background(card, x, y, blur) {
  if (card.strip.contains(x, y) || card.digits.contains(x, y)) return BLACK;
  for (let i = 0; i < 3; i++) {
    if (card.detail[i].contains(x, y)) {
      const period = card.periods[i];
      const n = 2 * blur + 1;
      const v = 128 + idiv(127 * boxSum(x, period, blur) * boxSum(y, period, blur), n * n);
      return [v, v, v];
    }
  }
  const { steps, patches } = card;
  if (steps.contains(x, y)) {
    const v = idiv((x - steps.x0) * 11, steps.x1 - steps.x0) * 25;
    return [v, v, v];
  }
  if (patches.contains(x, y)) {
    const span = patches.x1 - patches.x0;
    const i = idiv((x - patches.x0) * 6, span);
    const { dot } = card;
    const px0 = patches.x0 + idiv(i * span, 6), px1 = patches.x0 + idiv((i + 1) * span, 6);
    const lx = idiv(px0 + px1, 2) - idiv(5 * dot, 2);
    const ly = idiv(patches.y0 + patches.y1, 2) - idiv(7 * dot, 2);
    if (x >= lx && x < lx + 5 * dot && y >= ly && y < ly + 7 * dot &&
      (LETTERS[i][idiv(y - ly, dot)] & (0x10 >> idiv(x - lx, dot)))) return LABEL;
    return PATCHES[i];
  }
  const v = 48 + idiv(y * 64, card.height);
  return [v, v, v];
}

function squareX(card, sequence) {
  const { track } = card;
  return track.x0 + ((sequence * card.squareStep) % Math.max(1, track.x1 - track.x0 - card.square));
}

// The counter, strip and square of frame `sequence` at (x, y), or null.
function frameElement(card, x, y, sequence) {
  if (card.strip.contains(x, y)) {
    const cell = idiv((x - card.strip.x0) * STRIP_CELLS, card.strip.x1 - card.strip.x0);
    const white = cell === 0 || (cell < STRIP_CELLS - 1 && ((sequence >>> (32 - cell)) & 1));
    return white ? WHITE : BLACK;
  }
  const { digits, digitWidth } = card;
  if (digits.contains(x, y)) {
    const cell = idiv(x - digits.x0, digitWidth);
    const digit = Math.floor(sequence / 10 ** (DIGITS - 1 - cell)) % 10;
    return segmentLit(digit, (x - digits.x0) % digitWidth, y - digits.y0, digitWidth, digits.y1 - digits.y0)
      ? WHITE : null;
  }
  if (y >= card.track.y0 && y < card.track.y1) {
    const left = squareX(card, sequence);
    if (x >= left && x < left + card.square) return WHITE;
  }
  return null;
}

// The blur radius in sensor pixels of the lens at lensPosition for a scene in focus at focus dioptres.
function blurRadius(lensPosition, focus, sensorWidth) {
  const radius = Math.floor(Math.abs(Math.fround(lensPosition) - focus) * sensorWidth / 64 + 0.5);
  return Math.min(radius, sensorWidth);
}

// The FocusFoM a frame reports with the detail blurred by `blur` (sim/card.cc).
function focusFoM(sensor, blur) {
  const card = testCard(sensor.width, sensor.height);
  const n = 2 * blur + 1;
  let total = 0;
  for (let i = 0; i < 3; i++) {
    const period = card.periods[i];
    let energy = 0;
    let previous = idiv(127 * boxSum(0, period, blur), n);
    for (let x = 1; x <= period; x++) {
      const value = idiv(127 * boxSum(x, period, blur), n);
      energy += (value - previous) ** 2;
      previous = value;
    }
    total += energy * idiv(card.detail[i].x1 - card.detail[i].x0, period);
  }
  return Math.min(total, 2 ** 31 - 1);
}

// libcamera's ordering of sizes, by which the largest stream is found.
function sizeLess(a, b) {
  if (a.width < b.width && a.height < b.height) return true;
  if (a.width >= b.width && a.height >= b.height) return false;
  const la = a.width * a.height, lb = b.width * b.height;
  return la !== lb ? la < lb : a.width < b.width;
}

function boundedToAspectRatio(size, ratio) {
  const r1 = size.width * ratio.height, r2 = ratio.width * size.height;
  if (r1 > r2) return { width: idiv(r2, ratio.height), height: size.height };
  if (r1 < r2) return { width: size.width, height: idiv(r1, ratio.width) };
  return { ...size };
}

function expandedToAspectRatio(size, ratio) {
  const r1 = size.width * ratio.height, r2 = ratio.width * size.height;
  if (r1 < r2) return { width: idiv(r2, ratio.height), height: size.height };
  if (r1 > r2) return { width: size.width, height: idiv(r1, ratio.width) };
  return { ...size };
}

const centreOf = (r) => ({ x: r.x + Math.floor(r.width / 2), y: r.y + Math.floor(r.height / 2) });
const centredTo = (size, c) => ({ x: c.x - Math.floor(size.width / 2), y: c.y - Math.floor(size.height / 2), ...size });

// The ScalerCrop a configuration starts with: the sensor bounded to its largest processed stream's aspect, centred.
function defaultCrop(sensor, streams) {
  let largest = { width: 0, height: 0 };
  for (const s of streams) if (sizeLess(largest, s)) largest = s;
  if (!largest.width && !largest.height) return { x: 0, y: 0, ...sensor };
  return centredTo(boundedToAspectRatio(sensor, largest), centreOf({ x: 0, y: 0, ...sensor }));
}

const MIN_CROP = 32;

// The crop a ScalerCrop value gets, as the Raspberry Pi pipeline applies it (sim/scaler_crop.cc).
function scalerCrop(asked, sensor) {
  let crop = Array.isArray(asked) ? { x: asked[0], y: asked[1], width: asked[2], height: asked[3] } : { ...asked };
  if (!crop.width || !crop.height) crop = { x: 0, y: 0, width: 1, height: 1 };
  const minimum = expandedToAspectRatio({ width: MIN_CROP, height: MIN_CROP }, crop);
  const size = { width: Math.max(crop.width, minimum.width), height: Math.max(crop.height, minimum.height) };
  const c = centredTo(size, centreOf(crop));
  const width = Math.min(c.width, sensor.width), height = Math.min(c.height, sensor.height);
  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
  return { x: clamp(c.x, 0, sensor.width - width), y: clamp(c.y, 0, sensor.height - height), width, height };
}

// What the camera the options describe draws a frame with.
function cameraOf(width, height, controls, options) {
  const webcam = Boolean(options.webcam);
  const sensor = options.sensor || (webcam ? { width: 1920, height: 1080 } : { width: 2304, height: 1296 });
  const lens = options.lens !== undefined ? options.lens : !webcam;
  const asked = pick(controls, 'ScalerCrop', 'scalerCrop', undefined);
  const crop = asked && !webcam ? scalerCrop(asked, sensor)
    : defaultCrop(sensor, options.streams || [{ width, height }]);
  const focus = 1 / (options.sceneDistance || 1);
  const blur = lens ? blurRadius(pick(controls, 'LensPosition', 'lensPosition', 1), focus, sensor.width) : 0;
  const sharpness = webcam ? 0 : Math.fround(pick(controls, 'Sharpness', 'sharpness', 1));
  const saturation = Math.fround(pick(controls, 'Saturation', 'saturation', 1));
  return { sensor, crop, blur, amount: Math.round(sharpness * 64), saturation: Math.round(saturation * 256) };
}

const lumaOf = (r, g, b) => (77 * r + 150 * g + 29 * b + 128) >> 8;

// The stream's picture before encoding: RGB triples, row by row, after the ISP (sim/stream_canvas.cc).
function picture(width, height, sequence, controls, options) {
  const cam = cameraOf(width, height, controls, options);
  const card = testCard(cam.sensor.width, cam.sensor.height);
  const tones = toneTables(controls);
  const flips = FLIPS[options.orientation || 'Rotate0'];
  if (!flips) throw new TypeError(`pattern: no orientation ${options.orientation}`);
  const { crop } = cam;
  const columns = [], rows = [];
  for (let x = 0; x < width; x++) {
    const at = flips[0] ? width - 1 - x : x;
    columns.push(crop.x + Math.floor(((2 * at + 1) * crop.width) / (2 * width)));
  }
  for (let y = 0; y < height; y++) {
    const at = flips[1] ? height - 1 - y : y;
    rows.push(crop.y + Math.floor(((2 * at + 1) * crop.height) / (2 * height)));
  }
  const lit = new Uint8Array(width * height * 3);
  const luma = new Int32Array(width * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const c = frameElement(card, columns[x], rows[y], sequence) || background(card, columns[x], rows[y], cam.blur);
      let r = tones.red[c[0]], g = tones.green[c[1]], b = tones.blue[c[2]];
      if (cam.saturation !== 256) {
        const l = lumaOf(r, g, b);
        r = clampByte(l + (((r - l) * cam.saturation + 128) >> 8));
        g = clampByte(l + (((g - l) * cam.saturation + 128) >> 8));
        b = clampByte(l + (((b - l) * cam.saturation + 128) >> 8));
      }
      const i = y * width + x;
      lit[3 * i] = r; lit[3 * i + 1] = g; lit[3 * i + 2] = b;
      luma[i] = lumaOf(r, g, b);
    }
  }
  if (!cam.amount) return lit;
  // Sharpening: the luma's 4-neighbour Laplacian added to each channel; the edge repeats.
  const out = new Uint8Array(lit.length);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = y * width + x;
      const l = luma[i];
      const d = 4 * l - luma[x > 0 ? i - 1 : i] - luma[x + 1 < width ? i + 1 : i]
        - luma[y > 0 ? i - width : i] - luma[y + 1 < height ? i + width : i];
      const delta = d ? (d * cam.amount + 256) >> 9 : 0;
      for (let k = 0; k < 3; k++) out[3 * i + k] = clampByte(lit[3 * i + k] + delta);
    }
  }
  return out;
}

// A card value's raw sample: exposed by exposure time and analogue gain (the sensor's own; the
// ISP's colour gains and picture controls come after it), at the format's bit depth.
function rawSample(v, controls, bits) {
  const k = (pick(controls, 'ExposureTime', 'exposureTime', 10000) / 10000) *
    Math.fround(pick(controls, 'AnalogueGain', 'analogueGain', 1));
  return Math.min(2 ** bits - 1, Math.floor(v * k * 2 ** (bits - 8) + 0.5));
}

// A raw frame: the whole sensor sampled at the mode's size (each pixel the sensor pixel under its
// centre), BGGR: blue at even rows and columns, red at odd ones, green between (sim/raw_canvas.cc).
function rawFrame(format, width, height, sequence, controls, options) {
  const { bits, packed } = RAW_FORMATS[format];
  const [{ stride }] = layout(format, width, height, options);
  const data = Buffer.alloc(stride * height);
  const { sensor, blur } = cameraOf(width, height, controls, options);
  const card = testCard(sensor.width, sensor.height);
  const flips = FLIPS[options.orientation || 'Rotate0'];
  if (!flips) throw new TypeError(`pattern: no orientation ${options.orientation}`);
  const samples = Array.from({ length: 256 }, (_, v) => rawSample(v, controls, bits));
  const at = (i, n, size, flipped) => Math.floor(((2 * (flipped ? n - 1 - i : i) + 1) * size) / (2 * n));
  for (let y = 0; y < height; y++) {
    const sy = at(y, height, sensor.height, flips[1]);
    for (let x = 0; x < width; x++) {
      const sx = at(x, width, sensor.width, flips[0]);
      const c = frameElement(card, sx, sy, sequence) || background(card, sx, sy, blur);
      const s = samples[y % 2 === 0 && x % 2 === 0 ? c[2] : y % 2 === 1 && x % 2 === 1 ? c[0] : c[1]];
      if (!packed) {
        data.writeUInt16LE(s, y * stride + 2 * x);
        continue;
      }
      const group = y * stride + Math.floor(x / 4) * 5;
      data[group + (x % 4)] = s >> 2;
      data[group + 4] |= (s & 3) << (2 * (x % 4));
    }
  }
  return { data, planes: layout(format, width, height, options) };
}

// One frame of any format the camera offers, padded and oriented as the options say.
function frame(format, width, height, sequence, controls = {}, options = {}) {
  if (RAW_FORMATS[format]) return rawFrame(format, width, height, sequence, controls, options);
  const info = FORMATS[format];
  const planes = layout(format, width, height, options);
  const last = planes[planes.length - 1];
  const data = Buffer.alloc(last.offset + last.length);
  const rgb = picture(width, height, sequence, controls, options);
  if (info.rgb) {
    const [ro, go, bo, fo] = info.rgb;
    const stride = planes[0].stride;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = y * stride + info.bpp * x, p = 3 * (y * width + x);
        data[i + ro] = rgb[p];
        data[i + go] = rgb[p + 1];
        data[i + bo] = rgb[p + 2];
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
    for (let x = 0; x < width; x++) {
      const p = 3 * (y * width + x);
      const r = rgb[p], g = rgb[p + 1], b = rgb[p + 2];
      data[yAt(x, y)] = ((yr * r + yg * g + yb * b + 128) >> 8) + yOffset;
      if (y % chromaRows === 0 && x % 2 === 0) {
        data[uAt(x, y)] = clampByte(((ur * r + ug * g + ub * b + 128) >> 8) + 128);
        data[vAt(x, y)] = clampByte(((vr * r + vg * g + vb * b + 128) >> 8) + 128);
      }
    }
  }
  return { data, planes };
}

// The frame counter a picture's strip reads, or null where no strip is seen; `luma(x, y)` gives a
// pixel's luma (0..255), `options` those of frame() for the camera and crop.
function readStrip(width, height, luma, controls = {}, options = {}) {
  const { sensor, crop } = cameraOf(width, height, controls, options);
  return stripValue(sensor, crop, width, height, luma, options);
}

// The counter of a picture showing `crop` of the sensor at width x height.
function stripValue(sensor, crop, width, height, luma, options) {
  const { strip } = testCard(sensor.width, sensor.height);
  const flips = FLIPS[options.orientation || 'Rotate0'];
  // The stream pixel that shows a sensor point: inverse of the scaler's sampling.
  const streamX = (sx) => {
    const x = Math.floor(((sx - crop.x) * width) / crop.width);
    return flips[0] ? width - 1 - x : x;
  };
  const sy = idiv(strip.y0 + strip.y1, 2);
  let y = Math.floor(((sy - crop.y) * height) / crop.height);
  if (flips[1]) y = height - 1 - y;
  const cell = (k) => {
    const x = streamX(strip.x0 + idiv((2 * k + 1) * (strip.x1 - strip.x0), 2 * STRIP_CELLS));
    return x >= 0 && x < width && y >= 0 && y < height ? luma(x, y) >= 128 : null;
  };
  if (cell(0) !== true || cell(STRIP_CELLS - 1) !== false) return null;
  let value = 0;
  for (let k = 1; k <= 32; k++) value = value * 2 + (cell(k) ? 1 : 0);
  return value;
}

// Where a part of the card lies in a stream: 'strip', 'digits', 'track', 'steps', 'patches' or
// 'detail' (the three patches of fine detail together), as { x0, y0, x1, y1 } stream pixels
// (end exclusive), for the picture frame() draws with the same controls and options.
function area(name, width, height, controls = {}, options = {}) {
  const { sensor, crop } = cameraOf(width, height, controls, options);
  const card = testCard(sensor.width, sensor.height);
  const b = name === 'detail' ? box(card.detail[0].x0, card.detail[0].y0, card.detail[2].x1, card.detail[2].y1) : card[name];
  if (!b) throw new TypeError(`pattern: the card has no ${name}`);
  // The first and last stream pixels whose sample falls inside, unmirrored.
  const span = (lo, hi, origin, size, n) => {
    let first = n, last = -1;
    for (let i = 0; i < n; i++) {
      const at = origin + Math.floor(((2 * i + 1) * size) / (2 * n));
      if (at >= lo && at < hi) { first = Math.min(first, i); last = i; }
    }
    return [first, last + 1];
  };
  const [x0, x1] = span(b.x0, b.x1, crop.x, crop.width, width);
  const [y0, y1] = span(b.y0, b.y1, crop.y, crop.height, height);
  return { x0, y0, x1, y1 };
}

// The counter of an RGB888 frame (B, G, R per pixel) or a BGR888 one (R, G, B), rows of `stride` bytes.
function sequenceOf(data, width, height, options = {}, stride = width * 3, format = 'RGB888') {
  const [ro, go, bo] = FORMATS[format].rgb;
  return readStrip(width, height, (x, y) => {
    const i = y * stride + 3 * x;
    return lumaOf(data[i + ro], data[i + go], data[i + bo]);
  }, {}, options);
}

// The counter of a raw frame, read after a simple demosaic: each 2x2 BGGR quad one pixel of a
// half-size picture (blue, the mean of the greens, red, at 8 bits) of the whole sensor.
function rawSequenceOf(data, format, width, height, stride, options = {}) {
  const { bits, packed } = RAW_FORMATS[format];
  const sampleAt = (x, y) => {
    if (!packed) return data.readUInt16LE(y * stride + 2 * x) >> (bits - 8);
    return data[y * stride + Math.floor(x / 4) * 5 + (x % 4)];
  };
  const sensor = options.sensor || { width: 2304, height: 1296 };
  return stripValue(sensor, { x: 0, y: 0, ...sensor }, width >> 1, height >> 1, (x, y) => {
    const b = sampleAt(2 * x, 2 * y), r = sampleAt(2 * x + 1, 2 * y + 1);
    const g = (sampleAt(2 * x + 1, 2 * y) + sampleAt(2 * x, 2 * y + 1)) >> 1;
    return lumaOf(r, g, b);
  }, options);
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

module.exports = {
  toneTables, rgb888, yuv420, frame, layout, picture, area, sequenceOf, rawSequenceOf, readStrip, focusFoM,
  blurRadius, defaultCrop, scalerCrop, testCard, patchNames: PATCH_NAMES, formats: Object.keys(FORMATS),
  rawFormats: Object.keys(RAW_FORMATS),
};
