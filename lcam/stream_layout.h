// StreamLayout: what the applied configuration made of one stream (its kind, format, size, row
// stride, colours and what its frames say they are).
#pragma once

#include <cstdint>

#include <libcamera/pixel_format.h>

#include "lcam/camera_manager.h"
#include "lcam/frame_copy.h"

namespace lcam {

// What the applied configuration made of one stream. Every stream keeps its own size and row
// stride, so streams of one kind may differ in size.
struct StreamLayout {
	StreamType type = StreamType::Raw;
	uint32_t index = 0;	       // position in CameraConfig::streams (Raw: none, 0)
	bool onDemand = false;	       // see StreamConfig::onDemand
	libcamera::PixelFormat format; // as validation left it
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t stride = 0;  // bytes per row of the first plane, as the configuration reports it
	YuvToRgb colours;     // how a YUYV frame delivered as RGB is converted
	H264Options h264;     // what an H264 stream asks of its encoder
	StreamInfo info = {}; // what the stream's frames say they are
};

} // namespace lcam
