// The controls in force on a running simulated camera: values clamped to the camera's ranges
// and to the frame duration, the autofocus state, and the metadata each frame reports.
#pragma once

#include <stdint.h>

#include <libcamera/controls.h>

#include "pattern.h"

namespace sim {

/* Owned by the camera thread of a running camera (and its constructor before that). */
class FrameControls
{
public:
	/*
	 * reportsIsp: the camera's pipeline reports what its ISP and IPA know of each frame; a
	 * webcam's (uvcvideo) reports none of it, only the timestamp.
	 */
	FrameControls(const libcamera::ControlInfoMap &listed, bool reportsIsp);

	/*
	 * Takes the controls of a request (or of start()): only those the camera lists, each
	 * value clamped to its range; an exposure beyond the frame duration lengthens the frame
	 * up to the duration limits' maximum, and is cut to the frame beyond that (an automatic
	 * exposure then gains what it lost, as AE does).
	 */
	void apply(const libcamera::ControlList &controls);

	/* What the next frame is drawn with, and its duration in microseconds (0: unpaced). */
	const ContentControls &content() const { return content_; }
	int64_t frameDurationUs() const { return frameDurationUs_; }

	/* Writes the metadata of the frame just drawn and moves the autofocus on by a frame. */
	void completeFrame(libcamera::ControlList *metadata);

private:
	void settle();

	const libcamera::ControlInfoMap &listed_;
	const bool reportsIsp_;

	ContentControls content_;
	/* Exposure and gain in force, the AE algorithm's (automatic) or the application's. */
	int32_t requestedExposure_;
	float gain_;
	bool exposureAuto_ = true;
	bool gainAuto_ = true;
	/* ExposureTimeMode and AnalogueGainMode are Manual (cameras that list them). */
	bool manualExposure_ = false;
	bool manualGain_ = false;
	/* What the sensor applies to the frame, as metadata reports it. */
	int32_t reportedExposure_;
	float reportedGain_;
	int64_t durationLimits_[2] = { 33333, 33333 };
	int64_t frameDurationUs_ = 33333;
	int32_t awbMode_ = 0;
	int32_t afMode_ = 0;
	int32_t afState_ = 0;
	unsigned int afScanFrames_ = 0;
	float lensPosition_ = 1.0f;
	float focusedPosition_ = 1.0f;
};

} /* namespace sim */
