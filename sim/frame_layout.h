// Memory layout of one frame of a supported pixel format: planes, strides and frame size.
#pragma once

#include <vector>

#include <libcamera/geometry.h>
#include <libcamera/pixel_format.h>

namespace sim {

struct PlaneLayout {
	unsigned int offset = 0;
	unsigned int length = 0;
	unsigned int stride = 0;
};

struct FrameLayout {
	std::vector<PlaneLayout> planes;
	unsigned int stride = 0; /* of the first plane, as StreamConfiguration reports it */
	unsigned int frameSize = 0;
};

/* Formats the simulated camera produces. */
bool isRawFormat(const libcamera::PixelFormat &format);
bool isProcessedFormat(const libcamera::PixelFormat &format);

/*
 * Layout of a frame of the given format and size, every row of every plane padded to a
 * multiple of rowAlignment bytes. False for a format the simulation does not produce.
 */
bool frameLayout(const libcamera::PixelFormat &format, const libcamera::Size &size,
		 unsigned int rowAlignment, FrameLayout *layout);

/* The format as its four-character code, e.g. "YU12". */
std::string fourccString(const libcamera::PixelFormat &format);

} /* namespace sim */
