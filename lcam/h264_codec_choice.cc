// The choice of an H.264 stream's encoder: the board's hardware encoder, else openh264.
#include <iostream>

#include "lcam/h264_codec.h"

namespace lcam {

std::unique_ptr<H264Codec> createH264Codec(const H264Settings &settings, H264EncoderChoice choice,
					   std::string &error, H264CodecFailure &failure)
{
	failure = H264CodecFailure::None;
	if (choice != H264EncoderChoice::Openh264) {
		std::string reason;
		std::unique_ptr<H264Codec> codec = createV4l2Codec(settings, reason);
		if (codec)
			return codec;
		if (choice == H264EncoderChoice::V4l2) {
			failure = H264CodecFailure::Refused;
			error = reason;
			return nullptr;
		}
		// A board whose encoder would not take the stream says why it encodes in software;
		// a machine without one says nothing.
		if (reason.find("; ") != std::string::npos && openh264Available())
			std::cerr << "H.264: " << reason << ": encoding with openh264" << std::endl;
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
