// The simulated ISP's colour side: tone tables, Y'CbCr matrices and the raw frames' fixed Bayer
// pattern. sim/pattern.js computes the same bytes.
#include "pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace sim {

namespace {

void fillTable(uint8_t *table, double k, double offset, double contrast)
{
	for (int v = 0; v < 256; v++) {
		double exposed = std::clamp(std::floor(v * k + offset + 0.5), 0.0, 255.0);
		double out = std::floor((exposed - 128) * contrast + 128 + 0.5);
		table[v] = static_cast<uint8_t>(std::clamp(out, 0.0, 255.0));
	}
}

/* The pattern's column (row) a flipped picture shows at x (y). */
inline unsigned int sourceOf(unsigned int at, unsigned int size, bool flipped)
{
	return flipped ? size - 1 - at : at;
}

} /* namespace */

ToneTables::ToneTables(const ContentControls &controls)
{
	double scale = (static_cast<double>(controls.exposureTime) / 10000.0) *
		       static_cast<double>(controls.analogueGain);
	double offset = static_cast<double>(controls.brightness) * 255.0;
	double contrast = static_cast<double>(controls.contrast);
	fillTable(red, scale * static_cast<double>(controls.redGain), offset, contrast);
	fillTable(green, scale, offset, contrast);
	fillTable(blue, scale * static_cast<double>(controls.blueGain), offset, contrast);
}

const YuvMatrix &yuvMatrix(bool rec709, bool fullRange)
{
	/* Rounded so that every grey maps to chroma 128 and white to the top of the range. */
	static const YuvMatrix kRec601Full = { 77, 150, 29, 0, -43, -85, 128, 128, -107, -21 };
	static const YuvMatrix kRec601Limited = { 66, 129, 25, 16, -38, -74, 112, 112, -94, -18 };
	static const YuvMatrix kRec709Full = { 54, 183, 19, 0, -29, -99, 128, 128, -116, -12 };
	static const YuvMatrix kRec709Limited = { 47, 157, 16, 16, -26, -86, 112, 112, -102, -10 };
	if (rec709)
		return fullRange ? kRec709Full : kRec709Limited;
	return fullRange ? kRec601Full : kRec601Limited;
}

void drawRawBggr(uint8_t *data, unsigned int width, unsigned int height, unsigned int stride,
		 unsigned int bitDepth, bool csi2Packed, const Flips &flips)
{
	for (unsigned int y = 0; y < height; y++) {
		uint8_t *row = data + static_cast<size_t>(y) * stride;
		unsigned int ys = sourceOf(y, height, flips.vertical);
		for (unsigned int x = 0; x < width; x++) {
			unsigned int xs = sourceOf(x, width, flips.horizontal);
			unsigned int value;
			if (!(y & 1) && !(x & 1))
				value = ((xs + ys) >> 1) & 0xff; /* blue */
			else if ((y & 1) && (x & 1))
				value = xs & 0xff; /* red */
			else
				value = ys & 0xff; /* green */
			if (!csi2Packed) {
				uint16_t sample = static_cast<uint16_t>(value << (bitDepth - 8));
				memcpy(row + 2 * x, &sample, 2);
				continue;
			}
			/* 10-bit samples: four high bytes, then a byte of their 2-bit remainders.
			 */
			unsigned int sample = value << 2;
			uint8_t *group = row + x / 4 * 5;
			group[x % 4] = static_cast<uint8_t>(sample >> 2);
			group[4] = static_cast<uint8_t>((x % 4 ? group[4] : 0) |
							((sample & 3) << (2 * (x % 4))));
		}
	}
}

} /* namespace sim */
