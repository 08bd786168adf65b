// One raw stream's view of the test card: the whole sensor as the stream's mode samples it,
// mosaicked in BGGR order, exposed as the sensor exposes it (exposure time and analogue gain;
// the ISP's colour gains and picture controls come later, in the processed streams), written in
// the stream's sample format. What each of its buffers holds is remembered, so a frame redraws
// only the tiles of the card's own elements that differ from what that buffer showed last.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vector>

#include "card.h"
#include "pattern.h"
#include "stream_canvas.h"

namespace sim {

/* How a raw stream stores its samples. */
struct RawFormat {
	unsigned int width = 0, height = 0;
	unsigned int stride = 0;
	unsigned int bitDepth = 10;
	/* CSI-2 packed 10-bit: 4 samples in 5 bytes (4 high bytes, then their 2-bit remainders) */
	bool csi2Packed = false;
};

/* Owned by one thread at a time: the camera's sensor thread, or an allocating one. */
class RawCanvas
{
public:
	RawCanvas(const TestCard &card, const RawFormat &format, const Flips &flips);

	/*
	 * Draws frame `sequence` into data, the memory of `buffer`: only what differs from the
	 * frame it last drew there, all of it for a buffer it has not drawn into or when the
	 * exposure or the lens changed since. Null buffer: no memory of it, drawn whole.
	 */
	void draw(const void *buffer, uint8_t *data, uint32_t sequence, const FrameLook &look);

	/* The sample of a card value v (0..255) exposed by `controls`, at bitDepth bits. */
	static unsigned int sample(unsigned int v, const ContentControls &controls,
				   unsigned int bitDepth);

private:
	/* A half-open rectangle of the frame's pixels. */
	struct Area {
		int x0, y0, x1, y1;
	};
	/* What a buffer shows: frame `sequence` of base generation `generation`. */
	struct Held {
		const void *buffer;
		uint64_t generation;
		uint32_t sequence;
	};

	void update(const FrameLook &look);
	void shadeMosaic(int y0, int y1, int x0, int x1, int blur);
	/* The frame's columns [x0, x1) that show sensor columns [lo, hi). */
	void columnsOf(int lo, int hi, int *x0, int *x1) const;
	/* The frame's pixels that show the sensor box, widened to whole CSI-2 groups. */
	bool areaOf(const Box &box, Area *area) const;
	/*
	 * Writes frame `sequence` over `area` of data: the base, and with `elements` the frame's
	 * elements on top, those inside tile `index` (when given) drawn from the tile's own runs.
	 */
	void paint(uint8_t *data, const Area &area, uint32_t sequence, bool elements,
		   size_t index = 0, const TestCard::Tile *tile = nullptr);

	const TestCard &card_;
	const RawFormat format_;
	const Flips flips_;
	/* The sensor column (row) each pixel shows, left to right (top to bottom) unmirrored. */
	std::vector<int> columns_, rows_;
	CardRow cardRow_;
	std::vector<Rgb> rowColours_;

	int blur_ = -1;
	bool exposed_ = false;
	ContentControls exposure_;
	std::vector<uint8_t> mosaic_;	/* each pixel's own colour channel of the card */
	std::vector<uint16_t> samples_; /* a card value's sample at the exposure in force */
	uint64_t generation_ = 0;	/* bumped when the lens or the exposure changes */
	std::vector<Held> held_;
	std::vector<TestCard::Tile> tiles_, before_; /* the frame's, and its buffer's last */
	std::vector<uint16_t> line_;
};

} /* namespace sim */
