// Generating, validating and applying the camera's configuration, and the layout of each stream.
#include "lcam/configured_streams.h"

#include <cstring>
#include <iostream>

#include <libcamera/pixel_format.h>

#include "lcam/frame_copy.h"
#include "lcam/stream_formats.h"

namespace lcam {

namespace {

constexpr unsigned int kBuffersPerStream = 6;

// What a stream's frames are once delivered: JPEG and H.264 frames are compressed (no rows),
// RGB frames packed 3-byte pixels whatever the camera's own format and row padding.
StreamInfo describeStream(const StreamConfig &asked, const libcamera::StreamConfiguration &entry)
{
	StreamInfo info;
	info.type = asked.type;
	info.index = asked.type == StreamType::Raw ? 0 : asked.index;
	info.width = entry.size.width;
	info.height = entry.size.height;
	switch (asked.type) {
	case StreamType::Jpeg:
		info.format = "jpeg";
		break;
	case StreamType::H264:
		info.format = "h264";
		break;
	case StreamType::Rgb:
		info.format = "bgr24";
		info.stride = entry.size.width * 3;
		break;
	case StreamType::Raw:
		break;
	}
	info.pixelFormat = entry.pixelFormat.toString();
	info.cameraStride = entry.stride;
	if (entry.colorSpace)
		info.colorSpace = entry.colorSpace->toString();
	return info;
}

} // namespace

bool ConfiguredStreams::configure(libcamera::Camera &camera,
				  const std::optional<StreamConfig> &rawStream,
				  const std::vector<StreamConfig> &streams)
{
	problem_.clear();
	// The raw sensor stream comes first, when the camera can give one beside the others;
	// position i of the plan is entry i of the generated configuration.
	std::vector<libcamera::StreamRole> roles{ libcamera::StreamRole::Raw };
	std::vector<StreamConfig> plan{ rawStream.value_or(kDefaultRawStream) };
	plan.front().type = StreamType::Raw;
	// Where each plan entry comes from in `streams` (the raw one from none).
	std::vector<uint32_t> planIndex{ 0 };

	for (uint32_t index = 0; index < streams.size(); ++index) {
		if (streams[index].type == StreamType::Raw)
			continue;
		roles.push_back(libcamera::StreamRole::StillCapture);
		plan.push_back(streams[index]);
		planIndex.push_back(index);
	}

	// generateConfiguration takes a span of roles in libcamera 0.3 and 0.5 alike (older
	// versions took a StreamRoles vector).
	config = camera.generateConfiguration(roles);

	// A camera that answers with fewer entries than roles cannot give them all at once. A
	// USB camera (libcamera's uvcvideo pipeline) has one stream and no raw one: the raw
	// stream only picks the sensor mode, so the outputs are configured without it.
	if (config && !config->empty() && config->size() < plan.size() && plan.size() > 1) {
		if (rawStream)
			std::cerr << "The camera gives no raw stream beside the others: rawStream "
				     "is left out"
				  << std::endl;
		roles.erase(roles.begin());
		plan.erase(plan.begin());
		planIndex.erase(planIndex.begin());
		config = camera.generateConfiguration(roles);
		if (config && !config->empty() && config->size() < plan.size()) {
			problem_ = "The camera gives " + std::to_string(config->size()) +
				   " stream" + (config->size() == 1 ? "" : "s") +
				   " at a time: " + std::to_string(plan.size()) + " were asked";
			return false;
		}
	}
	// A configuration with fewer entries than roles cannot be matched to the plan.
	if (!config || config->empty() || config->size() != plan.size()) {
		problem_ = "Failed to generate camera configuration";
		return false;
	}

	layouts.clear();

	for (size_t i = 0; i < plan.size(); ++i) {
		libcamera::StreamConfiguration &entry = config->at(i);
		if (plan[i].width != 0)
			entry.size.width = plan[i].width;
		if (plan[i].height != 0)
			entry.size.height = plan[i].height;
		entry.bufferCount = kBuffersPerStream;
		entry.pixelFormat = chosenFormat(plan[i].type, entry.formats().pixelformats());
	}

	// An adjusted size, stride or raw format is taken as the camera gives it, and so is a
	// format the copy of each frame can turn into the stream's output (NV12 or NV21 for Jpeg,
	// XRGB8888 for Rgb). A validation that drops a stream is refused (entry i would no longer
	// be plan entry i), and so is any other format: its buffers cannot be read.
	if (config->validate() == libcamera::CameraConfiguration::Invalid ||
	    config->size() != plan.size()) {
		problem_ = "Invalid camera configuration after validation";
		return false;
	}
	for (size_t i = 0; i < plan.size(); ++i) {
		const libcamera::PixelFormat offered = config->at(i).pixelFormat;
		if (deliverable(plan[i].type, offered))
			continue;
		problem_ = "Stream " + std::to_string(i) + " (" + streamTypeName(plan[i].type) +
			   "): asked for " +
			   chosenFormat(plan[i].type, config->at(i).formats().pixelformats())
				   .toString() +
			   ", the camera offers " + offered.toString() +
			   ", which cannot be delivered";
		return false;
	}

	if (int ret = camera.configure(config.get()); ret < 0) {
		problem_ =
			std::string("Failed to apply camera configuration: ") + std::strerror(-ret);
		return false;
	}

	// The applied (possibly adjusted) size and stride of each stream count from here on.
	for (size_t i = 0; i < plan.size(); ++i) {
		const libcamera::StreamConfiguration &entry = config->at(i);
		const libcamera::ColorSpace colours =
			entry.colorSpace.value_or(libcamera::ColorSpace::Sycc);
		const YuvToRgb matrix{ colours.ycbcrEncoding ==
					       libcamera::ColorSpace::YcbcrEncoding::Rec709,
				       colours.range == libcamera::ColorSpace::Range::Full };
		StreamLayout layout{ plan[i].type,	planIndex[i],	  plan[i].onDemand,
				     entry.pixelFormat, entry.size.width, entry.size.height,
				     entry.stride,	matrix,		  plan[i].h264 };
		layout.info = describeStream(plan[i], entry);
		layouts[entry.stream()] = layout;
	}

	return true;
}

StreamsInfo ConfiguredStreams::streamsInfo() const
{
	StreamsInfo result;
	if (!config)
		return result;
	for (const libcamera::StreamConfiguration &entry : *config) {
		const StreamLayout *stream = layout(entry.stream());
		if (!stream)
			continue;
		if (stream->type == StreamType::Raw)
			result.raw = stream->info;
		else
			result.streams.push_back(stream->info);
	}
	return result;
}

const StreamLayout *ConfiguredStreams::layout(const libcamera::Stream *stream) const
{
	auto it = layouts.find(stream);
	return it == layouts.end() ? nullptr : &it->second;
}

} // namespace lcam
