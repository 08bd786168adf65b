// The choice of an H.264 stream's encoder: the board's hardware encoder, else openh264.
#include "lcam/h264_codec.h"

namespace lcam {

std::unique_ptr<H264Codec> createH264Codec(const H264Settings &settings, H264EncoderChoice choice,
					   std::string &error, H264CodecFailure &failure)
{
	failure = H264CodecFailure::None;
	if (choice == H264EncoderChoice::V4l2) {
		failure = H264CodecFailure::Refused;
		error = "no V4L2 memory-to-memory H.264 encoder device found";
		return nullptr;
	}
	if (!openh264Available()) {
		failure = H264CodecFailure::Unavailable;
		error = "this build of lentora.js has no openh264";
		return nullptr;
	}
	std::unique_ptr<H264Codec> codec = createOpenh264Codec(settings, error);
	if (!codec)
		failure = H264CodecFailure::Refused;
	return codec;
}

} // namespace lcam
