// libcamera's stream types: formats a stream offers, a stream's configuration, the stream.
#include <algorithm>
#include <ostream>
#include <sstream>

#include <libcamera/stream.h>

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
	/* Common resolutions listed for a stepped range, as libcamera does. */
	static const Size kStandardSizes[] = {
		{ 160, 120 },	{ 320, 240 },	{ 640, 360 },	{ 640, 480 },	{ 800, 600 },
		{ 1024, 768 },	{ 1280, 720 },	{ 1280, 960 },	{ 1600, 1200 }, { 1920, 1080 },
		{ 2048, 1536 }, { 2560, 1440 }, { 3840, 2160 }, { 4096, 2160 },
	};
	std::vector<Size> sizes;
	auto it = formats_.find(pixelformat);
	if (it == formats_.end())
		return sizes;
	for (const SizeRange &range : it->second) {
		if (range.min == range.max) {
			sizes.push_back(range.min);
			continue;
		}
		for (const Size &size : kStandardSizes)
			if (range.contains(size))
				sizes.push_back(size);
		sizes.push_back(range.max);
	}
	std::sort(sizes.begin(), sizes.end());
	sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
	return sizes;
}

SizeRange StreamFormats::range(const PixelFormat &pixelformat) const
{
	auto it = formats_.find(pixelformat);
	if (it == formats_.end() || it->second.empty())
		return {};
	if (it->second.size() == 1)
		return it->second.front();
	SizeRange range(Size(~0U, ~0U), Size(0, 0));
	for (const SizeRange &r : it->second) {
		range.min.width = std::min(range.min.width, r.min.width);
		range.min.height = std::min(range.min.height, r.min.height);
		range.max.width = std::max(range.max.width, r.max.width);
		range.max.height = std::max(range.max.height, r.max.height);
	}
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
	std::stringstream ss;
	ss << size << "-" << pixelFormat;
	if (colorSpace)
		ss << "/" << colorSpace->toString();
	return ss.str();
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
