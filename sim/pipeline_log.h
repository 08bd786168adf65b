// The INFO lines libcamera's Raspberry Pi pipeline handler (vc4, libcamera 0.3) writes, in its
// RPI category: the camera it registered and its devices when the manager starts (and when a
// camera is plugged back), the sensor format it selected at configure(). A USB camera's
// pipeline (uvcvideo) writes none of them.
#pragma once

#include <libcamera/pixel_format.h>

#include "scenario.h"

namespace sim {

/*
 * "Registered camera <id> to Unicam device /dev/media1 and ISP device /dev/media0". Camera
 * `index` of the scenario names /dev/media<2 index + 1> as its receiver and /dev/media<2 index>
 * as its ISP: the vc4 handler takes an ISP of its own for each camera. No such device exists.
 */
void logRegisteredCamera(const ScenarioCamera &camera, unsigned int index);

/*
 * "Sensor: <id> - Selected sensor format: 2304x1296-SBGGR10_1X10 - Selected unicam format:
 * 2304x1296-pBAA": the mode the configuration runs in, as the 10-bit sensor's media bus format,
 * and what the receiver writes, by its V4L2 fourcc: the raw stream's format, or packed as the
 * sensor sends it when no raw stream is configured. `raw` is the raw stream's format, if any.
 */
void logSelectedSensorFormat(const ScenarioCamera &camera, const SensorMode &mode,
			     const libcamera::PixelFormat *raw);

} /* namespace sim */
