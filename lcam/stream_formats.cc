// The pixel formats the engine asks for and those it can convert while copying.
#include "lcam/stream_formats.h"

#include <algorithm>

#include <libcamera/formats.h>

namespace lcam {

namespace formats = libcamera::formats;

libcamera::PixelFormat requestedFormat(StreamType type)
{
	switch (type) {
	case StreamType::Raw:
		return formats::SBGGR10;
	case StreamType::Jpeg:
	case StreamType::H264:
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
		       format == formats::NV21 || format == formats::YUYV || isMjpeg(format);
	case StreamType::H264:
		// The camera's own JPEG would have to be decoded first.
		return format == formats::YUV420 || format == formats::NV12 ||
		       format == formats::NV21 || format == formats::YUYV;
	case StreamType::Rgb:
		break;
	}
	// XRGB8888 keeps RGB888's byte order (B, G, R) with a fourth byte that is dropped.
	return format == formats::RGB888 || format == formats::XRGB8888 || format == formats::YUYV;
}

libcamera::PixelFormat chosenFormat(StreamType type,
				    const std::vector<libcamera::PixelFormat> &offered)
{
	const libcamera::PixelFormat own = requestedFormat(type);
	if (type == StreamType::Raw || offered.empty())
		return own;

	// Best first: the engine's own format, then what reaches the output without any
	// conversion (a camera's own JPEG), then what the copy of a frame converts cheaply
	// (interleaved chroma, a padding byte per pixel), and YUYV, whose chroma is halved in one
	// direction only, last: a USB camera's raw format, which an ISP offers beside better ones.
	static const std::vector<libcamera::PixelFormat> jpegOrder = {
		formats::YUV420, formats::MJPEG, formats::NV12, formats::NV21, formats::YUYV,
	};
	static const std::vector<libcamera::PixelFormat> h264Order = {
		formats::YUV420,
		formats::NV12,
		formats::NV21,
		formats::YUYV,
	};
	static const std::vector<libcamera::PixelFormat> rgbOrder = {
		formats::RGB888,
		formats::XRGB8888,
		formats::YUYV,
	};
	const std::vector<libcamera::PixelFormat> &order = type == StreamType::Jpeg   ? jpegOrder
							   : type == StreamType::H264 ? h264Order
										      : rgbOrder;
	for (const libcamera::PixelFormat &format : order) {
		if (std::find(offered.begin(), offered.end(), format) != offered.end())
			return format;
	}
	return own;
}

bool isMjpeg(const libcamera::PixelFormat &format)
{
	return format == formats::MJPEG;
}

ChromaLayout chromaLayout(const libcamera::PixelFormat &format)
{
	if (format == formats::YUYV)
		return ChromaLayout::Packed422;
	if (format == formats::NV12)
		return ChromaLayout::CbCr;
	if (format == formats::NV21)
		return ChromaLayout::CrCb;
	return ChromaLayout::Planar;
}

uint32_t rgbBytesPerPixel(const libcamera::PixelFormat &format)
{
	if (format == formats::YUYV)
		return 2;
	return format == formats::XRGB8888 ? 4 : 3;
}

} // namespace lcam
