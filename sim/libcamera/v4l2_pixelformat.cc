// libcamera's V4L2PixelFormat, the three members the V4L2 compatibility layer (libcamerify's
// v4l2-compat.so) takes from libcamera.so: V4L2 fourccs of the formats the simulation produces.
#include <cstdint>
#include <vector>

#include <linux/videodev2.h>

#include <libcamera/formats.h>
#include <libcamera/pixel_format.h>

#include "log.h"

namespace libcamera {

/*
 * The class as libcamera 0.3 lays it out (its header is internal, not installed): a value
 * holding one V4L2 fourcc. The simulation is built against 0.3 only.
 */
class V4L2PixelFormat
{
public:
	static const std::vector<V4L2PixelFormat> &fromPixelFormat(const PixelFormat &pixelFormat);
	const char *description() const;
	PixelFormat toPixelFormat(bool warn = true) const;

	uint32_t fourcc_;
};

namespace {

struct FormatPair {
	PixelFormat format;
	uint32_t v4l2;
	const char *description;
	std::vector<V4L2PixelFormat> list;
};

/* DRM formats name bytes from the most significant end, V4L2 from the first byte. */
std::vector<FormatPair> &formatPairs()
{
	static std::vector<FormatPair> pairs = [] {
		std::vector<FormatPair> list = {
			{ formats::YUV420, V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", {} },
			{ formats::NV12, V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", {} },
			{ formats::NV21, V4L2_PIX_FMT_NV21, "Y/VU 4:2:0", {} },
			{ formats::YUYV, V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {} },
			{ formats::RGB888, V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8", {} },
			{ formats::BGR888, V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8", {} },
			{ formats::XRGB8888, V4L2_PIX_FMT_XBGR32, "32-bit BGRX 8-8-8-8", {} },
			{ formats::SBGGR10, V4L2_PIX_FMT_SBGGR10, "10-bit Bayer BGBG/GRGR", {} },
			{ formats::MJPEG, V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {} },
		};
		for (FormatPair &pair : list)
			pair.list = { V4L2PixelFormat{ pair.v4l2 } };
		return list;
	}();
	return pairs;
}

} /* namespace */

const std::vector<V4L2PixelFormat> &V4L2PixelFormat::fromPixelFormat(const PixelFormat &pixelFormat)
{
	static const std::vector<V4L2PixelFormat> none;
	for (const FormatPair &pair : formatPairs())
		if (pair.format == pixelFormat)
			return pair.list;
	return none;
}

const char *V4L2PixelFormat::description() const
{
	for (const FormatPair &pair : formatPairs())
		if (pair.v4l2 == fourcc_)
			return pair.description;
	return "Unsupported format";
}

PixelFormat V4L2PixelFormat::toPixelFormat(bool warn) const
{
	for (const FormatPair &pair : formatPairs())
		if (pair.v4l2 == fourcc_)
			return pair.format;
	if (warn)
		sim::logLine("WARN", "V4L2",
			     "Unsupported V4L2 pixel format " + std::to_string(fourcc_));
	return PixelFormat();
}

} /* namespace libcamera */
