// The simulated autofocus algorithm: a coarse sweep, then a search at halving steps around the
// best position, each step taking one frame's figure of merit.
#include "autofocus.h"

#include <algorithm>

namespace sim {

namespace {

/* A dioptre, or a 32nd of a longer range, so that a sweep takes at most 33 frames. */
constexpr float kCoarseStep = 1.0f;
constexpr int kMostCoarseSteps = 32;
constexpr float kFirstFineStep = 0.5f;
constexpr float kLastFineStep = 1.0f / 128;

} /* namespace */

float AfScan::probe(float position)
{
	position_ = std::clamp(position, min_, max_);
	return position_;
}

float AfScan::start()
{
	scanning_ = true;
	coarse_ = true;
	bestFom_ = -1;
	return probe(min_);
}

float AfScan::next(int fom)
{
	if (!scanning_)
		return position_;
	const bool better = fom > bestFom_;
	if (better) {
		bestFom_ = fom;
		best_ = position_;
	}
	if (coarse_) {
		/* Past the peak once the figure has fallen to half the best. */
		const bool fallen = !better && fom * 2LL < bestFom_;
		const float step = std::max(kCoarseStep, (max_ - min_) / kMostCoarseSteps);
		if (!fallen && position_ < max_)
			return probe(position_ + step);
		coarse_ = false;
		step_ = kFirstFineStep;
		side_ = -1;
		return probe(best_ - step_);
	}
	/* Each step probes below the best, then above it, then halves. */
	if (side_ < 0) {
		side_ = 1;
		return probe(best_ + step_);
	}
	step_ /= 2;
	if (step_ < kLastFineStep) {
		scanning_ = false;
		return probe(best_);
	}
	side_ = -1;
	return probe(best_ - step_);
}

} /* namespace sim */
