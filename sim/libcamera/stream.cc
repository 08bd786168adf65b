// libcamera's stream types: formats a stream offers, a stream's configuration, the stream.
#include <algorithm>
#include <climits>
#include <ostream>
#include <sstream>

#include <libcamera/stream.h>

#include "log.h"

namespace libcamera {

StreamFormats::StreamFormats() {}

StreamFormats::StreamFormats(const std::map<PixelFormat, std::vector<SizeRange>> &formats)
	: formats_(formats)
{
}

std::vector<PixelFormat> StreamFormats::pixelformats() const
{
	std::vector<PixelFormat> formats;
	for (const auto &[format, ranges] : formats_)
		formats.push_back(format);
	return formats;
}

std::vector<Size> StreamFormats::sizes(const PixelFormat &pixelformat) const
{
	/* The common resolutions libcamera lists from a range, in its order. */
	static const Size kRangeSizes[] = {
		{ 160, 120 },	{ 240, 160 },	{ 320, 240 },	{ 400, 240 },	{ 480, 320 },
		{ 640, 360 },	{ 640, 480 },	{ 720, 480 },	{ 720, 576 },	{ 768, 480 },
		{ 800, 600 },	{ 854, 480 },	{ 960, 540 },	{ 960, 640 },	{ 1024, 576 },
		{ 1024, 600 },	{ 1024, 768 },	{ 1152, 864 },	{ 1280, 1024 }, { 1280, 1080 },
		{ 1280, 720 },	{ 1280, 800 },	{ 1360, 768 },	{ 1366, 768 },	{ 1400, 1050 },
		{ 1440, 900 },	{ 1536, 864 },	{ 1600, 1200 }, { 1600, 900 },	{ 1680, 1050 },
		{ 1920, 1080 }, { 1920, 1200 }, { 2048, 1080 }, { 2048, 1152 }, { 2048, 1536 },
		{ 2160, 1080 }, { 2560, 1080 }, { 2560, 1440 }, { 2560, 1600 }, { 2560, 2048 },
		{ 2960, 1440 }, { 3200, 1800 }, { 3200, 2048 }, { 3200, 2400 }, { 3440, 1440 },
		{ 3840, 1080 }, { 3840, 1600 }, { 3840, 2160 }, { 3840, 2400 }, { 4096, 2160 },
		{ 5120, 2160 }, { 5120, 2880 }, { 7680, 4320 },
	};
	auto it = formats_.find(pixelformat);
	if (it == formats_.end())
		return {};

	/* Discrete sizes as they are; a range as the common sizes it holds (steps count). */
	const std::vector<SizeRange> &ranges = it->second;
	std::vector<Size> sizes;
	bool discrete = true;
	for (const SizeRange &range : ranges) {
		if (range.min != range.max) {
			discrete = false;
			break;
		}
		sizes.push_back(range.min);
	}
	if (!discrete) {
		if (ranges.size() != 1) {
			sim::logLine("ERROR", "Stream", "Range format is ambiguous");
			return {};
		}
		sizes.clear();
		for (const Size &size : kRangeSizes)
			if (ranges.front().contains(size))
				sizes.push_back(size);
	}
	std::sort(sizes.begin(), sizes.end());
	return sizes;
}

SizeRange StreamFormats::range(const PixelFormat &pixelformat) const
{
	auto it = formats_.find(pixelformat);
	if (it == formats_.end())
		return {};
	const std::vector<SizeRange> &ranges = it->second;
	if (ranges.size() == 1)
		return ranges.front();
	/*
	 * A range built from discrete sizes spans the smallest to the largest in Size's order,
	 * with steps of 0: libcamera's mark that it was generated and that not every size in it
	 * is supported.
	 */
	SizeRange range(Size(UINT_MAX, UINT_MAX), Size(0, 0));
	for (const SizeRange &limit : ranges) {
		if (limit.min < range.min)
			range.min = limit.min;
		if (limit.max > range.max)
			range.max = limit.max;
	}
	range.hStep = 0;
	range.vStep = 0;
	return range;
}

StreamConfiguration::StreamConfiguration()
	: pixelFormat(0), stride(0), frameSize(0), bufferCount(0), stream_(nullptr)
{
}

StreamConfiguration::StreamConfiguration(const StreamFormats &formats)
	: pixelFormat(0), stride(0), frameSize(0), bufferCount(0), stream_(nullptr),
	  formats_(formats)
{
}

std::string StreamConfiguration::toString() const
{
	/* libcamera writes the size and format only, whatever the colour space. */
	return size.toString() + "-" + pixelFormat.toString();
}

std::ostream &operator<<(std::ostream &out, StreamRole role)
{
	static const char *const kNames[] = { "Raw", "StillCapture", "VideoRecording",
					      "Viewfinder" };
	unsigned int index = static_cast<unsigned int>(role);
	out << (index < 4 ? kNames[index] : "Unknown");
	return out;
}

Stream::Stream() {}

} /* namespace libcamera */
