// Memory layout of one frame of a supported pixel format: planes, strides and frame size.
#include "frame_layout.h"

#include <string>

#include <libcamera/formats.h>

namespace sim {

namespace {

unsigned int alignUp(unsigned int value, unsigned int alignment)
{
	return (value + alignment - 1) / alignment * alignment;
}

} /* namespace */

bool isRawFormat(const libcamera::PixelFormat &format)
{
	return format == libcamera::formats::SBGGR10;
}

bool isProcessedFormat(const libcamera::PixelFormat &format)
{
	return format == libcamera::formats::YUV420 || format == libcamera::formats::RGB888;
}

bool frameLayout(const libcamera::PixelFormat &format, const libcamera::Size &size,
		 unsigned int rowAlignment, FrameLayout *layout)
{
	using namespace libcamera;
	if (!rowAlignment)
		rowAlignment = 1;
	*layout = FrameLayout();
	if (format == formats::SBGGR10) {
		/* Unpacked: one 10-bit sample in the low bits of each 16-bit word. */
		unsigned int stride = alignUp(size.width * 2, rowAlignment);
		layout->planes.push_back({ 0, stride * size.height, stride });
	} else if (format == formats::RGB888) {
		unsigned int stride = alignUp(size.width * 3, rowAlignment);
		layout->planes.push_back({ 0, stride * size.height, stride });
	} else if (format == formats::YUV420) {
		unsigned int yStride = alignUp(size.width, rowAlignment);
		unsigned int cStride = alignUp(size.width / 2, rowAlignment);
		unsigned int yLength = yStride * size.height;
		unsigned int cLength = cStride * (size.height / 2);
		layout->planes.push_back({ 0, yLength, yStride });
		layout->planes.push_back({ yLength, cLength, cStride });
		layout->planes.push_back({ yLength + cLength, cLength, cStride });
	} else {
		return false;
	}
	layout->stride = layout->planes[0].stride;
	for (const PlaneLayout &plane : layout->planes)
		layout->frameSize += plane.length;
	return true;
}

std::string fourccString(const libcamera::PixelFormat &format)
{
	uint32_t fourcc = format.fourcc();
	std::string text;
	for (int i = 0; i < 4; i++) {
		char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
		text += (c >= 0x20 && c < 0x7f) ? c : '.';
	}
	return text;
}

} /* namespace sim */
