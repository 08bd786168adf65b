// The control fields of ControlSettings, defined once: their JavaScript keys, and the libcamera
// control each one is written to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <libcamera/control_ids.h>

#include "lcam/camera_manager.h"

namespace lcam {

// How a field reaches a capture request.
enum class ControlWrite {
	Direct,	 // the value goes into its libcamera control as it is
	Once,	 // likewise, but only into the next request: a command, not a setting
	Special, // CameraControls writes it by a rule of its own (colour gains, frame rate)
	None,	 // not a camera control at all (the encoder's JPEG quality)
};

// Calls visit(key, member, control, write) for every field, in the record's order. `member` is a
// pointer to the field of ControlSettings; `control` points to the libcamera control the field
// is written to, or is nullptr for a field without one of its own type. The key is the field's
// name in JavaScript (setControls, getControls, the configuration's "controls").
//
// Everything that walks the record (merging, the conversions to and from JavaScript, the write
// into a request) goes through this list, so a new control is one line here.
template<typename Visit> void forEachControlField(Visit &&visit)
{
	namespace controls = libcamera::controls;
	using W = ControlWrite;
	using S = ControlSettings;
	visit("exposureMode", &S::exposureMode, &controls::AeExposureMode, W::Direct);
	visit("exposureTime", &S::exposureTime, &controls::ExposureTime, W::Direct);
	visit("analogueGain", &S::analogueGain, &controls::AnalogueGain, W::Direct);
	visit("afMode", &S::afMode, &controls::AfMode, W::Direct);
	visit("afTrigger", &S::afTrigger, &controls::AfTrigger, W::Once);
	visit("lensPosition", &S::lensPosition, &controls::LensPosition, W::Direct);
	visit("awbMode", &S::awbMode, &controls::AwbMode, W::Direct);
	visit("colourGains", &S::colourGains, nullptr, W::Special);
	visit("brightness", &S::brightness, &controls::Brightness, W::Direct);
	visit("contrast", &S::contrast, &controls::Contrast, W::Direct);
	visit("saturation", &S::saturation, &controls::Saturation, W::Direct);
	visit("sharpness", &S::sharpness, &controls::Sharpness, W::Direct);
	visit("targetFps", &S::targetFps, nullptr, W::Special);
	visit("jpegQuality", &S::jpegQuality, nullptr, W::None);
}

// The bit of a field in ControlSettings::handedBack.
template<typename M> uint32_t fieldBit(M ControlSettings::*member)
{
	uint32_t bit = 0;
	unsigned int index = 0;
	forEachControlField([&](const char *, auto field, auto, ControlWrite) {
		if constexpr (std::is_same_v<decltype(field), M ControlSettings::*>) {
			if (field == member)
				bit = 1u << index;
		}
		index++;
	});
	return bit;
}

// Gives the field back to the camera: whatever value it held is gone, and the camera's own
// (automatic or default) value is to be restored.
template<typename M> void handBack(ControlSettings &settings, M ControlSettings::*member)
{
	(settings.*member).reset();
	settings.handedBack |= fieldBit(member);
}

template<typename M> bool isHandedBack(const ControlSettings &settings, M ControlSettings::*member)
{
	return (settings.handedBack & fieldBit(member)) != 0;
}

} // namespace lcam
