// The scene the simulated sensor looks at, in sensor-array coordinates: a test card with a
// frame counter (digits and a machine-readable strip), a moving square, grey steps, labelled
// colour patches and fine detail that blurs as the lens leaves the scene's focus.
// sim/pattern.js draws the same card.
#pragma once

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
	int detailValue(int patch, int x, int y, int blur) const;
	/* The left edge of the moving square in frame `sequence`. */
	int squareX(uint32_t sequence) const;

	int width_, height_;
	Box strip_;
	Box digits_;
	int digitWidth_;
	Box track_;
	int square_;
	int squareStep_;
	Box steps_;
	Box patches_;
	int dot_; /* the letters' font pixel */
	std::vector<Box> detail_;
	int periods_[3];
};

} /* namespace sim */
