// The scene the simulated sensor looks at, in sensor-array coordinates. Integer arithmetic
// throughout, so that sim/pattern.js draws the same bytes.
#include "card.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace sim {

namespace {

constexpr int kDigits = 6;
constexpr int kStripCells = 34; /* a white start cell, 32 bits (MSB first), a black end cell */
constexpr int kGreySteps = 11;

constexpr Rgb kBlack{ 0, 0, 0 };
constexpr Rgb kWhite{ 255, 255, 255 };
constexpr Rgb kLabel{ 16, 16, 16 };

/* The labelled patches: red, green, blue, cyan, magenta, yellow. */
constexpr Rgb kPatches[6] = { { 200, 40, 40 },	{ 40, 180, 40 },  { 40, 40, 200 },
			      { 40, 180, 200 }, { 200, 40, 200 }, { 220, 200, 40 } };

/* Their letters R G B C M Y in a 5x7 font, a row per byte, bit 4 the leftmost column. */
constexpr uint8_t kLetters[6][7] = {
	{ 0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11 }, { 0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f },
	{ 0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e }, { 0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e },
	{ 0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11 }, { 0x11, 0x11, 0x0a, 0x04, 0x04, 0x04, 0x04 },
};

/* Seven-segment digits: bit 0 a (top), b, c, d (bottom), e, f, g (middle). */
constexpr uint8_t kSegments[10] = { 0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f };

/* How many of [0, n) lie in the first half of a period: a square wave's running count. */
int64_t onCount(int64_t n, int period)
{
	return (n / period) * (period / 2) + std::min<int64_t>(n % period, period / 2);
}

/* The sum over [x - r, x + r] of the square wave +1 / -1 of the period. */
int64_t boxSum(int x, int period, int r)
{
	const int64_t shift = int64_t(period) * (r / period + 1);
	const int64_t on = onCount(x + r + 1 + shift, period) - onCount(x - r + shift, period);
	return 2 * on - (2 * int64_t(r) + 1);
}

/* Whether a seven-segment digit lights (u, v) of its cell of width w and height h. */
bool segmentLit(int digit, int u, int v, int w, int h)
{
	const int margin = w / 6;
	const int t = std::max(1, w / 8);
	const int left = margin, right = w - margin, top = margin, bottom = h - margin;
	const int mid = h / 2;
	if (u < left || u >= right || v < top || v >= bottom)
		return false;
	const uint8_t lit = kSegments[digit];
	const bool leftBar = u < left + t, rightBar = u >= right - t;
	const bool upper = v < mid;
	if ((lit & 0x01) && v < top + t)
		return true;
	if ((lit & 0x08) && v >= bottom - t)
		return true;
	if ((lit & 0x40) && v >= mid - t / 2 && v < mid - t / 2 + t)
		return true;
	if (upper)
		return ((lit & 0x20) && leftBar) || ((lit & 0x02) && rightBar);
	return ((lit & 0x10) && leftBar) || ((lit & 0x04) && rightBar);
}

} /* namespace */

TestCard::TestCard(int width, int height) : width_(width), height_(height)
{
	/*
	 * The card's elements lie in the middle three quarters each way, which every stream's
	 * default crop keeps (a 4:3 stream of a 16:9 sensor, or the other way round).
	 */
	const int ox = width / 8, oy = height / 8;
	const int w = width - 2 * ox, h = height - 2 * oy;
	strip_ = { ox, oy, ox + w, oy + std::max(1, h / 24) };
	digitWidth_ = std::max(1, w / 20);
	digits_ = { ox + w / 32, oy + h / 12, ox + w / 32 + kDigits * digitWidth_,
		    oy + h / 12 + std::max(1, h / 6) };
	square_ = std::max(1, h / 12);
	squareStep_ = std::max(1, w / 64);
	track_ = { ox, oy + h / 2, ox + w, oy + h / 2 + square_ };
	steps_ = { ox + w / 32, oy + h * 5 / 8, ox + w * 31 / 32, oy + h * 3 / 4 };
	patches_ = { ox + w / 32, oy + h * 13 / 16, ox + w * 31 / 32, oy + h * 15 / 16 };
	detail_ = { { ox + w * 3 / 8, oy + h / 12, ox + w * 9 / 16, oy + h * 11 / 24 },
		    { ox + w * 19 / 32, oy + h / 12, ox + w * 25 / 32, oy + h * 11 / 24 },
		    { ox + w * 13 / 16, oy + h / 12, ox + w * 31 / 32, oy + h * 11 / 24 } };
	dot_ = std::max(1, h / 48);
	for (int i = 0; i < 3; i++)
		periods_[i] = std::max(2, (width / (48 << i)) & ~1);
}

int TestCard::detailValue(int patch, int x, int y, int blur) const
{
	const int period = periods_[patch];
	const int64_t n = 2 * int64_t(blur) + 1;
	const int64_t product = boxSum(x, period, blur) * boxSum(y, period, blur);
	return static_cast<int>(128 + (127 * product) / (n * n));
}

Rgb TestCard::background(int x, int y, int blur) const
{
	if (strip_.contains(x, y) || digits_.contains(x, y))
		return kBlack;
	for (int i = 0; i < 3; i++) {
		if (detail_[i].contains(x, y)) {
			const uint8_t v = static_cast<uint8_t>(detailValue(i, x, y, blur));
			return { v, v, v };
		}
	}
	if (steps_.contains(x, y)) {
		const int step = (x - steps_.x0) * kGreySteps / (steps_.x1 - steps_.x0);
		const uint8_t v = static_cast<uint8_t>(step * 25);
		return { v, v, v };
	}
	if (patches_.contains(x, y)) {
		const int span = patches_.x1 - patches_.x0;
		const int i = (x - patches_.x0) * 6 / span;
		/* The letter, centred in its patch, in font pixels of height / 48. */
		const int dot = dot_;
		const int patchX0 = patches_.x0 + i * span / 6;
		const int patchX1 = patches_.x0 + (i + 1) * span / 6;
		const int lx = (patchX0 + patchX1) / 2 - 5 * dot / 2;
		const int ly = (patches_.y0 + patches_.y1) / 2 - 7 * dot / 2;
		if (x >= lx && x < lx + 5 * dot && y >= ly && y < ly + 7 * dot) {
			const int column = (x - lx) / dot, row = (y - ly) / dot;
			if (kLetters[i][row] & (0x10 >> column))
				return kLabel;
		}
		return kPatches[i];
	}
	const uint8_t v = static_cast<uint8_t>(48 + y * 64 / height_);
	return { v, v, v };
}

bool TestCard::frameElement(int x, int y, uint32_t sequence, Rgb *colour) const
{
	if (strip_.contains(x, y)) {
		const int cell = static_cast<int>(int64_t(x - strip_.x0) * kStripCells /
						  (strip_.x1 - strip_.x0));
		bool white =
			cell == 0 || (cell < kStripCells - 1 && ((sequence >> (32 - cell)) & 1));
		*colour = white ? kWhite : kBlack;
		return true;
	}
	if (digits_.contains(x, y)) {
		const int cell = (x - digits_.x0) / digitWidth_;
		uint32_t digit = sequence;
		for (int i = cell; i < kDigits - 1; i++)
			digit /= 10;
		if (!segmentLit(digit % 10, (x - digits_.x0) % digitWidth_, y - digits_.y0,
				digitWidth_, digits_.y1 - digits_.y0))
			return false;
		*colour = kWhite;
		return true;
	}
	if (y >= track_.y0 && y < track_.y1) {
		const int left = squareX(sequence);
		if (x >= left && x < left + square_) {
			*colour = kWhite;
			return true;
		}
	}
	return false;
}

int TestCard::squareX(uint32_t sequence) const
{
	const int64_t travel = std::max(1, track_.x1 - track_.x0 - square_);
	return track_.x0 + static_cast<int>(int64_t(sequence) * squareStep_ % travel);
}

std::vector<Box> TestCard::frameBoxes(uint32_t sequence) const
{
	const int x = squareX(sequence);
	return { strip_, digits_, { x, track_.y0, x + square_, track_.y1 } };
}

int32_t TestCard::focusFoM(int blur) const
{
	const int64_t n = 2 * int64_t(blur) + 1;
	int64_t total = 0;
	for (int i = 0; i < 3; i++) {
		const int period = periods_[i];
		int64_t energy = 0;
		int64_t previous = 127 * boxSum(0, period, blur) / n;
		for (int x = 1; x <= period; x++) {
			const int64_t value = 127 * boxSum(x, period, blur) / n;
			energy += (value - previous) * (value - previous);
			previous = value;
		}
		total += energy * ((detail_[i].x1 - detail_[i].x0) / period);
	}
	return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

int TestCard::blurRadius(float lensPosition, double focus, int sensorWidth)
{
	const double defocus = std::fabs(double(lensPosition) - focus);
	const double radius = std::floor(defocus * sensorWidth / 64 + 0.5);
	return static_cast<int>(std::min(radius, double(sensorWidth)));
}

} /* namespace sim */
