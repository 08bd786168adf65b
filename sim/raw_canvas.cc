// One raw stream's view of the test card: the card mosaicked once per lens position, exposed
// through a table per exposure, and each frame's own elements drawn tile by tile over what the
// buffer already holds.
#include "raw_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

namespace sim {

namespace {

/* The sensor position each of n pixels samples across `size` sensor pixels, unmirrored. */
std::vector<int> samplePositions(unsigned int n, int size)
{
	std::vector<int> positions(n);
	for (unsigned int i = 0; i < n; i++)
		positions[i] = int((2 * int64_t(i) + 1) * size / (2 * int64_t(n)));
	return positions;
}

std::vector<int> mirrored(std::vector<int> positions, bool flipped)
{
	if (flipped)
		std::reverse(positions.begin(), positions.end());
	return positions;
}

/* The colour a BGGR mosaic keeps at (x, y): blue on even rows and columns, red on odd ones. */
inline uint8_t channelAt(const Rgb &c, int x, int y)
{
	if (!(y & 1) && !(x & 1))
		return c.b;
	if ((y & 1) && (x & 1))
		return c.r;
	return c.g;
}

/* The half-open range of an increasing array's entries that lie in [lo, hi). */
void rangeOf(const std::vector<int> &positions, int lo, int hi, int *from, int *to)
{
	*from = int(std::lower_bound(positions.begin(), positions.end(), lo) - positions.begin());
	*to = int(std::lower_bound(positions.begin(), positions.end(), hi) - positions.begin());
}

} /* namespace */

RawCanvas::RawCanvas(const TestCard &card, const RawFormat &format, const Flips &flips)
	: card_(card), format_(format), flips_(flips),
	  columns_(samplePositions(format.width, card.width())),
	  rows_(samplePositions(format.height, card.height())),
	  cardRow_(card, mirrored(columns_, flips.horizontal)), rowColours_(format.width),
	  mosaic_(size_t(format.width) * format.height), samples_(256), line_(format.width)
{
	/* Room for every buffer a stream can have and a frame's tiles: a frame allocates nothing.
	 */
	held_.reserve(32);
	card.frameTiles(0, &tiles_);
	card.frameTiles(0, &before_);
}

unsigned int RawCanvas::sample(unsigned int v, const ContentControls &controls,
			       unsigned int bitDepth)
{
	const double k = (static_cast<double>(controls.exposureTime) / 10000.0) *
			 static_cast<double>(controls.analogueGain);
	const double top = double((1u << bitDepth) - 1);
	const double exposed = std::floor(v * k * double(1u << (bitDepth - 8)) + 0.5);
	return static_cast<unsigned int>(std::clamp(exposed, 0.0, top));
}

void RawCanvas::shadeMosaic(int y0, int y1, int x0, int x1, int blur)
{
	const int width = int(format_.width), height = int(format_.height);
	for (int y = y0; y < y1; y++) {
		const int sy = rows_[flips_.vertical ? height - 1 - y : y];
		cardRow_.draw(sy, blur, x0, x1, rowColours_.data());
		uint8_t *out = &mosaic_[size_t(y) * width];
		for (int x = x0; x < x1; x++)
			out[x] = channelAt(rowColours_[x], x, y);
	}
}

void RawCanvas::update(const FrameLook &look)
{
	if (look.blur != blur_) {
		if (blur_ < 0) {
			shadeMosaic(0, int(format_.height), 0, int(format_.width), look.blur);
		} else {
			/* Refocused: only the detail changes. */
			for (const Box &box : card_.detailBoxes()) {
				Area area;
				if (areaOf(box, &area))
					shadeMosaic(area.y0, area.y1, area.x0, area.x1, look.blur);
			}
		}
		blur_ = look.blur;
		generation_++;
	}
	const ContentControls &c = look.controls;
	if (!exposed_ || c.exposureTime != exposure_.exposureTime ||
	    c.analogueGain != exposure_.analogueGain) {
		exposed_ = true;
		exposure_ = c;
		for (unsigned int v = 0; v < 256; v++)
			samples_[v] = uint16_t(sample(v, c, format_.bitDepth));
		generation_++;
	}
}

void RawCanvas::columnsOf(int lo, int hi, int *x0, int *x1) const
{
	rangeOf(columns_, lo, hi, x0, x1);
	if (flips_.horizontal)
		std::tie(*x0, *x1) =
			std::make_pair(int(format_.width) - *x1, int(format_.width) - *x0);
}

bool RawCanvas::areaOf(const Box &box, Area *area) const
{
	const int width = int(format_.width), height = int(format_.height);
	int x0, x1, y0, y1;
	columnsOf(box.x0, box.x1, &x0, &x1);
	rangeOf(rows_, box.y0, box.y1, &y0, &y1);
	if (x0 >= x1 || y0 >= y1)
		return false;
	if (flips_.vertical)
		std::tie(y0, y1) = std::make_pair(height - y1, height - y0);
	if (format_.csi2Packed) {
		x0 &= ~3;
		x1 = std::min(width, (x1 + 3) & ~3);
	}
	*area = { x0, y0, x1, y1 };
	return true;
}

void RawCanvas::paint(uint8_t *data, const Area &area, uint32_t sequence, bool elements,
		      size_t index, const TestCard::Tile *tile)
{
	const int width = int(format_.width), height = int(format_.height);
	int tile0 = 0, tile1 = 0;
	if (tile)
		columnsOf(tile->box.x0, tile->box.x1, &tile0, &tile1);
	for (int y = area.y0; y < area.y1; y++) {
		const uint8_t *mosaic = &mosaic_[size_t(y) * width];
		const int sy = rows_[flips_.vertical ? height - 1 - y : y];
		uint8_t *row = data + size_t(y) * format_.stride;
		/*
		 * The card is drawn in flat areas: the samples of a pair of pixels (two channels)
		 * are looked up once per run, and the base alone goes straight into the row.
		 */
		const bool direct = !elements && !format_.csi2Packed;
		uint8_t *to = direct ? row : reinterpret_cast<uint8_t *>(line_.data());
		int x = area.x0;
		uint16_t pair = 0;
		uint32_t pairSamples = samples_[mosaic[x]] | uint32_t(samples_[mosaic[x]]) << 16;
		memcpy(&pair, mosaic + x, 2);
		pair = uint16_t(~pair);
		for (; x + 1 < area.x1; x += 2) {
			uint16_t next;
			memcpy(&next, mosaic + x, 2);
			if (next != pair) {
				pair = next;
				pairSamples = samples_[mosaic[x]] |
					      uint32_t(samples_[mosaic[x + 1]]) << 16;
			}
			memcpy(to + 2 * size_t(x), &pairSamples, 4);
		}
		if (x < area.x1) {
			const uint16_t last = samples_[mosaic[x]];
			memcpy(to + 2 * size_t(x), &last, 2);
		}
		if (direct)
			continue;
		if (elements) {
			/* The tile's own pixels from its runs, the rest of the area by asking. */
			TestCard::Run runs[2];
			int count = 0;
			const bool inRows = tile && sy >= tile->box.y0 && sy < tile->box.y1;
			const bool known = inRows && card_.tileRuns(index, *tile, sy, runs, &count);
			for (int x = area.x0; x < area.x1; x++) {
				if (known && x >= tile0 && x < tile1)
					continue;
				Rgb c;
				if (card_.frameElement(
					    columns_[flips_.horizontal ? width - 1 - x : x], sy,
					    sequence, &c))
					line_[x] = samples_[channelAt(c, x, y)];
			}
			for (int i = 0; i < count; i++) {
				int x0, x1;
				columnsOf(runs[i].x0, runs[i].x1, &x0, &x1);
				for (int x = std::max(x0, area.x0); x < std::min(x1, area.x1); x++)
					line_[x] = samples_[runs[i].grey];
			}
		}
		if (!format_.csi2Packed) {
			memcpy(row + 2 * size_t(area.x0), &line_[area.x0],
			       2 * size_t(area.x1 - area.x0));
			continue;
		}
		/* Whole groups of four: the high bytes, then a byte of their 2-bit remainders. */
		for (int g = area.x0; g < area.x1; g += 4) {
			uint8_t *group = row + size_t(g) / 4 * 5;
			uint8_t low = 0;
			for (int k = 0; k < 4 && g + k < width; k++) {
				const unsigned int s = line_[g + k];
				group[k] = uint8_t(s >> 2);
				low = uint8_t(low | ((s & 3) << (2 * k)));
			}
			group[4] = low;
		}
	}
}

void RawCanvas::draw(const void *buffer, uint8_t *data, uint32_t sequence, const FrameLook &look)
{
	if (!format_.width || !format_.height)
		return;
	update(look);
	const std::vector<TestCard::Tile> &tiles = tiles_;
	card_.frameTiles(sequence, &tiles_);
	auto it = std::find_if(held_.begin(), held_.end(), [buffer](const Held &held) {
		return buffer && held.buffer == buffer;
	});
	if (it == held_.end() || it->generation != generation_) {
		paint(data, { 0, 0, int(format_.width), int(format_.height) }, sequence, false);
		for (size_t i = 0; i < tiles.size(); i++) {
			Area area;
			if (areaOf(tiles[i].box, &area))
				paint(data, area, sequence, true, i, &tiles[i]);
		}
	} else if (it->sequence != sequence) {
		/* Only the tiles whose content changed, where they were and where they are. */
		const std::vector<TestCard::Tile> &before = before_;
		card_.frameTiles(it->sequence, &before_);
		for (size_t i = 0; i < tiles.size(); i++) {
			if (before[i] == tiles[i])
				continue;
			Area area;
			const bool moved = !(before[i].box == tiles[i].box);
			if (moved && areaOf(before[i].box, &area))
				paint(data, area, sequence, true, i, &tiles[i]);
			if (areaOf(tiles[i].box, &area))
				paint(data, area, sequence, true, i, &tiles[i]);
		}
	}
	if (!buffer)
		return;
	if (it != held_.end())
		*it = { buffer, generation_, sequence };
	else
		held_.push_back({ buffer, generation_, sequence });
}

} /* namespace sim */
