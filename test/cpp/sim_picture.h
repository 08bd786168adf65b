// The pictures the simulated camera draws, by the simulation's own drawing code run afresh for
// each frame (the camera keeps what does not change from frame to frame; this keeps nothing):
// what the C++ tests compare captured frames with. sim/pattern.js, written apart from it, checks
// that code byte for byte in the JavaScript suites.
#pragma once

#include <stdint.h>
#include <vector>

#include <libcamera/geometry.h>

#include "sim/card.h"
#include "sim/raw_canvas.h"
#include "sim/scaler_crop.h"
#include "sim/stream_canvas.h"

namespace simtest {

/* The default camera's picture controls: neutral tones, its default sharpening. */
inline sim::ContentControls defaultLook()
{
	sim::ContentControls controls;
	controls.sharpness = 1.0f;
	return controls;
}

/*
 * Frame `sequence` of a width x height RGB888 stream (B, G, R per pixel, packed rows) of the
 * default camera (2304x1296 sensor, lens in focus), cropped for the configuration's largest
 * processed stream (this one when none is given).
 */
inline std::vector<uint8_t> rgb888Picture(unsigned int width, unsigned int height,
					  uint32_t sequence,
					  const sim::ContentControls &controls = defaultLook(),
					  const sim::Flips &flips = {},
					  libcamera::Size largest = libcamera::Size())
{
	const sim::TestCard card(2304, 1296);
	if (largest.isNull())
		largest = libcamera::Size(width, height);
	const libcamera::Rectangle crop =
		sim::defaultScalerCrop(libcamera::Size(2304, 1296), { largest });
	sim::FrameLook look;
	look.controls = controls;
	look.crop = { crop.x, crop.y, crop.x + int(crop.width), crop.y + int(crop.height) };
	sim::FrameFormat format;
	format.order = { 3, 2, 1, 0, -1 };
	format.stride = width * 3;
	format.bytes = size_t(width) * height * 3;
	std::vector<uint8_t> out(format.bytes);
	sim::StreamCanvas canvas(card);
	canvas.draw(out.data(), format, width, height, sequence, look, flips);
	return out;
}

/*
 * Frame `sequence` of a raw stream of a camera with a sensor of the given size, the detail
 * blurred by `blur`, exposed as controls say (only exposure time and gain count), drawn whole.
 */
inline std::vector<uint8_t> rawPicture(const sim::RawFormat &format, libcamera::Size sensor,
				       uint32_t sequence,
				       const sim::ContentControls &controls = defaultLook(),
				       const sim::Flips &flips = {}, int blur = 0)
{
	const sim::TestCard card(int(sensor.width), int(sensor.height));
	sim::FrameLook look;
	look.controls = controls;
	look.blur = blur;
	std::vector<uint8_t> out(size_t(format.stride) * format.height);
	sim::RawCanvas canvas(card, format, flips);
	canvas.draw(nullptr, out.data(), sequence, look);
	return out;
}

} /* namespace simtest */
