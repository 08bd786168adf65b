// H264Codec: one H.264 encoding session (openh264, or a V4L2 memory-to-memory device), fed one
// planar YUV 4:2:0 frame at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lcam/camera_manager.h"
#include "lcam/frame_copy.h"

namespace lcam {

// What a codec session is made for.
struct H264Settings {
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t bitrate = 0;		// target bits per second
	uint32_t keyframeInterval = 30; // frames from one keyframe to the next
	H264Profile profile = H264Profile::Baseline;
	uint32_t frameRate = 30; // frames per second the rate control plans for
};

// One encoded access unit in Annex B form (start codes before every NAL unit); a keyframe
// (IDR picture) carries the sequence and picture parameter sets before its slices.
struct AccessUnit {
	std::vector<uint8_t> bytes;
	bool keyframe = false;
};

// Threads: one thread at a time uses a session (the H.264 encoder's worker), apart from its
// construction and destruction.
class H264Codec
{
public:
	virtual ~H264Codec() = default;

	// "openh264" or "v4l2": the encoder a stream ended up with.
	virtual const char *name() const = 0;

	// Encodes one frame of settings' size in planar YUV 4:2:0 (three planes, ChromaLayout::
	// Planar, each row of a plane at its stride), as an IDR picture when keyframe is set; the
	// planes are only read, and not after the call. timestamp is the capture time in
	// nanoseconds. On success out holds this frame's access unit (empty when the codec skipped
	// the frame); on failure error holds the reason.
	virtual bool encode(const YuvPlanes &frame, uint64_t timestamp, bool keyframe,
			    AccessUnit &out, std::string &error) = 0;

	// After a failed encode(): the encoder itself is gone (a device unbound or unplugged),
	// and no later frame will fare better.
	virtual bool lost() const { return false; }
	// The device node of a hardware encoder, empty for a software one.
	virtual std::string device() const { return {}; }
};

// Whether this build has openh264 (it is found by pkg-config when the addon is built).
bool openh264Available();

// A new openh264 session, or null with the reason in error: the build lacks openh264, or the
// library refused the settings.
std::unique_ptr<H264Codec> createOpenh264Codec(const H264Settings &settings, std::string &error);

// A session on the first V4L2 memory-to-memory device (/dev/video0 to /dev/video63) that turns
// YUV420 or NV12 into H.264 with the settings, through the multi-planar API; null with the
// reason (the devices found and why each refused) in error.
std::unique_ptr<H264Codec> createV4l2Codec(const H264Settings &settings, std::string &error);

// Why no session could be had.
enum class H264CodecFailure {
	None,
	Unavailable, // the encoder asked for (or the fallback) is not in this build
	Refused,     // the encoders there are refused the settings
};

// The session of an H264 stream: with Auto a V4L2 memory-to-memory encoder device that takes
// the settings, else openh264; with V4l2 or Openh264 that one only. Null with the reason in
// error, and failure saying which kind of reason it is.
std::unique_ptr<H264Codec> createH264Codec(const H264Settings &settings, H264EncoderChoice choice,
					   std::string &error, H264CodecFailure &failure);

// Why a frame of this size cannot be encoded as H.264 from packed 4:2:0, or empty when it can.
std::string h264SizeProblem(uint32_t width, uint32_t height);

// The default target bitrate of a width x height stream: 2 bits per pixel per second (about
// 4 Mbit/s at 1920x1080, 1.8 Mbit/s at 1280x720), at least 100 kbit/s.
uint32_t defaultH264Bitrate(uint32_t width, uint32_t height);

} // namespace lcam
