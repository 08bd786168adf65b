// Frame content of the simulated camera: a cheap, deterministic function of pixel position,
// sequence number and the controls in force. sim/pattern.js computes the same bytes.
#include "pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace sim {

namespace {

void fillTable(uint8_t *table, double k, double offset)
{
	for (int v = 0; v < 256; v++) {
		double out = std::floor(v * k + offset + 0.5);
		table[v] = static_cast<uint8_t>(std::clamp(out, 0.0, 255.0));
	}
}

inline uint8_t clampByte(int value)
{
	return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The three colour sources of the pattern, shared by every format that draws it: red runs
// along x and moves with the sequence (one row, computed once per frame), green runs along y,
// blue along the diagonal.
std::vector<uint8_t> redRow(unsigned int width, uint32_t sequence, const ToneTables &tones)
{
	std::vector<uint8_t> row(width);
	for (unsigned int x = 0; x < width; x++)
		row[x] = tones.red[(x + 4 * sequence) & 0xff];
	return row;
}

inline uint8_t greenAt(unsigned int y, uint32_t sequence, const ToneTables &tones)
{
	return tones.green[(y + 2 * sequence) & 0xff];
}

inline uint8_t blueAt(unsigned int x, unsigned int y, const ToneTables &tones)
{
	return tones.blue[((x + y) >> 1) & 0xff];
}

} /* namespace */

ToneTables::ToneTables(const ContentControls &controls)
{
	double scale = (static_cast<double>(controls.exposureTime) / 10000.0) *
		       static_cast<double>(controls.analogueGain);
	double offset = static_cast<double>(controls.brightness) * 255.0;
	fillTable(red, scale * static_cast<double>(controls.redGain), offset);
	fillTable(green, scale, offset);
	fillTable(blue, scale * static_cast<double>(controls.blueGain), offset);
}

void drawRgb888(uint8_t *data, unsigned int width, unsigned int height, unsigned int stride,
		uint32_t sequence, const ToneTables &tones)
{
	const std::vector<uint8_t> rowRed = redRow(width, sequence, tones);
	for (unsigned int y = 0; y < height; y++) {
		uint8_t *row = data + static_cast<size_t>(y) * stride;
		uint8_t green = greenAt(y, sequence, tones);
		for (unsigned int x = 0; x < width; x++) {
			row[3 * x] = blueAt(x, y, tones);
			row[3 * x + 1] = green;
			row[3 * x + 2] = rowRed[x];
		}
	}
}

void drawYuv420(uint8_t *yPlane, unsigned int yStride, uint8_t *uPlane, uint8_t *vPlane,
		unsigned int cStride, unsigned int width, unsigned int height, uint32_t sequence,
		const ToneTables &tones)
{
	const std::vector<uint8_t> rowRed = redRow(width, sequence, tones);
	for (unsigned int y = 0; y < height; y++) {
		uint8_t *row = yPlane + static_cast<size_t>(y) * yStride;
		int green = greenAt(y, sequence, tones);
		int greenLuma = 150 * green + 128;
		for (unsigned int x = 0; x < width; x++) {
			int red = rowRed[x];
			int blue = blueAt(x, y, tones);
			row[x] = static_cast<uint8_t>((77 * red + greenLuma + 29 * blue) >> 8);
		}
		if (y & 1)
			continue;
		uint8_t *uRow = uPlane + static_cast<size_t>(y / 2) * cStride;
		uint8_t *vRow = vPlane + static_cast<size_t>(y / 2) * cStride;
		for (unsigned int x = 0; x < width; x += 2) {
			int red = rowRed[x];
			int blue = blueAt(x, y, tones);
			uRow[x / 2] = clampByte(((-43 * red - 85 * green + 128 * blue + 128) >> 8) + 128);
			vRow[x / 2] = clampByte(((128 * red - 107 * green - 21 * blue + 128) >> 8) + 128);
		}
	}
}

void drawRawBggr10(uint8_t *data, unsigned int width, unsigned int height, unsigned int stride)
{
	for (unsigned int y = 0; y < height; y++) {
		uint16_t *row = reinterpret_cast<uint16_t *>(data + static_cast<size_t>(y) * stride);
		for (unsigned int x = 0; x < width; x++) {
			unsigned int value;
			if (!(y & 1) && !(x & 1))
				value = ((x + y) >> 1) & 0xff; /* blue */
			else if ((y & 1) && (x & 1))
				value = x & 0xff; /* red */
			else
				value = y & 0xff; /* green */
			row[x] = static_cast<uint16_t>(value << 2);
		}
	}
}

} /* namespace sim */
