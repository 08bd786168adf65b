// The ISP's crop of the sensor (ScalerCrop), by the Raspberry Pi pipeline's rules: in
// sensor-array coordinates, within ScalerCropMaximum (the whole sensor here, whose mode the ISP
// takes unscaled).
#pragma once

#include <vector>

#include <libcamera/geometry.h>

namespace sim {

/* The smallest crop the ISP takes, before it is grown to the asked-for aspect ratio. */
constexpr unsigned int kMinCropSide = 32;

/*
 * The crop a configuration starts with: the sensor bounded to the aspect ratio of its largest
 * processed stream, centred (the whole sensor when there is none).
 */
libcamera::Rectangle defaultScalerCrop(const libcamera::Size &sensor,
				       const std::vector<libcamera::Size> &processedSizes);

/*
 * The crop a ScalerCrop control value gets: an empty rectangle becomes 1x1, one smaller than the
 * minimum is grown to it (at its own aspect ratio) about its centre, and the result is moved and
 * bounded to lie on the sensor.
 */
libcamera::Rectangle appliedScalerCrop(const libcamera::Rectangle &asked,
				       const libcamera::Size &sensor);

} /* namespace sim */
