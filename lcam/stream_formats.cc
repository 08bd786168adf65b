// The pixel formats the engine asks for and those it can convert while copying.
#include "lcam/stream_formats.h"

#include <libcamera/formats.h>

namespace lcam {

namespace formats = libcamera::formats;

libcamera::PixelFormat requestedFormat(StreamType type)
{
	switch (type) {
	case StreamType::Raw:
		return formats::SBGGR10;
	case StreamType::Jpeg:
		return formats::YUV420;
	case StreamType::Rgb:
		break;
	}
	return formats::RGB888;
}

bool deliverable(StreamType type, const libcamera::PixelFormat &format)
{
	switch (type) {
	case StreamType::Raw:
		return true;
	case StreamType::Jpeg:
		return format == formats::YUV420 || format == formats::NV12 ||
		       format == formats::NV21;
	case StreamType::Rgb:
		break;
	}
	// XRGB8888 keeps RGB888's byte order (B, G, R) with a fourth byte that is dropped.
	return format == formats::RGB888 || format == formats::XRGB8888;
}

ChromaLayout chromaLayout(const libcamera::PixelFormat &format)
{
	if (format == formats::NV12)
		return ChromaLayout::CbCr;
	if (format == formats::NV21)
		return ChromaLayout::CrCb;
	return ChromaLayout::Planar;
}

uint32_t rgbBytesPerPixel(const libcamera::PixelFormat &format)
{
	return format == formats::XRGB8888 ? 4 : 3;
}

} // namespace lcam
