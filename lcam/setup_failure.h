// Why setting up a camera failed: every cause, with a stable code and its message.
#pragma once

#include <cstdint>

namespace lcam {

// The causes of a failed CameraManager::initialize(). A new cause goes before Count, with its
// row in setup_failure.cc and in the error table of docs/errors.md. Programs compare the codes:
// a code, once published, never changes meaning.
enum class SetupFailure : uint32_t {
	None = 0,
	ManagerStart,	 // libcamera's camera manager did not start
	NoCamera,	 // libcamera lists no camera
	CameraBusy,	 // the camera could not be acquired: another process or Camera holds it
	Configuration,	 // the stream configuration was refused
	Encoder,	 // the JPEG encoder could not be created
	NotFound,	 // no listed camera has the index or id that the configuration names
	H264Unavailable, // an h264 stream, and this build has no openh264
	H264Encoder,	 // no H.264 encoder would take the stream
	Disconnected,	 // the camera is listed but gone (unplugged): acquiring it gave -ENODEV
	ManagerInUse,	 // libcamera has a camera manager that no copy of the addon made
	Count,
};

struct SetupFailureText {
	const char *code;    // for programs, e.g. "LENTORA_NO_CAMERA"
	const char *message; // for people: what went wrong and what to check
};

// The code and message of a cause; for None (and anything out of range) two empty texts.
const SetupFailureText &describe(SetupFailure failure);

} // namespace lcam
