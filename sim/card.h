// The scene the simulated sensor looks at, in sensor-array coordinates: a test card with a
// frame counter (digits and a machine-readable strip), a moving square, grey steps, labelled
// colour patches and fine detail that blurs as the lens leaves the scene's focus.
// sim/pattern.js draws the same card.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace sim {

struct Rgb {
	uint8_t r, g, b;
};

/* Half-open box [x0, x1) x [y0, y1) in sensor pixels. */
struct Box {
	int x0, y0, x1, y1;
	bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
	bool operator==(const Box &o) const
	{
		return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1;
	}
};

/*
 * The card laid out on a sensor of width x height pixels. Everything but the counter, the strip
 * and the square is the same in every frame; the detail patches depend on the blur only.
 */
class TestCard
{
public:
	TestCard(int width, int height);

	int width() const { return width_; }
	int height() const { return height_; }

	/* The card without the frame's own elements, its detail blurred by a box of radius blur. */
	Rgb background(int x, int y, int blur) const;

	/* The counter, strip and square of frame `sequence`: true with their colour where they lie.
	 */
	bool frameElement(int x, int y, uint32_t sequence, Rgb *colour) const;

	/* Where frame `sequence`'s own elements lie (each inside one of the boxes). */
	std::vector<Box> frameBoxes(uint32_t sequence) const;

	/*
	 * Frame `sequence`'s own elements cut into tiles, always the same ones in the same order
	 * (the strip's cells, the digits, the square): a tile's pixels are a function of its box
	 * and key alone, so two frames differ only inside the tiles whose box or key differ.
	 */
	struct Tile {
		Box box;
		uint32_t key;
		bool operator==(const Tile &o) const { return key == o.key && box == o.box; }
	};
	std::vector<Tile> frameTiles(uint32_t sequence) const;
	/* The same into tiles, which keeps its memory (a frame's drawing allocates nothing). */
	void frameTiles(uint32_t sequence, std::vector<Tile> *tiles) const;

	/*
	 * What frameElement() gives along row y inside the box of tile `index` of frameTiles(),
	 * from the tile alone, as at most two runs of one grey (the rest of the row shows the
	 * background): false where the tile cannot tell, because the strip, the digits and the
	 * square's track share rows (a sensor under 16 rows), and frameElement() must be asked.
	 */
	struct Run {
		int x0, x1;
		uint8_t grey;
	};
	bool tileRuns(size_t index, const Tile &tile, int y, Run runs[2], int *count) const;

	/* The boxes whose content depends on the blur. */
	const std::vector<Box> &detailBoxes() const { return detail_; }

	/*
	 * The figure of merit an ISP's focus statistics give the card: the energy of the detail's
	 * gradients (squared differences across its patches), highest when sharp.
	 */
	int32_t focusFoM(int blur) const;

	/*
	 * The blur radius in sensor pixels of a lens at lensPosition (dioptres) for a scene in
	 * focus at focus dioptres: a sensor width / 64 pixels per dioptre.
	 */
	static int blurRadius(float lensPosition, double focus, int sensorWidth);

private:
	friend class CardRow;

	int detailValue(int patch, int x, int y, int blur) const;
	/* The left edge of the moving square in frame `sequence`. */
	int squareX(uint32_t sequence) const;

	int width_, height_;
	Box strip_;
	Box digits_;
	int digitWidth_;
	/* Where a digit's segments lie in its cell, in cell pixels. */
	struct Segments {
		Segments(int w = 1, int h = 1);
		bool lit(int digit, int u, int v) const;
		/* The runs [u0, u1) of row v that lit() lights, at most two; how many. */
		int runs(int digit, int v, int u0[2], int u1[2]) const;
		int left, right, top, bottom, mid, thickness;
	};
	Segments segments_;
	Box track_;
	int square_;
	int squareStep_;
	bool elementsApart_; /* no two of the strip, digits and track share a row */
	Box steps_;
	Box patches_;
	int dot_; /* the letters' font pixel */
	std::vector<Box> detail_;
	int periods_[3];
};

/*
 * The card's background sampled at fixed sensor columns, a row at a time, by spans: what
 * TestCard::background() gives at each column, pixel for pixel, at a fraction of the cost of
 * asking it pixel by pixel. The columns run one way (left to right, or right to left for a
 * mirrored picture).
 */
class CardRow
{
public:
	CardRow(const TestCard &card, std::vector<int> columns);

	/* Columns [x0, x1) of sensor row y, the detail blurred by blur, into out[x0..x1). */
	void draw(int y, int blur, int x0, int x1, Rgb *out);

private:
	/* The half-open range of output columns whose sensor columns lie in [lo, hi). */
	struct Span {
		int x0 = 0, x1 = 0;
	};
	Span spanOf(int lo, int hi) const;

	const TestCard &card_;
	std::vector<int> columns_;
	Span strip_, digits_, detail_[3], steps_, patches_;
	std::vector<uint8_t> step_;	  /* each column's grey step, inside steps_ */
	std::vector<uint8_t> patch_;	  /* each column's colour patch, inside patches_ */
	std::vector<uint8_t> letterMask_; /* the letter's font column bit there, or 0 */
	int blur_ = -1;
	std::vector<int64_t> detailSum_; /* each column's box sum of its detail, at blur_ */
};

} /* namespace sim */
