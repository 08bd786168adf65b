/*
 * Formats the two messages and hands them to logLine() at INFO under "RPI"; both functions first
 * ask pipelineOf() and write nothing for a USB camera. A null raw format stands for "no raw
 * stream" and is replaced by SBGGR10_CSI2P before v4l2Fourcc() names it.
 */
#include "pipeline_log.h"

#include <string>

#include <libcamera/formats.h>

#include "log.h"
#include "pipeline.h"

namespace sim {

namespace {

/* The V4L2 fourcc a receiver writing this raw format reports, as V4L2PixelFormat prints it. */
const char *v4l2Fourcc(const libcamera::PixelFormat &format)
{
	namespace formats = libcamera::formats;
	if (format == formats::SBGGR10)
		return "BG10";
	if (format == formats::SBGGR16)
		return "BYR2";
	// Reached by any format not tested above, so a further raw format needs its own test before
	// this line or it is logged as packed.
	return "pBAA"; /* SBGGR10_CSI2P: the sensor's own packing */
}

} /* namespace */

void logRegisteredCamera(const ScenarioCamera &camera, unsigned int index)
{
	if (pipelineOf(camera).usb)
		return;
	logLine("INFO", "RPI",
		"Registered camera " + camera.id + " to Unicam device /dev/media" +
			std::to_string(2 * index + 1) + " and ISP device /dev/media" +
			std::to_string(2 * index));
}

void logSelectedSensorFormat(const ScenarioCamera &camera, const SensorMode &mode,
			     const libcamera::PixelFormat *raw)
{
	if (pipelineOf(camera).usb)
		return;
	const std::string size = std::to_string(mode.width) + "x" + std::to_string(mode.height);
	logLine("INFO", "RPI",
		"Sensor: " + camera.id + " - Selected sensor format: " + size +
			"-SBGGR10_1X10 - Selected unicam format: " + size + "-" +
			v4l2Fourcc(raw ? *raw : libcamera::formats::SBGGR10_CSI2P));
}

} /* namespace sim */
