// Pixel formats of the simulated camera and the memory layout of one frame of each: planes,
// strides and frame size.
#include "frame_layout.h"

#include <cctype>
#include <string>

#include <libcamera/formats.h>

namespace sim {

namespace {

using namespace libcamera::formats;

/* DRM byte orders, little-endian: RGB888 is [23:0] R:G:B, so its bytes are B, G, R. */
const FormatInfo kFormats[] = {
	{ SBGGR10, FormatFamily::RawBayer, 2, {}, false, 10 },
	{ SBGGR16, FormatFamily::RawBayer, 2, {}, false, 16 },
	{ SBGGR10_CSI2P, FormatFamily::RawBayerCsi2Packed, 0, {}, false, 10 },
	{ YUV420, FormatFamily::YuvPlanar420, 1, {}, false },
	{ NV12, FormatFamily::YuvSemiPlanar420, 1, {}, false },
	{ NV21, FormatFamily::YuvSemiPlanar420, 1, {}, true },
	{ YUYV, FormatFamily::YuvPacked422, 2, {}, false },
	{ RGB888, FormatFamily::Rgb, 3, { 3, 2, 1, 0, -1 }, false },
	{ BGR888, FormatFamily::Rgb, 3, { 3, 0, 1, 2, -1 }, false },
	{ XRGB8888, FormatFamily::Rgb, 4, { 4, 2, 1, 0, 3 }, false },
	/* Sized like uvcvideo's MJPEG buffers: room for a 4:2:2 frame. */
	{ MJPEG, FormatFamily::Compressed, 2, {}, false },
};

bool isRawFamily(FormatFamily family)
{
	return family == FormatFamily::RawBayer || family == FormatFamily::RawBayerCsi2Packed;
}

unsigned int alignUp(unsigned int value, unsigned int alignment)
{
	return (value + alignment - 1) / alignment * alignment;
}

} /* namespace */

const FormatInfo *formatInfo(const libcamera::PixelFormat &format)
{
	for (const FormatInfo &info : kFormats)
		if (info.format == format)
			return &info;
	return nullptr;
}

bool isRawFormat(const libcamera::PixelFormat &format)
{
	const FormatInfo *info = formatInfo(format);
	return info && isRawFamily(info->family);
}

bool isSensorFormat(const libcamera::PixelFormat &format)
{
	if (isRawFormat(format))
		return true;
	const std::string name = format.toString();
	bool bayer = name.size() >= 6 && name[0] == 'S' && name.find_first_not_of("RGB", 1) == 5 &&
		     std::isdigit(name[5]);
	bool mono = name == "R8" || name == "R10" || name == "R12" || name == "R16" ||
		    name.rfind("R10_", 0) == 0 || name.rfind("R12_", 0) == 0 ||
		    name.rfind("MONO_", 0) == 0;
	return bayer || mono;
}

bool isProcessedFormat(const libcamera::PixelFormat &format)
{
	const FormatInfo *info = formatInfo(format);
	return info && !isRawFamily(info->family);
}

bool isYuvFormat(const libcamera::PixelFormat &format)
{
	const FormatInfo *info = formatInfo(format);
	return info && !isRawFamily(info->family) && info->family != FormatFamily::Rgb;
}

const std::vector<libcamera::PixelFormat> &processedFormats()
{
	static const std::vector<libcamera::PixelFormat> formats = [] {
		std::vector<libcamera::PixelFormat> list;
		/* An ISP writes uncompressed frames; MJPEG comes from USB cameras only. */
		for (const FormatInfo &info : kFormats)
			if (!isRawFamily(info.family) && info.family != FormatFamily::Compressed)
				list.push_back(info.format);
		return list;
	}();
	return formats;
}

bool frameLayout(const libcamera::PixelFormat &format, const libcamera::Size &size,
		 unsigned int rowAlignment, FrameLayout *layout)
{
	*layout = FrameLayout();
	const FormatInfo *info = formatInfo(format);
	if (!info)
		return false;
	if (!rowAlignment)
		rowAlignment = 1;

	/*
	 * The first plane's rows are aligned; chroma rows follow from them, as V4L2 drivers and
	 * libcamera's PixelFormatInfo derive them: half the luma stride for YUV420 (whose luma
	 * stride is kept even for that), the luma stride for the interleaved pairs of NV12.
	 */
	unsigned int rowBytes = info->family == FormatFamily::RawBayerCsi2Packed
					? (size.width + 3) / 4 * 5
					: size.width * info->bytesPerPixel;
	/* V4L2 gives a compressed format no row stride: bytesused tells the image's length. */
	unsigned int stride =
		info->family == FormatFamily::Compressed ? 0 : alignUp(rowBytes, rowAlignment);
	if (info->family == FormatFamily::YuvPlanar420)
		stride = alignUp(stride, 2);
	unsigned int length = info->family == FormatFamily::Compressed ? rowBytes * size.height
								       : stride * size.height;
	layout->planes.push_back({ 0, length, stride });
	if (info->family == FormatFamily::YuvPlanar420) {
		unsigned int cStride = stride / 2;
		unsigned int cLength = cStride * (size.height / 2);
		layout->planes.push_back({ length, cLength, cStride });
		layout->planes.push_back({ length + cLength, cLength, cStride });
	} else if (info->family == FormatFamily::YuvSemiPlanar420) {
		layout->planes.push_back({ length, stride * (size.height / 2), stride });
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
