// The openh264 set-up of one camera stream: what the engine's software encoder and the
// simulated hardware encoder both encode with.
#pragma once

#include <cstring>

#include <wels/codec_api.h>

namespace lcam {

struct Openh264Stream {
	int width = 0;
	int height = 0;
	int bitrate = 0; // target bits per second
	float frameRate = 30;
	unsigned keyframeInterval = 30;
	EProfileIdc profile = PRO_BASELINE;
};

// Initialises a created encoder for the stream; InitializeExt's result (0 on success).
inline int initializeOpenh264(ISVCEncoder &encoder, const Openh264Stream &stream)
{
	// The library writes its own lines straight to stderr, which would bypass the engine's
	// writer that never blocks capture: failures are reported by the callers instead.
	int level = WELS_LOG_QUIET;
	encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);

	SEncParamExt param;
	std::memset(&param, 0, sizeof(param));
	encoder.GetDefaultParams(&param);
	param.iUsageType = CAMERA_VIDEO_REAL_TIME;
	param.iPicWidth = stream.width;
	param.iPicHeight = stream.height;
	param.iTargetBitrate = stream.bitrate;
	param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
	param.iRCMode = RC_BITRATE_MODE;
	param.fMaxFrameRate = stream.frameRate;
	// Every frame the camera gives becomes one access unit: a skipped frame would break the
	// one-event-per-frame rule, so the rate control adjusts quantisers only.
	param.bEnableFrameSkip = false;
	param.uiIntraPeriod = stream.keyframeInterval;
	// One parameter set id for the whole stream: any keyframe, with the parameter sets in
	// front of it, starts a decoder on its own.
	param.eSpsPpsIdStrategy = CONSTANT_ID;
	param.bPrefixNalAddingCtrl = false;
	param.iSpatialLayerNum = 1;
	param.iTemporalLayerNum = 1;
	param.iMultipleThreadIdc = 1;
	// CABAC where the profile has it.
	param.iEntropyCodingModeFlag = stream.profile == PRO_BASELINE ? 0 : 1;
	SSpatialLayerConfig &layer = param.sSpatialLayers[0];
	layer.iVideoWidth = param.iPicWidth;
	layer.iVideoHeight = param.iPicHeight;
	layer.fFrameRate = param.fMaxFrameRate;
	layer.iSpatialBitrate = param.iTargetBitrate;
	layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
	layer.uiProfileIdc = stream.profile;
	layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;

	if (int ret = encoder.InitializeExt(&param); ret != cmResultSuccess)
		return ret;
	int format = videoFormatI420;
	encoder.SetOption(ENCODER_OPTION_DATAFORMAT, &format);
	return 0;
}

} // namespace lcam
