// The scene the simulated sensor looks at, in sensor-array coordinates. Integer arithmetic
// throughout, so that sim/pattern.js draws the same bytes.
#include "card.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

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
	// Whole periods give half a period each, and the remainder counts up to the same limit. For n
	// = 10 and period 4 that is 2 * 2 + min(2, 2) = 6, the positions 0, 1, 4, 5, 8 and 9. n must
	// not be negative, as division and remainder truncate towards zero.
	return (n / period) * (period / 2) + std::min<int64_t>(n % period, period / 2);
}

/* The sum over [x - r, x + r] of the square wave +1 / -1 of the period. */
int64_t boxSum(int x, int period, int r)
{
	// A whole number of periods, larger than r, lifts both ends to zero or above for any x from 0
	// on, and leaves the difference of the two counts unchanged.
	const int64_t shift = int64_t(period) * (r / period + 1);
	const int64_t on = onCount(x + r + 1 + shift, period) - onCount(x - r + shift, period);
	// The window holds 2r + 1 samples, so those at -1 number (2r + 1) - on, and on minus that is
	// the sum.
	return 2 * on - (2 * int64_t(r) + 1);
}

constexpr uint32_t kPowersOfTen[kDigits] = { 100000, 10000, 1000, 100, 10, 1 };

} /* namespace */

// A cell 72 wide and 135 high gets a margin of 12 and bars 9 thick, so its digit covers columns 12
// to 59 and rows 12 to 122. All right and bottom bounds are exclusive.
TestCard::Segments::Segments(int w, int h)
{
	const int margin = w / 6;
	thickness = std::max(1, w / 8);
	left = margin;
	right = w - margin;
	top = margin;
	bottom = h - margin;
	mid = h / 2;
}

/* Whether a seven-segment digit lights (u, v) of its cell. */
bool TestCard::Segments::lit(int digit, int u, int v) const
{
	const int t = thickness;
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
	// The middle row decides which pair of vertical bars counts: f and b above it, e and c from it
	// down.
	if (upper)
		return ((lit & 0x20) && leftBar) || ((lit & 0x02) && rightBar);
	return ((lit & 0x10) && leftBar) || ((lit & 0x04) && rightBar);
}

// The row-wise form of lit(): it writes the lit columns of row v as at most two half-open runs and
// returns their number. Both must light the same pixels, so a change to the segment geometry
// belongs in each of them.
int TestCard::Segments::runs(int digit, int v, int u0[2], int u1[2]) const
{
	const int t = thickness;
	if (v < top || v >= bottom || left >= right)
		return 0;
	const uint8_t lit = kSegments[digit];
	const bool across = ((lit & 0x01) && v < top + t) || ((lit & 0x08) && v >= bottom - t) ||
			    ((lit & 0x40) && v >= mid - t / 2 && v < mid - t / 2 + t);
	// A lit horizontal bar spans the digit's full width and so covers any vertical bar in the same
	// row.
	if (across) {
		u0[0] = left;
		u1[0] = right;
		return 1;
	}
	const bool upper = v < mid;
	int n = 0;
	if (lit & (upper ? 0x20 : 0x10)) {
		u0[n] = left;
		u1[n++] = std::min(left + t, right);
	}
	if (lit & (upper ? 0x02 : 0x04)) {
		u0[n] = std::max(right - t, left);
		u1[n++] = right;
	}
	return n;
}

TestCard::TestCard(int width, int height) : width_(width), height_(height)
{
	/*
	 * The card's elements lie in the middle three quarters each way, which every stream's
	 * default crop keeps (a 4:3 stream of a 16:9 sensor, or the other way round).
	 */
	const int ox = width / 8, oy = height / 8;
	// A 1920x1080 sensor gives ox = 240, oy = 135, w = 1440 and h = 810. The max(1, ...) calls
	// below keep sizes that later serve as divisors or extents from reaching zero on a tiny
	// sensor.
	const int w = width - 2 * ox, h = height - 2 * oy;
	strip_ = { ox, oy, ox + w, oy + std::max(1, h / 24) };
	digitWidth_ = std::max(1, w / 20);
	digits_ = { ox + w / 32, oy + h / 12, ox + w / 32 + kDigits * digitWidth_,
		    oy + h / 12 + std::max(1, h / 6) };
	segments_ = Segments(digitWidth_, digits_.y1 - digits_.y0);
	square_ = std::max(1, h / 12);
	squareStep_ = std::max(1, w / 64);
	track_ = { ox, oy + h / 2, ox + w, oy + h / 2 + square_ };
	// Only rows are compared: elements that share no row cannot cover each other, which lets
	// tileRuns() describe a tile without asking what else is painted there.
	const auto apart = [](const Box &a, const Box &b) {
		return a.y1 <= b.y0 || b.y1 <= a.y0;
	};
	elementsApart_ = apart(strip_, digits_) && apart(strip_, track_) && apart(digits_, track_);
	steps_ = { ox + w / 32, oy + h * 5 / 8, ox + w * 31 / 32, oy + h * 3 / 4 };
	patches_ = { ox + w / 32, oy + h * 13 / 16, ox + w * 31 / 32, oy + h * 15 / 16 };
	detail_ = { { ox + w * 3 / 8, oy + h / 12, ox + w * 9 / 16, oy + h * 11 / 24 },
		    { ox + w * 19 / 32, oy + h / 12, ox + w * 25 / 32, oy + h * 11 / 24 },
		    { ox + w * 13 / 16, oy + h / 12, ox + w * 31 / 32, oy + h * 11 / 24 } };
	dot_ = std::max(1, h / 48);
	// Each patch has about half the period of the one before: 40, 20 and 10 columns for a width of
	// 1920. Clearing the low bit keeps periods even, so that both halves of the square wave are
	// equally long.
	for (int i = 0; i < 3; i++)
		periods_[i] = std::max(2, (width / (48 << i)) & ~1);
}

// Multiplying a horizontal and a vertical wave gives a checkerboard, and each wave can be blurred
// on its own. The product lies within -n * n to n * n, so the result stays within 1 to 255; with
// blur 0 it is exactly one of those two.
int TestCard::detailValue(int patch, int x, int y, int blur) const
{
	const int period = periods_[patch];
	const int64_t n = 2 * int64_t(blur) + 1;
	const int64_t product = boxSum(x, period, blur) * boxSum(y, period, blur);
	return static_cast<int>(128 + (127 * product) / (n * n));
}

// The order of the tests decides which element wins where boxes overlap, and CardRow::draw() has
// to reproduce it. The strip and the digits are plain black here, because their white parts change
// with the sequence and come from frameElement().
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
		// The step runs from 0 to 10, so the greys go from 0 to 250 in steps of 25.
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
	// The ramp depends on the row alone, from 48 at the top to at most 111 at the bottom.
	const uint8_t v = static_cast<uint8_t>(48 + y * 64 / height_);
	return { v, v, v };
}

// Returns false, leaving *colour untouched, where the background shows through, which includes the
// unlit parts of a digit's cell.
bool TestCard::frameElement(int x, int y, uint32_t sequence, Rgb *colour) const
{
	if (strip_.contains(x, y)) {
		// Cell 1 shows bit 31 and cell 32 shows bit 0. The tests on cell come before the shift
		// because cell 0 would shift by 32 and cell 33 by -1, both undefined for a 32-bit value.
		const int cell = static_cast<int>(int64_t(x - strip_.x0) * kStripCells /
						  (strip_.x1 - strip_.x0));
		bool white =
			cell == 0 || (cell < kStripCells - 1 && ((sequence >> (32 - cell)) & 1));
		*colour = white ? kWhite : kBlack;
		return true;
	}
	if (digits_.contains(x, y)) {
		const int cell = (x - digits_.x0) / digitWidth_;
		// Only the low six decimal digits are shown: sequence 1234567 reads 234567.
		const int digit = int(sequence / kPowersOfTen[cell] % 10);
		if (!segments_.lit(digit, x - digits_.x0 - cell * digitWidth_, y - digits_.y0))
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
	// The square wraps before its right edge can pass the track's end. On a 1920x1080 sensor it is
	// 67 wide, moves 22 a frame and has a travel of 1373, so frame 63 puts it at 240 + 1386 % 1373
	// = 253. The product is 64-bit because a large sequence would overflow an int.
	const int64_t travel = std::max(1, track_.x1 - track_.x0 - square_);
	return track_.x0 + static_cast<int>(int64_t(sequence) * squareStep_ % travel);
}

// Between them these boxes hold every pixel that frameElement() can set for this sequence; outside
// them the frame equals the background.
std::vector<Box> TestCard::frameBoxes(uint32_t sequence) const
{
	const int x = squareX(sequence);
	return { strip_, digits_, { x, track_.y0, x + square_, track_.y1 } };
}

std::vector<TestCard::Tile> TestCard::frameTiles(uint32_t sequence) const
{
	std::vector<Tile> tiles;
	frameTiles(sequence, &tiles);
	return tiles;
}

// Refills the caller's vector, so its storage can be reused from frame to frame. The order is
// fixed, strip cells, then digits, then the square, and tileRuns() tells the kinds apart by index.
void TestCard::frameTiles(uint32_t sequence, std::vector<Tile> *out) const
{
	std::vector<Tile> &tiles = *out;
	tiles.clear();
	tiles.reserve(kStripCells + kDigits + 1);
	/* Cell k holds the sensor columns x with floor((x - x0) * cells / span) == k. */
	const int64_t span = strip_.x1 - strip_.x0;
	for (int cell = 0; cell < kStripCells; cell++) {
		// Rounding up matches the floor in frameElement(). With a span of 1440, cell 1 starts at
		// offset (1440 + 33) / 34 = 43: offset 42 still gives 1428 / 1440 = 0, and 43 gives 1462 /
		// 1440 = 1.
		const int x0 = strip_.x0 + int((cell * span + kStripCells - 1) / kStripCells);
		const int x1 = strip_.x0 + int(((cell + 1) * span + kStripCells - 1) / kStripCells);
		const bool white =
			cell == 0 || (cell < kStripCells - 1 && ((sequence >> (32 - cell)) & 1));
		tiles.push_back({ { x0, strip_.y0, x1, strip_.y1 }, white });
	}
	uint32_t divisor = 100000;
	for (int i = 0; i < kDigits; i++, divisor /= 10) {
		const int x0 = digits_.x0 + i * digitWidth_;
		// The key is the digit's value, which is what tileRuns() needs to find its segments.
		tiles.push_back({ { x0, digits_.y0, x0 + digitWidth_, digits_.y1 },
				  sequence / divisor % 10 });
	}
	const int x = squareX(sequence);
	tiles.push_back({ { x, track_.y0, x + square_, track_.y1 }, 0 });
}

// False means that elements share rows and no runs can be given; *count is then not written. True
// with a count of zero means that the tile lights nothing in row y.
bool TestCard::tileRuns(size_t index, const Tile &tile, int y, Run runs[2], int *count) const
{
	if (!elementsApart_)
		return false;
	*count = 0;
	const Box &box = tile.box;
	if (y < box.y0 || y >= box.y1)
		return true;
	// The square's key is 0 like a black cell's, so its index is what makes it white.
	if (index < size_t(kStripCells) || index >= size_t(kStripCells + kDigits)) {
		/* A strip cell or the square: the whole box in one grey. */
		runs[(*count)++] = { box.x0, box.x1,
				     uint8_t(tile.key || index >= kStripCells ? 255 : 0) };
		return true;
	}
	/* A digit: the runs of its lit segments, where segments_.lit() lights them. */
	int u0[2], u1[2];
	const int n = segments_.runs(int(tile.key), y - box.y0, u0, u1);
	for (int i = 0; i < n; i++)
		runs[(*count)++] = { box.x0 + u0[i], box.x0 + u1[i], 255 };
	return true;
}

// Sums the squared steps between neighbouring columns over one period of each blurred wave, times
// the whole periods that fit across the patch. Unblurred, a period has two steps of 254, or
// 129032; a width of 1920 fits 6, 13 and 22 periods, giving 5290312. Blur flattens the steps and
// lowers the figure.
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
	// Adding 0.5 before the floor rounds to the nearest integer: a lens 0.5 away from focus on a
	// 1920-wide sensor gives a radius of 15. The limit is applied before the cast, so a huge
	// defocus cannot overflow the int.
	const double radius = std::floor(defocus * sensorWidth / 64 + 0.5);
	return static_cast<int>(std::min(radius, double(sensorWidth)));
}

// Works out once whatever depends on the column alone, leaving draw() only the work of each row.
// columns_ maps an output pixel to its sensor column, and the spans and tables are indexed by
// output pixel.
CardRow::CardRow(const TestCard &card, std::vector<int> columns)
	: card_(card), columns_(std::move(columns))
{
	strip_ = spanOf(card.strip_.x0, card.strip_.x1);
	digits_ = spanOf(card.digits_.x0, card.digits_.x1);
	for (int i = 0; i < 3; i++)
		detail_[i] = spanOf(card.detail_[i].x0, card.detail_[i].x1);
	steps_ = spanOf(card.steps_.x0, card.steps_.x1);
	patches_ = spanOf(card.patches_.x0, card.patches_.x1);

	const int n = int(columns_.size());
	detailSum_.assign(n, 0);
	step_.assign(n, 0);
	patch_.assign(n, 0);
	// A zero mask marks a column outside the letter, so the bit test in draw() fails there without
	// a range check.
	letterMask_.assign(n, 0);
	const Box &steps = card.steps_, &patches = card.patches_;
	for (int x = steps_.x0; x < steps_.x1; x++)
		step_[x] =
			uint8_t((columns_[x] - steps.x0) * kGreySteps / (steps.x1 - steps.x0) * 25);
	const int span = patches.x1 - patches.x0;
	const int dot = card.dot_;
	for (int x = patches_.x0; x < patches_.x1; x++) {
		const int c = columns_[x];
		const int i = (c - patches.x0) * 6 / span;
		const int patchX0 = patches.x0 + i * span / 6;
		const int patchX1 = patches.x0 + (i + 1) * span / 6;
		const int lx = (patchX0 + patchX1) / 2 - 5 * dot / 2;
		patch_[x] = uint8_t(i);
		if (c >= lx && c < lx + 5 * dot)
			letterMask_[x] = uint8_t(0x10 >> ((c - lx) / dot));
	}
}

// Returns the smallest index range covering the columns within [lo, hi). That range is exact only
// if the matching columns are adjacent, as they are when columns_ rises or falls steadily.
CardRow::Span CardRow::spanOf(int lo, int hi) const
{
	Span span{ int(columns_.size()), 0 };
	for (int x = 0; x < int(columns_.size()); x++) {
		if (columns_[x] >= lo && columns_[x] < hi) {
			span.x0 = std::min(span.x0, x);
			span.x1 = x + 1;
		}
	}
	return span.x1 ? span : Span{};
}

// Gives out[x] the colour background() has at (columns_[x], y), for x from x0 up to but not
// including x1. out is indexed by x itself, not from x0.
void CardRow::draw(int y, int blur, int x0, int x1, Rgb *out)
{
	const TestCard &card = card_;
	// The horizontal sums change only with the blur, so they are kept between rows. They are
	// refilled for the full spans, not just x0 to x1, since a later call with the same blur may
	// ask for other pixels.
	if (blur != blur_) {
		blur_ = blur;
		for (int i = 0; i < 3; i++)
			for (int x = detail_[i].x0; x < detail_[i].x1; x++)
				detailSum_[x] = boxSum(columns_[x], card.periods_[i], blur);
	}
	const auto inRows = [y](const Box &box) {
		return y >= box.y0 && y < box.y1;
	};
	/* Painted from the last element background() looks for to the first: the first wins. */
	const auto paint = [x0, x1](Span span, auto colourAt) {
		const int from = std::max(span.x0, x0), to = std::min(span.x1, x1);
		for (int x = from; x < to; x++)
			colourAt(x);
	};
	const uint8_t ramp = static_cast<uint8_t>(48 + y * 64 / card.height_);
	for (int x = x0; x < x1; x++)
		out[x] = { ramp, ramp, ramp };
	if (inRows(card.patches_)) {
		const int dot = card.dot_;
		const int ly = (card.patches_.y0 + card.patches_.y1) / 2 - 7 * dot / 2;
		// A row of -1 means that y misses the letters, so the patch is painted plain.
		const int row = y >= ly && y < ly + 7 * dot ? (y - ly) / dot : -1;
		paint(patches_, [&](int x) {
			const int i = patch_[x];
			out[x] = row >= 0 && (kLetters[i][row] & letterMask_[x]) ? kLabel
										 : kPatches[i];
		});
	}
	if (inRows(card.steps_))
		paint(steps_, [&](int x) { out[x] = { step_[x], step_[x], step_[x] }; });
	const int64_t n = 2 * int64_t(blur) + 1;
	for (int i = 2; i >= 0; i--) {
		if (!inRows(card.detail_[i]))
			continue;
		// The vertical factor is the same across the row, so each pixel needs just one
		// multiplication by its stored sum, with the same rounding as detailValue().
		const int64_t rowSum = boxSum(y, card.periods_[i], blur);
		paint(detail_[i], [&](int x) {
			const uint8_t v = static_cast<uint8_t>(
				128 + (127 * (detailSum_[x] * rowSum)) / (n * n));
			out[x] = { v, v, v };
		});
	}
	if (inRows(card.digits_))
		paint(digits_, [&](int x) { out[x] = kBlack; });
	if (inRows(card.strip_))
		paint(strip_, [&](int x) { out[x] = kBlack; });
}

} /* namespace sim */
