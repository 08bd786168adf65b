// A build without openh264: an h264 stream's encoder cannot be had, and the reason says so.
// This binary compiles the encoder choice without openh264, whatever the build found.
#include <string>

#include <gtest/gtest.h>

#include "lcam/h264_codec.h"
#include "lcam/setup_failure.h"

using lcam::H264CodecFailure;
using lcam::H264EncoderChoice;

TEST(H264Unavailable, AutoAndOpenh264AreUnavailableAndTheSetupErrorNamesThePackage)
{
	EXPECT_FALSE(lcam::openh264Available());
	lcam::H264Settings settings;
	settings.width = 320;
	settings.height = 240;
	settings.bitrate = 1000000;
	for (H264EncoderChoice choice : { H264EncoderChoice::Auto, H264EncoderChoice::Openh264 }) {
		std::string error;
		H264CodecFailure failure = H264CodecFailure::None;
		EXPECT_EQ(lcam::createH264Codec(settings, choice, error, failure), nullptr);
		EXPECT_EQ(failure, H264CodecFailure::Unavailable);
		EXPECT_NE(error.find("no openh264"), std::string::npos) << error;
	}
	const lcam::SetupFailureText &text = lcam::describe(lcam::SetupFailure::H264Unavailable);
	EXPECT_STREQ(text.code, "LENTORA_H264_UNAVAILABLE");
	EXPECT_NE(std::string(text.message).find("sudo apt-get install libopenh264-dev"),
		  std::string::npos);
}
