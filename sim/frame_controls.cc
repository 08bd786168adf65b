// The controls in force on a running simulated camera: values clamped to the camera's ranges
// and to the frame duration, the autofocus state, and the metadata each frame reports.
#include "frame_controls.h"

#include <algorithm>
#include <cmath>

#include <libcamera/control_ids.h>
#include <libcamera/geometry.h>

#include "newer_controls.h"
#include "scaler_crop.h"

namespace sim {

using namespace libcamera;

namespace {

/* A bound, when the camera lists the control. */
template<typename T> T clampTo(const ControlInfoMap &listed, unsigned int id, T value)
{
	auto it = listed.find(id);
	if (it == listed.end())
		return value;
	const ControlInfo &info = it->second;
	T low = info.min().get<T>();
	T high = info.max().get<T>();
	return low <= high ? std::clamp(value, low, high) : value;
}

bool scalar(const ControlValue &value, ControlType type)
{
	return value.type() == type && !value.isArray();
}

/* The colour temperature each AWB mode settles on, in kelvin. */
int32_t awbTemperature(int32_t mode)
{
	static const int32_t kTemperatures[] = { 5000, 2850, 3200, 4000, 4500, 5500, 7000, 5000 };
	return mode >= 0 && mode < 8 ? kTemperatures[mode] : 5000;
}

/* What the AE algorithm settles on for the pattern: the neutral exposure. */
constexpr int32_t kAeExposureTime = 10000;
constexpr float kAeAnalogueGain = 1.0f;

/*
 * One of the two AE-driven values (exposure time, analogue gain) under the rules of the
 * camera's libcamera version. Without the mode control (0.3) a value fixes it and 0 hands it
 * back to the AE algorithm. With it (0.5 on) the value acts only in Manual mode and is dropped,
 * not kept for later, in Auto; Auto gives the AE algorithm's value, and a switch to Manual
 * without a value keeps the last one the algorithm computed. A value given is bounded to the
 * control's range.
 */
template<typename T>
void applyAeValue(const ControlList &controls, const ControlInfoMap &listed, unsigned int modeId,
		  unsigned int valueId, ControlType type, T aeValue, bool *manual, T *inForce,
		  bool *automatic)
{
	const bool hasMode = listed.count(modeId) != 0;
	if (hasMode && controls.contains(modeId)) {
		const ControlValue &mode = controls.get(modeId);
		if (mode.type() == ControlTypeInteger32 && !mode.isArray()) {
			*manual = mode.get<int32_t>() == ControlModeManual;
			if (!*manual)
				*inForce = aeValue;
			*automatic = !*manual;
		}
	}
	if (!listed.count(valueId) || !controls.contains(valueId))
		return;
	const ControlValue &value = controls.get(valueId);
	if (value.type() != type || value.isArray())
		return;
	const T given = value.get<T>();
	if (given != given) /* NaN */
		return;
	if (hasMode) {
		if (*manual)
			*inForce = clampTo(listed, valueId, given);
	} else {
		*automatic = given == T(0);
		*inForce = *automatic ? aeValue : clampTo(listed, valueId, given);
	}
}

} /* namespace */

FrameControls::FrameControls(const ControlInfoMap &listed, bool reportsIsp,
			     unsigned int exposureDelay, const TestCard &card, double focus,
			     const Rectangle &defaultCrop)
	: listed_(listed), reportsIsp_(reportsIsp), requestedExposure_(content_.exposureTime),
	  gain_(content_.analogueGain),
	  exposureDelay_(exposureDelay), inForce_{ content_.exposureTime, content_.analogueGain,
						   true, true },
	  reportedExposure_(content_.exposureTime), reportedGain_(content_.analogueGain),
	  card_(card), focus_(focus), lens_(listed.count(controls::LENS_POSITION) != 0),
	  scalerCrop_(defaultCrop)
{
	auto lens = listed.find(controls::LENS_POSITION);
	if (lens != listed.end()) {
		if (!lens->second.def().isNone())
			lensPosition_ = lens->second.def().get<float>();
		scan_ = AfScan(lens->second.min().get<float>(), lens->second.max().get<float>());
	}
	/* The ISP's picture controls start at the camera's defaults (a default sharpens). */
	for (unsigned int id : { controls::CONTRAST, controls::SATURATION, controls::SHARPNESS }) {
		auto it = listed.find(id);
		if (it != listed.end() && !it->second.def().isNone())
			*pictureControl(id) = it->second.def().get<float>();
	}
	auto af = listed.find(controls::AF_MODE);
	if (af != listed.end())
		afMode_ = af->second.def().get<int32_t>();
	auto awb = listed.find(controls::AWB_MODE);
	if (awb != listed.end())
		awbMode_ = awb->second.def().get<int32_t>();
	/* The first frames' duration, too, lies within what the sensor mode allows. */
	for (int64_t &limit : durationLimits_)
		limit = clampTo(listed, controls::FRAME_DURATION_LIMITS, limit);
	settle();
}

float *FrameControls::pictureControl(unsigned int id)
{
	switch (id) {
	case controls::BRIGHTNESS:
		return &content_.brightness;
	case controls::CONTRAST:
		return &content_.contrast;
	case controls::SATURATION:
		return &content_.saturation;
	default:
		return &content_.sharpness;
	}
}

void FrameControls::apply(const ControlList &controls, bool immediate)
{
	/*
	 * The Raspberry Pi's IPA starts each request's metadata from the controls the request
	 * set, as given, for those it acts on through its algorithms; FrameDurationLimits as it
	 * bounded them. Those of start() go into no frame's metadata.
	 */
	echoed_.clear();
	echoDurationLimits_ = false;
	if (!immediate) {
		static const unsigned int kEchoed[] = {
			controls::AE_ENABLE,	      controls::AE_METERING_MODE,
			controls::AE_CONSTRAINT_MODE, controls::AE_EXPOSURE_MODE,
			controls::EXPOSURE_VALUE,     controls::AWB_ENABLE,
			controls::AWB_MODE,	      controls::BRIGHTNESS,
			controls::CONTRAST,	      controls::SATURATION,
			controls::SHARPNESS,
		};
		for (unsigned int id : kEchoed)
			if (listed_.count(id) && controls.contains(id))
				echoed_.set(id, controls.get(id));
		echoDurationLimits_ = listed_.count(controls::FRAME_DURATION_LIMITS) &&
				      controls.contains(controls::FRAME_DURATION_LIMITS);
	}
	applyAeValue(controls, listed_, EXPOSURE_TIME_MODE, controls::EXPOSURE_TIME,
		     ControlTypeInteger32, kAeExposureTime, &manualExposure_, &requestedExposure_,
		     &exposureAuto_);
	applyAeValue(controls, listed_, ANALOGUE_GAIN_MODE, controls::ANALOGUE_GAIN,
		     ControlTypeFloat, kAeAnalogueGain, &manualGain_, &gain_, &gainAuto_);
	for (const auto &[id, value] : controls) {
		/* A camera acts only on the controls it lists, whatever list they came in. */
		if (value.isNone() || !listed_.count(id))
			continue;
		switch (id) {
		case controls::BRIGHTNESS:
		case controls::CONTRAST:
		case controls::SATURATION:
		case controls::SHARPNESS:
			if (scalar(value, ControlTypeFloat) && !std::isnan(value.get<float>()))
				*pictureControl(id) = clampTo(listed_, id, value.get<float>());
			break;
		case controls::SCALER_CROP:
			if (scalar(value, ControlTypeRectangle))
				scalerCrop_ =
					appliedScalerCrop(value.get<Rectangle>(),
							  Size(card_.width(), card_.height()));
			break;
		case controls::COLOUR_GAINS:
			if (value.type() == ControlTypeFloat && value.isArray() &&
			    value.numElements() == 2) {
				auto gains = value.get<Span<const float>>();
				if (std::isnan(gains[0]) || std::isnan(gains[1]))
					break;
				content_.redGain = clampTo(listed_, id, gains[0]);
				content_.blueGain = clampTo(listed_, id, gains[1]);
			}
			break;
		case controls::FRAME_DURATION_LIMITS:
			if (value.type() == ControlTypeInteger64 && value.isArray() &&
			    value.numElements() == 2) {
				auto limits = value.get<Span<const int64_t>>();
				/* Bounded to an hour so that the deadline arithmetic cannot
				 * overflow. */
				constexpr int64_t kLongest = INT64_C(3600000000);
				for (int i = 0; i < 2; i++)
					durationLimits_[i] = std::clamp<int64_t>(
						clampTo(listed_, id, limits[i]), 0, kLongest);
			}
			break;
		case controls::AWB_MODE:
			if (scalar(value, ControlTypeInteger32))
				awbMode_ = clampTo(listed_, id, value.get<int32_t>());
			break;
		case controls::AF_MODE:
			if (scalar(value, ControlTypeInteger32)) {
				int32_t mode = clampTo(listed_, id, value.get<int32_t>());
				if (mode != afMode_) {
					afMode_ = mode;
					/* Continuous focus scans at once; the other modes wait. */
					afState_ = controls::AfStateIdle;
					if (mode == controls::AfModeContinuous) {
						afState_ = controls::AfStateScanning;
						lensPosition_ = scan_.start();
					}
				}
			}
			break;
		case controls::AF_TRIGGER:
			if (scalar(value, ControlTypeInteger32) &&
			    afMode_ == controls::AfModeAuto) {
				bool start = value.get<int32_t>() == controls::AfTriggerStart;
				afState_ =
					start ? controls::AfStateScanning : controls::AfStateIdle;
				if (start)
					lensPosition_ = scan_.start();
			}
			break;
		default:
			break;
		}
	}
	/* The lens goes where the application says only while it focuses by hand. */
	if (listed_.count(controls::LENS_POSITION) && controls.contains(controls::LENS_POSITION) &&
	    afMode_ == controls::AfModeManual) {
		const ControlValue &value = controls.get(controls::LENS_POSITION);
		if (scalar(value, ControlTypeFloat) && !std::isnan(value.get<float>()))
			lensPosition_ =
				clampTo(listed_, controls::LENS_POSITION, value.get<float>());
	}
	/*
	 * AwbEnable hands white balance back to the AWB algorithm, which settles on neutral
	 * gains at once; gains in the same request count instead, since giving gains fixes
	 * white balance (libcamera 0.3's rule).
	 */
	if (listed_.count(controls::AWB_ENABLE) && controls.contains(controls::AWB_ENABLE) &&
	    !controls.contains(controls::COLOUR_GAINS)) {
		const ControlValue &enable = controls.get(controls::AWB_ENABLE);
		if (scalar(enable, ControlTypeBool) && enable.get<bool>()) {
			content_.redGain = 1.0f;
			content_.blueGain = 1.0f;
		}
	}
	/* The sensor takes the exposure the request asks for exposureDelay_ frames later. */
	const Exposure requested{ requestedExposure_, gain_, exposureAuto_, gainAuto_ };
	if (immediate || exposureDelay_ == 0) {
		pending_.clear();
		inForce_ = requested;
	} else {
		pending_.push_back(requested);
		if (pending_.size() > exposureDelay_) {
			inForce_ = pending_.front();
			pending_.pop_front();
		}
	}
	settle();
}

void FrameControls::settle()
{
	/*
	 * The shortest allowed duration paces the frames (0 or less: no pacing, the simulation's
	 * own mode). A longer exposure stretches the frame up to the longest allowed duration,
	 * as a sensor does, and is cut to the frame beyond that.
	 */
	int64_t shortest = durationLimits_[0];
	int64_t longest = std::max(durationLimits_[0], durationLimits_[1]);
	const int32_t wantedExposure = inForce_.time;
	int32_t exposure = wantedExposure;
	float gain = inForce_.gain;
	frameDurationUs_ = shortest <= 0 ? 0 : std::clamp<int64_t>(exposure, shortest, longest);
	if (frameDurationUs_ > 0 && exposure > frameDurationUs_)
		exposure = static_cast<int32_t>(frameDurationUs_);

	content_.exposureTime = exposure;
	content_.analogueGain = gain;
	if (exposure < wantedExposure && inForce_.timeAuto && inForce_.gainAuto) {
		/*
		 * The AE algorithm makes up with gain what the frame cuts from its exposure, so the
		 * image keeps its brightness (drawn from the exposure it aimed at, exactly) unless
		 * the gain reaches its bound.
		 */
		double wanted = double(inForce_.gain) * wantedExposure / exposure;
		gain = clampTo(listed_, controls::ANALOGUE_GAIN, static_cast<float>(wanted));
		if (gain == static_cast<float>(wanted)) {
			content_.exposureTime = wantedExposure;
			content_.analogueGain = inForce_.gain;
		} else {
			content_.analogueGain = gain;
		}
	}
	reportedExposure_ = exposure;
	reportedGain_ = gain;
}

void FrameControls::completeFrame(ControlList *metadata)
{
	if (!reportsIsp_)
		return;
	metadata->merge(echoed_);
	if (echoDurationLimits_)
		metadata->set(
			controls::FrameDurationLimits,
			{ durationLimits_[0], std::max(durationLimits_[0], durationLimits_[1]) });
	metadata->set(controls::FrameDuration, frameDurationUs_);
	/*
	 * The colour correction the ISP applied: none, since the pattern is drawn in the sensor's
	 * own colours (a board reports its tuned matrix here).
	 */
	metadata->set(controls::ColourCorrectionMatrix,
		      { 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f });
	metadata->set(controls::DigitalGain, 1.0f);
	metadata->set(controls::Lux, 400.0f);
	metadata->set(controls::SensorBlackLevels, { 0, 0, 0, 0 });
	if (listed_.count(controls::EXPOSURE_TIME))
		metadata->set(controls::ExposureTime, reportedExposure_);
	if (listed_.count(controls::ANALOGUE_GAIN))
		metadata->set(controls::AnalogueGain, reportedGain_);
	/*
	 * The AE algorithm is locked once the exposure it or the application last asked for is
	 * on the sensor: not while a change is still on its way, nor before its first value has
	 * gone through the sensor's delay.
	 */
	if (listed_.count(controls::AE_ENABLE)) {
		bool settling = std::any_of(pending_.begin(), pending_.end(),
					    [this](const Exposure &e) { return !(e == inForce_); });
		bool starting = frames_ < exposureDelay_ && inForce_.timeAuto;
		metadata->set(controls::AeLocked, !settling && !starting);
	}
	frames_++;
	if (listed_.count(controls::COLOUR_GAINS))
		metadata->set(controls::ColourGains, { content_.redGain, content_.blueGain });
	if (listed_.count(controls::AWB_MODE) || listed_.count(controls::AWB_ENABLE))
		metadata->set(controls::ColourTemperature, awbTemperature(awbMode_));

	if (listed_.count(controls::SCALER_CROP))
		metadata->set(controls::ScalerCrop, scalerCrop_);
	if (listed_.count(controls::LENS_POSITION))
		metadata->set(controls::LensPosition, lensPosition_);
	if (listed_.count(controls::AF_MODE)) {
		const int32_t fom = card_.focusFoM(look().blur);
		metadata->set(controls::FocusFoM, fom);
		metadata->set(controls::AfState, afState_);
		if (afMode_ == controls::AfModeContinuous)
			metadata->set(controls::AfPauseState, controls::AfPauseStateRunning);
		/* A scan moves the lens by this frame's figure; at its end it rests at the best. */
		if (afState_ == controls::AfStateScanning) {
			lensPosition_ = scan_.next(fom);
			if (!scan_.scanning())
				afState_ = controls::AfStateFocused;
		}
	}
}

FrameLook FrameControls::look() const
{
	FrameLook look;
	look.controls = content_;
	look.crop = { scalerCrop_.x, scalerCrop_.y, scalerCrop_.x + int(scalerCrop_.width),
		      scalerCrop_.y + int(scalerCrop_.height) };
	look.blur = lens_ ? TestCard::blurRadius(lensPosition_, focus_, card_.width()) : 0;
	return look;
}

} /* namespace sim */
