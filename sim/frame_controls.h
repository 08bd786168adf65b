// The controls in force on a running simulated camera: values clamped to the camera's ranges
// and to the frame duration, the autofocus state, and the metadata each frame reports.
#pragma once

#include <deque>
#include <stdint.h>

#include <libcamera/controls.h>
#include <libcamera/geometry.h>

#include "autofocus.h"
#include "card.h"
#include "stream_canvas.h"

namespace sim {

/* Owned by the camera thread of a running camera (and its constructor before that). */
class FrameControls
{
public:
	/*
	 * reportsIsp: the camera's pipeline reports what its ISP and IPA know of each frame; a
	 * webcam's (uvcvideo) reports none of it, only the timestamp.
	 */
	/*
	 * card: what the sensor looks at, in focus at focus dioptres (a lens listed);
	 * defaultCrop: the ScalerCrop of the configuration until a request gives one.
	 */
	FrameControls(const libcamera::ControlInfoMap &listed, bool reportsIsp,
		      unsigned int exposureDelay, const TestCard &card, double focus,
		      const libcamera::Rectangle &defaultCrop);

	/*
	 * Takes the controls of a request (or of start()): only those the camera lists, each
	 * value clamped to its range; an exposure beyond the frame duration lengthens the frame
	 * up to the duration limits' maximum, and is cut to the frame beyond that (an automatic
	 * exposure then gains what it lost, as AE does).
	 *
	 * Exposure time and analogue gain reach the sensor exposureDelay frames late, as a
	 * sensor's registers take them: the values a request sets are in force from the frame
	 * that many frames after its own. Those of start() (immediate) are in force at once.
	 */
	void apply(const libcamera::ControlList &controls, bool immediate = false);

	/* What the next frame is drawn with, and its duration in microseconds (0: unpaced). */
	const ContentControls &content() const { return content_; }
	/* How the next frame looks: its colours, the sensor crop it shows and the lens's blur. */
	FrameLook look() const;
	int64_t frameDurationUs() const { return frameDurationUs_; }

	/*
	 * Writes the metadata of the frame just drawn (first the controls its request set that a
	 * board's IPA echoes) and moves the autofocus on by a frame.
	 */
	void completeFrame(libcamera::ControlList *metadata);

private:
	void settle();
	/* The ISP's float picture controls: Brightness, Contrast, Saturation, Sharpness. */
	float *pictureControl(unsigned int id);

	/* What the sensor exposes a frame with: the application's values or the AE algorithm's. */
	struct Exposure {
		int32_t time;
		float gain;
		bool timeAuto;
		bool gainAuto;
		bool operator==(const Exposure &other) const
		{
			return time == other.time && gain == other.gain &&
			       timeAuto == other.timeAuto && gainAuto == other.gainAuto;
		}
	};

	const libcamera::ControlInfoMap &listed_;
	const bool reportsIsp_;

	ContentControls content_;
	/* Exposure and gain the latest request asks for, the AE algorithm's or the application's.
	 */
	int32_t requestedExposure_;
	float gain_;
	bool exposureAuto_ = true;
	bool gainAuto_ = true;
	/* ExposureTimeMode and AnalogueGainMode are Manual (cameras that list them). */
	bool manualExposure_ = false;
	bool manualGain_ = false;
	/* Asked for by the last requests, not yet in force (at most exposureDelay_). */
	const unsigned int exposureDelay_;
	std::deque<Exposure> pending_;
	Exposure inForce_;
	/* Frames since start; the AE algorithm is not locked until its first value is in force. */
	unsigned int frames_ = 0;
	/* What the sensor applies to the frame, as metadata reports it. */
	int32_t reportedExposure_;
	float reportedGain_;
	int64_t durationLimits_[2] = { 33333, 33333 };
	int64_t frameDurationUs_ = 33333;
	int32_t awbMode_ = 0;
	int32_t afMode_ = 0;
	int32_t afState_ = 0;
	float lensPosition_ = 1.0f;
	/*
	 * The latest request's controls that a board's IPA echoes in that request's metadata, as
	 * it took them (the frame's own values, written after them, take their place).
	 */
	libcamera::ControlList echoed_;
	bool echoDurationLimits_ = false;
	AfScan scan_{ 0.0f, 0.0f };

	const TestCard &card_;
	const double focus_;
	const bool lens_;
	libcamera::Rectangle scalerCrop_;
};

} /* namespace sim */
