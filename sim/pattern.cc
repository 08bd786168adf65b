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
std::vector<uint8_t> redRow(unsigned int width, uint32_t sequence, const ToneTables &tones,
			    bool flipped)
{
	std::vector<uint8_t> row(width);
	for (unsigned int x = 0; x < width; x++) {
		unsigned int source = flipped ? width - 1 - x : x;
		row[x] = tones.red[(source + 4 * sequence) & 0xff];
	}
	return row;
}

/* The pattern's column (row) a flipped picture shows at x (y). */
inline unsigned int sourceOf(unsigned int at, unsigned int size, bool flipped)
{
	return flipped ? size - 1 - at : at;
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

void drawRgb(uint8_t *data, unsigned int width, unsigned int height, unsigned int stride,
	     const RgbOrder &order, uint32_t sequence, const ToneTables &tones, const Flips &flips)
{
	const std::vector<uint8_t> rowRed = redRow(width, sequence, tones, flips.horizontal);
	const unsigned int step = order.bytesPerPixel;
	for (unsigned int y = 0; y < height; y++) {
		uint8_t *row = data + static_cast<size_t>(y) * stride;
		unsigned int ys = sourceOf(y, height, flips.vertical);
		uint8_t green = greenAt(ys, sequence, tones);
		for (unsigned int x = 0; x < width; x++) {
			uint8_t *pixel = row + step * x;
			pixel[order.red] = rowRed[x];
			pixel[order.green] = green;
			pixel[order.blue] = blueAt(sourceOf(x, width, flips.horizontal), ys, tones);
			if (order.filler >= 0)
				pixel[order.filler] = 0xff;
		}
	}
}

void drawYuv(const YuvPlanes &planes, unsigned int width, unsigned int height, uint32_t sequence,
	     const ToneTables &tones, const YuvMatrix &m, const Flips &flips)
{
	const std::vector<uint8_t> rowRed = redRow(width, sequence, tones, flips.horizontal);
	for (unsigned int y = 0; y < height; y++) {
		uint8_t *row = planes.y + static_cast<size_t>(y) * planes.yStride;
		unsigned int ys = sourceOf(y, height, flips.vertical);
		int green = greenAt(ys, sequence, tones);
		int greenLuma = m.yg * green + 128;
		for (unsigned int x = 0; x < width; x++) {
			int red = rowRed[x];
			int blue = blueAt(sourceOf(x, width, flips.horizontal), ys, tones);
			int luma = ((m.yr * red + greenLuma + m.yb * blue) >> 8) + m.yOffset;
			row[x * planes.yStep] = static_cast<uint8_t>(luma);
		}
		if (y % planes.chromaRows)
			continue;
		size_t chromaRow = static_cast<size_t>(y / planes.chromaRows) * planes.cStride;
		uint8_t *uRow = planes.u + chromaRow;
		uint8_t *vRow = planes.v + chromaRow;
		int greenU = m.ug * green + 128;
		int greenV = m.vg * green + 128;
		for (unsigned int x = 0; x < width; x += 2) {
			int red = rowRed[x];
			int blue = blueAt(sourceOf(x, width, flips.horizontal), ys, tones);
			size_t at = static_cast<size_t>(x / 2) * planes.cStep;
			uRow[at] = clampByte(((m.ur * red + greenU + m.ub * blue) >> 8) + 128);
			vRow[at] = clampByte(((m.vr * red + greenV + m.vb * blue) >> 8) + 128);
		}
	}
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
