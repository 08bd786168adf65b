// The simulated ISP's colour side: the controls that change the picture, their tone tables and
// the Y'CbCr matrices. sim/pattern.js computes the
// same bytes.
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
	float contrast = 1.0f;
	float saturation = 1.0f;
	float sharpness = 0.0f; /* 0: no sharpening; a camera's default sharpens */

	bool operator==(const ContentControls &o) const
	{
		return exposureTime == o.exposureTime && analogueGain == o.analogueGain &&
		       brightness == o.brightness && redGain == o.redGain &&
		       blueGain == o.blueGain && contrast == o.contrast &&
		       saturation == o.saturation && sharpness == o.sharpness;
	}
	bool operator!=(const ContentControls &o) const { return !(*this == o); }
};

/*
 * Per-channel tone tables for one set of controls: e = clamp(floor(v * k + offset + 0.5))
 * with k = (exposureTime / 10000) * analogueGain (times the red or blue gain for those
 * channels) and offset = brightness * 255, then contrast about mid-grey:
 * out = clamp(floor((e - 128) * contrast + 128 + 0.5)), evaluated in double precision.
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

} /* namespace sim */
