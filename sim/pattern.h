// Frame content of the simulated camera: a cheap, deterministic function of pixel position,
// sequence number and the controls in force. sim/pattern.js computes the same bytes.
#pragma once

#include <stdint.h>

namespace sim {

/* The controls that change the image, with the values that leave it unchanged. */
struct ContentControls {
	int32_t exposureTime = 10000; /* microseconds; 10000 is the neutral exposure */
	float analogueGain = 1.0f;
	float brightness = 0.0f;
	float redGain = 1.0f;
	float blueGain = 1.0f;
};

/*
 * Per-channel tone tables for one set of controls: out = clamp(floor(v * k + offset + 0.5))
 * with k = (exposureTime / 10000) * analogueGain (times the red or blue gain for those
 * channels) and offset = brightness * 255, evaluated in double precision.
 */
class ToneTables
{
public:
	explicit ToneTables(const ContentControls &controls);

	uint8_t red[256];
	uint8_t green[256];
	uint8_t blue[256];
};

/* Mirrors of the picture, as a sensor applies them: columns reversed, rows reversed. */
struct Flips {
	bool horizontal = false;
	bool vertical = false;
};

/*
 * Byte positions of one pixel of a packed RGB format: RGB888 is B, G, R; BGR888 is R, G, B;
 * XRGB8888 is B, G, R, X with X = 255. filler < 0: no filler byte.
 */
struct RgbOrder {
	unsigned int bytesPerPixel;
	int red;
	int green;
	int blue;
	int filler;
};

/*
 * Base pattern before the controls: R = (x + 4 * seq) mod 256, G = (y + 2 * seq) mod 256,
 * B = ((x + y) / 2) mod 256, stored in the given byte order. Flipped, pixel (x, y) shows the
 * pattern at (width - 1 - x, y) (horizontal) and (x, height - 1 - y) (vertical); a flipped raw
 * frame keeps its BGGR order and shows the flipped pattern.
 */
void drawRgb(uint8_t *data, unsigned int width, unsigned int height, unsigned int stride,
	     const RgbOrder &order, uint32_t sequence, const ToneTables &tones,
	     const Flips &flips = {});

/*
 * Fixed-point Y'CbCr matrix of one encoding and range, in 1/256 units:
 * Y = ((yr R + yg G + yb B + 128) >> 8) + yOffset, U = ((ur R + ug G + ub B + 128) >> 8) + 128,
 * V likewise, chroma clamped to 0..255.
 */
struct YuvMatrix {
	int yr, yg, yb, yOffset;
	int ur, ug, ub;
	int vr, vg, vb;
};

/* The matrix of BT.601 or BT.709, full (0..255) or limited (16..235, chroma 16..240) range. */
const YuvMatrix &yuvMatrix(bool rec709, bool fullRange);

/*
 * Where the samples of a Y'CbCr frame go. Luma sample x of row y is at
 * y + row * yStride + x * yStep; chroma sample i of chroma row j at u (or v) + j * cStride +
 * i * cStep. Chroma is taken from the left pixel of each pair, on every row (4:2:2,
 * chromaRows 1) or from the top-left pixel of each 2x2 block (4:2:0, chromaRows 2).
 */
struct YuvPlanes {
	uint8_t *y;
	unsigned int yStride;
	unsigned int yStep;
	uint8_t *u;
	uint8_t *v;
	unsigned int cStride;
	unsigned int cStep;
	unsigned int chromaRows;
};

void drawYuv(const YuvPlanes &planes, unsigned int width, unsigned int height, uint32_t sequence,
	     const ToneTables &tones, const YuvMatrix &matrix, const Flips &flips = {});

/*
 * Raw BGGR samples of the base pattern at sequence 0 scaled to bitDepth bits, in 16-bit words,
 * or (csi2Packed) as CSI-2 packed 10-bit samples: 4 samples in 5 bytes.
 */
void drawRawBggr(uint8_t *data, unsigned int width, unsigned int height, unsigned int stride,
		 unsigned int bitDepth, bool csi2Packed, const Flips &flips = {});

} /* namespace sim */
