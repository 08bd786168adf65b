// The pipelines the simulated camera can act as. libcamera leaves to each pipeline handler
// which formats it offers and how validate() adjusts a request (a format replaced by one it
// supports, sizes and strides aligned to the hardware's needs, raw sizes taken from the
// sensor's modes); these are four such handlers, each answering validate() with Adjusted.
#include "pipeline.h"

#include <algorithm>
#include <numeric>

#include <libcamera/formats.h>

#include "frame_layout.h"

namespace sim {

namespace {

using namespace libcamera::formats;

const std::vector<Pipeline> &pipelines()
{
	static const std::vector<Pipeline> all = {
		/* Every format the simulation draws, tightly packed rows. */
		{ "generic", SBGGR10, processedFormats(), YUV420, RGB888, 1, 1, 2 },
		/*
		 * An ISP that stores raw frames unpacked in 16-bit samples (10-bit requests are
		 * Adjusted to it), writes processed rows in 64-byte bursts and scales to widths
		 * of whole 16-pixel blocks.
		 */
		{ "raw16", SBGGR16, processedFormats(), YUV420, RGB888, 64, 64, 16 },
		/* A CSI-2 receiver that stores the sensor's packed 10-bit samples as they come. */
		{ "packedRaw", SBGGR10_CSI2P, processedFormats(), YUV420, RGB888, 1, 32, 2 },
		/* An ISP whose outputs are semi-planar YUV and 32-bit RGB only. */
		{ "semiPlanar", SBGGR10, { NV12, XRGB8888 }, NV12, XRGB8888, 1, 1, 2 },
		/* A USB webcam: its own MJPEG and YUYV, one stream, no raw (the first format
		   leads). */
		{ "uvc", SBGGR10, { MJPEG, YUYV }, YUYV, YUYV, 1, 1, 2, true },
	};
	return all;
}

} /* namespace */

const Pipeline *findPipeline(const std::string &name)
{
	for (const Pipeline &pipeline : pipelines())
		if (name == pipeline.name)
			return &pipeline;
	return nullptr;
}

Pipeline pipelineOf(const ScenarioCamera &camera)
{
	const Pipeline *found = findPipeline(camera.pipeline);
	Pipeline pipeline = found ? *found : pipelines().front();
	if (camera.processedFormats.empty())
		return pipeline;

	/* Requests become the first offered format of their family, or the first of all. */
	pipeline.processed.clear();
	for (const std::string &name : camera.processedFormats)
		pipeline.processed.push_back(libcamera::PixelFormat::fromString(name));
	auto firstOf = [&pipeline](bool rgb) {
		for (const libcamera::PixelFormat &format : pipeline.processed)
			if ((formatInfo(format)->family == FormatFamily::Rgb) == rgb)
				return format;
		return pipeline.processed.front();
	};
	pipeline.yuvSubstitute = firstOf(false);
	pipeline.rgbSubstitute = firstOf(true);
	return pipeline;
}

unsigned int rowAlignment(const ScenarioCamera &camera, const libcamera::PixelFormat &format)
{
	const Pipeline pipeline = pipelineOf(camera);
	unsigned int own = isRawFormat(format) ? pipeline.rawStrideAlignment
					       : pipeline.processedStrideAlignment;
	return std::lcm(std::max(camera.rowAlignment, 1u), own);
}

libcamera::PixelFormat processedFormat(const Pipeline &pipeline,
				       const libcamera::PixelFormat &requested,
				       libcamera::StreamRole role)
{
	const auto &offered = pipeline.processed;
	if (std::find(offered.begin(), offered.end(), requested) != offered.end())
		return requested;
	const FormatInfo *info = formatInfo(requested);
	bool rgb = info ? info->family == FormatFamily::Rgb
			: role == libcamera::StreamRole::Viewfinder;
	return rgb ? pipeline.rgbSubstitute : pipeline.yuvSubstitute;
}

std::vector<libcamera::Size> usbSizes(const ScenarioCamera &camera)
{
	const libcamera::Size sensor(camera.sensorWidth, camera.sensorHeight);
	std::vector<libcamera::Size> sizes;
	for (const libcamera::Size &size :
	     { libcamera::Size(320, 240), libcamera::Size(640, 480), libcamera::Size(1280, 720) })
		if (size.width < sensor.width && size.height <= sensor.height)
			sizes.push_back(size);
	sizes.push_back(sensor);
	return sizes;
}

SensorMode sensorModeFor(const ScenarioCamera &camera, const libcamera::Size &size)
{
	const std::vector<SensorMode> modes = sensorModes(camera);
	SensorMode chosen = modes.front();
	for (const SensorMode &mode : modes)
		if (mode.width >= size.width && mode.height >= size.height)
			chosen = mode;
	return chosen;
}

libcamera::Size rawSize(const ScenarioCamera &camera, const libcamera::Size &requested)
{
	const SensorMode mode = sensorModeFor(camera, requested);
	return libcamera::Size(mode.width, mode.height);
}

} /* namespace sim */
