// The openh264 session: Cisco's software H.264 encoder, when the build found it.
#include "lcam/h264_codec.h"

#ifdef LENTORA_HAVE_OPENH264

#include <cstring>

#include <wels/codec_api.h>

#include "lcam/openh264_setup.h"

namespace lcam {

namespace {

// Baseline leaves the switch by its break and shares the last return with any value outside the
// enumeration, so an unexpected profile encodes as baseline.
EProfileIdc profileIdc(H264Profile profile)
{
	switch (profile) {
	case H264Profile::Baseline:
		break;
	case H264Profile::Main:
		return PRO_MAIN;
	case H264Profile::High:
		return PRO_HIGH;
	}
	return PRO_BASELINE;
}

// One encoder for one stream. encode() uses encoder_ unchecked, so open() must have succeeded
// first; createOpenh264Codec() hands out a session only after that.
class Openh264Codec : public H264Codec
{
public:
	explicit Openh264Codec(const H264Settings &settings) : settings_(settings) {}
	~Openh264Codec() override
	{
		if (!encoder_)
			return;
		// A session whose settings were refused has an encoder that was created but not
		// initialised: it is destroyed without being uninitialised.
		if (initialized_)
			encoder_->Uninitialize();
		WelsDestroySVCEncoder(encoder_);
	}

	bool open(std::string &error)
	{
		if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
			encoder_ = nullptr;
			error = "openh264 could not create an encoder";
			return false;
		}
		Openh264Stream stream;
		stream.width = int(settings_.width);
		stream.height = int(settings_.height);
		stream.bitrate = int(settings_.bitrate);
		stream.frameRate = float(settings_.frameRate);
		stream.keyframeInterval = settings_.keyframeInterval;
		stream.profile = profileIdc(settings_.profile);
		if (int ret = initializeOpenh264(*encoder_, stream); ret != 0) {
			error = "openh264 refused the settings (" +
				std::to_string(settings_.width) + "x" +
				std::to_string(settings_.height) + " at " +
				std::to_string(settings_.bitrate) + " bit/s, code " +
				std::to_string(ret) + ")";
			return false;
		}
		initialized_ = true;
		return true;
	}

	const char *name() const override { return "openh264"; }

	bool encode(const YuvPlanes &frame, uint64_t timestamp, bool keyframe, AccessUnit &out,
		    std::string &error) override
	{
		SSourcePicture picture;
		// Zeroing also clears the fourth plane's pointer and stride, which I420 does not use and
		// the loop below does not set.
		std::memset(&picture, 0, sizeof(picture));
		picture.iColorFormat = videoFormatI420;
		picture.iPicWidth = int(settings_.width);
		picture.iPicHeight = int(settings_.height);
		// The planes are read where they are, at their strides (a camera's padded rows
		// included); openh264 takes them as writable pointers but only reads them.
		for (int i = 0; i < 3; i++) {
			picture.iStride[i] = int(frame.stride[i]);
			picture.pData[i] = const_cast<uint8_t *>(frame.data[i]);
		}
		// Nanoseconds become the milliseconds openh264 expects, rounded down: 1234567890 gives
		// 1234.
		picture.uiTimeStamp = static_cast<long long>(timestamp / 1000000);

		// The request applies to the next frame encoded, so it has to come before EncodeFrame().
		if (keyframe)
			encoder_->ForceIntraFrame(true);

		SFrameBSInfo info;
		std::memset(&info, 0, sizeof(info));
		if (int ret = encoder_->EncodeFrame(&picture, &info); ret != cmResultSuccess) {
			error = "openh264 could not encode a frame (code " + std::to_string(ret) +
				")";
			return false;
		}

		// Cleared only once the encoder has succeeded: after a failure, out still holds what the
		// caller passed in.
		out.bytes.clear();
		out.keyframe = info.eFrameType == videoFrameTypeIDR;
		// A frame without output still counts as success, with empty bytes and keyframe false, so
		// a caller has to look at the bytes as well as the result.
		if (info.eFrameType == videoFrameTypeSkip ||
		    info.eFrameType == videoFrameTypeInvalid)
			return true;
		// The layers hold the NAL units one after the other, start codes included: the
		// parameter sets (a layer of their own before an IDR picture), then the slices.
		out.bytes.reserve(size_t(info.iFrameSizeInBytes));
		// A layer gives the length of each NAL unit but no total, so the lengths are summed: units
		// of 15 and 8 bytes make one copy of 23 bytes from pBsBuf.
		for (int i = 0; i < info.iLayerNum; i++) {
			const SLayerBSInfo &layer = info.sLayerInfo[i];
			size_t size = 0;
			for (int nal = 0; nal < layer.iNalCount; nal++)
				size += size_t(layer.pNalLengthInByte[nal]);
			// Copied because the layer's memory belongs to the encoder, while the access unit has
			// to outlive the next call.
			out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
		}
		return true;
	}

private:
	H264Settings settings_;
	ISVCEncoder *encoder_ = nullptr;
	bool initialized_ = false;
};

} // namespace

bool openh264Available()
{
	return true;
}

// The size is checked before any encoder exists. Whenever the result is null, error holds the
// reason; a codec that fails to open is destroyed on return, which frees its encoder.
std::unique_ptr<H264Codec> createOpenh264Codec(const H264Settings &settings, std::string &error)
{
	const std::string problem = h264SizeProblem(settings.width, settings.height);
	if (!problem.empty()) {
		error = problem;
		return nullptr;
	}
	auto codec = std::make_unique<Openh264Codec>(settings);
	if (!codec->open(error))
		return nullptr;
	return codec;
}

} // namespace lcam

#else // !LENTORA_HAVE_OPENH264

namespace lcam {

bool openh264Available()
{
	return false;
}

std::unique_ptr<H264Codec> createOpenh264Codec(const H264Settings &, std::string &error)
{
	error = "this build of lentora.js has no openh264";
	return nullptr;
}

} // namespace lcam

#endif
