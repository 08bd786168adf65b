// The table of setup failures: one row per cause, in the enumeration's order.
#include "lcam/setup_failure.h"

#include <cstddef>

namespace lcam {

namespace {

// The cause is repeated beside its text only so that rowsInOrder() can check the row's position at
// compile time; describe() finds a row by index and does not read it.
struct Row {
	SetupFailure failure;
	SetupFailureText text;
};

// Callers receive references into this table, which stay valid for the life of the process.
constexpr Row kRows[] = {
	{ SetupFailure::None, { "", "" } },
	{ SetupFailure::ManagerStart,
	  { "LENTORA_CAMERA_MANAGER_FAILED",
	    "Failed to start camera manager. Check if camera service is running." } },
	{ SetupFailure::NoCamera,
	  { "LENTORA_NO_CAMERA",
	    "No cameras found. Verify camera is connected and drivers are loaded." } },
	{ SetupFailure::CameraBusy,
	  { "LENTORA_CAMERA_BUSY",
	    "Failed to acquire camera. Camera may be in use by another process." } },
	{ SetupFailure::Configuration,
	  { "LENTORA_CONFIGURATION_REFUSED",
	    "Failed to configure streams. Check requested resolutions and formats." } },
	{ SetupFailure::Encoder, { "LENTORA_ENCODER_FAILED", "Failed to initialize TurboJPEG" } },
	// The engine's reason names the index or id asked for and the number of cameras listed.
	{ SetupFailure::NotFound, { "LENTORA_CAMERA_NOT_FOUND", "Camera not found" } },
	{ SetupFailure::H264Unavailable,
	  { "LENTORA_H264_UNAVAILABLE",
	    "H.264 streams need openh264, which this build of lentora.js lacks. Install it and "
	    "rebuild: sudo apt-get install libopenh264-dev && npm rebuild lentora.js" } },
	// The engine's reason names the stream, the encoder and why it refused.
	{ SetupFailure::H264Encoder,
	  { "LENTORA_H264_ENCODER_FAILED", "Failed to create the H.264 encoder" } },
	{ SetupFailure::Disconnected,
	  { "LENTORA_CAMERA_DISCONNECTED",
	    "The camera is disconnected. Check its cable and power, then construct a new Camera." } },
	{ SetupFailure::ManagerInUse,
	  { "LENTORA_CAMERA_MANAGER_IN_USE",
	    "libcamera's camera manager already runs in this process, started by another library "
	    "or an older copy of lentora.js, and libcamera allows one per process" } },
};

// Compares each row's cause with its index. If the rows of CameraBusy (3) and Configuration (4)
// were swapped, index 3 would hold 4 and the build would stop, rather than describe() giving one
// cause the other's text.
constexpr bool rowsInOrder()
{
	for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); i++)
		if (static_cast<size_t>(kRows[i].failure) != i)
			return false;
	return true;
}

// Count is one past the last cause, so it equals the number of rows needed. The array takes its
// size from its rows, and a missing one would let describe() read past the end.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == static_cast<size_t>(SetupFailure::Count),
	      "every setup failure needs its row");
static_assert(rowsInOrder(), "the rows follow the enumeration's order");

} // namespace

const SetupFailureText &describe(SetupFailure failure)
{
	const size_t index = static_cast<size_t>(failure);
	// The enumeration can hold any 32-bit value, and sharedCameraManager() casts one from a number
	// that another copy of the addon may have set. Count and anything above it get the empty texts
	// of None.
	if (index >= static_cast<size_t>(SetupFailure::Count))
		return kRows[0].text;
	return kRows[index].text;
}

} // namespace lcam
