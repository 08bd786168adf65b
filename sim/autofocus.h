// The simulated autofocus algorithm: a contrast search that moves the lens frame by frame and
// settles where the focus figure of merit peaks, as a board's AF algorithm searches.
#pragma once

namespace sim {

/*
 * A scan over the lens range, fed the FocusFoM of each frame. A coarse sweep from infinity (the
 * range's minimum) in steps of one dioptre (or a 32nd of a longer range) stops once the figure
 * falls below half its best; then probes either side of the best at halving steps (0.5 down to
 * 1/128 dioptre) keep whichever is better. Owned by the camera's sensor thread.
 */
class AfScan
{
public:
	AfScan(float lensMin, float lensMax) : min_(lensMin), max_(lensMax) {}

	/* Begins a scan; returns the lens position of its first frame. */
	float start();
	bool scanning() const { return scanning_; }
	/*
	 * Takes the figure of merit of the frame just taken at the current position; returns
	 * the lens position of the next frame. When the scan has ended, scanning() is false and
	 * the position returned is the best one found.
	 */
	float next(int fom);

private:
	float probe(float position);

	float min_, max_;
	bool scanning_ = false;
	bool coarse_ = false;
	float position_ = 0;
	float best_ = 0;
	long long bestFom_ = -1;
	float step_ = 0;
	int side_ = 0; /* fine stage: -1 the probe below the best, +1 the one above */
};

} /* namespace sim */
