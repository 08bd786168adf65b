// Writing control values into capture requests, and the camera's control ranges.
#include "lcam/camera_controls.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <libcamera/control_ids.h>
#include <libcamera/controls.h>

#include "lcam/control_fields.h"

namespace lcam {

namespace {

// The frame duration in microseconds that fixes the frame rate at fps; the division is done in
// 32 bits as the rate is given, so 0 frames per second gives 0 rather than a fault.
int64_t frameDuration(int32_t fps)
{
	return fps == 0 ? 0 : static_cast<int64_t>(1000000 / fps);
}

// The numeric id of a control the camera lists under this name. The mode controls are looked
// up by name because libcamera 0.3's headers do not declare them, and their numbers differ
// between versions anyway.
std::optional<unsigned int> listedControl(const libcamera::ControlInfoMap &info, const char *name)
{
	for (const auto &[id, range] : info) {
		if (id->name() == name)
			return id->id();
	}
	return std::nullopt;
}

// libcamera 0.3 fixes the exposure time (or the gain) when a non-zero value is written and hands
// it back to the AE algorithm at 0. From 0.5 ExposureTime and AnalogueGain take effect only
// while ExposureTimeMode / AnalogueGainMode are Manual, and are ignored (not even retained) in
// Auto: on such a camera every value written also writes its mode, Manual for a value and Auto
// for 0, which keeps the 0.3 meaning. Auto is 0 and Manual 1 in libcamera's enumerations.
template<typename V>
void setModeFor(libcamera::ControlList &list, const std::optional<unsigned int> &mode,
		const std::optional<V> &value)
{
	constexpr int32_t kModeAuto = 0;
	constexpr int32_t kModeManual = 1;
	if (mode && value)
		list.set(*mode, libcamera::ControlValue(*value == V(0) ? kModeAuto : kModeManual));
}

template<typename T>
std::optional<ControlRange> rangeOf(const libcamera::ControlInfoMap &info,
				    const libcamera::ControlId &id)
{
	auto it = info.find(&id);
	if (it == info.end())
		return std::nullopt;

	// A range published with another value type cannot be read as T; a missing default
	// reads as 0.
	const libcamera::ControlInfo &range = it->second;
	const libcamera::ControlType type = libcamera::details::control_type<T>::value;
	if (range.min().type() != type || range.max().type() != type)
		return std::nullopt;

	const double defaultValue =
		range.def().type() == type ? static_cast<double>(range.def().get<T>()) : 0.0;
	return ControlRange{ static_cast<double>(range.min().get<T>()),
			     static_cast<double>(range.max().get<T>()), defaultValue };
}

} // namespace

void mergeSettings(ControlSettings &into, const ControlSettings &from)
{
	forEachControlField([&](const char *, auto member, auto, ControlWrite) {
		if (from.*member)
			into.*member = from.*member;
	});
}

bool isEmpty(const ControlSettings &settings)
{
	bool empty = true;
	forEachControlField([&](const char *, auto member, auto, ControlWrite) {
		empty = empty && !(settings.*member);
	});
	return empty;
}

CameraControls::CameraControls(std::shared_ptr<libcamera::Camera> cam)
	: camera(std::move(cam)),
	  exposureTimeMode(listedControl(camera->controls(), "ExposureTimeMode")),
	  analogueGainMode(listedControl(camera->controls(), "AnalogueGainMode")),
	  listsFrameDuration(camera->controls().count(&libcamera::controls::FrameDurationLimits) !=
			     0)
{
}

void CameraControls::apply(const ControlSettings &settings, libcamera::Request *request)
{
	namespace controls = libcamera::controls;

	std::lock_guard<std::mutex> lock(mutex);
	ControlSettings &acc = accumulatedSettings;

	mergeSettings(acc, settings);

	// The request's list refuses controls the camera does not offer (libcamera logs that);
	// the value is still recorded as applied.
	libcamera::ControlList &list = request->controls();

	forEachControlField([&](const char *, auto member, auto control, ControlWrite write) {
		if constexpr (!std::is_same_v<decltype(control), std::nullptr_t>) {
			auto &value = acc.*member;
			if (!value)
				return;
			list.set(*control, *value);
			// A trigger starts one focus scan: it goes into this request only.
			if (write == ControlWrite::Once)
				value.reset();
		}
	});
	setModeFor(list, exposureTimeMode, acc.exposureTime);
	setModeFor(list, analogueGainMode, acc.analogueGain);
	if (acc.colourGains)
		list.set(controls::ColourGains, { (*acc.colourGains)[0], (*acc.colourGains)[1] });
	// A camera without frame duration control (a USB camera) keeps its own frame rate.
	if (acc.targetFps && listsFrameDuration) {
		const int64_t duration = frameDuration(*acc.targetFps);
		list.set(controls::FrameDurationLimits, { duration, duration });
	}
	// jpegQuality is the encoder's, not a camera control: nothing is written for it.

	appliedSettings = acc;
}

ControlSettings CameraControls::getControls() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return appliedSettings;
}

Capabilities CameraControls::getCapabilities() const
{
	namespace controls = libcamera::controls;

	const libcamera::ControlInfoMap &info = camera->controls();

	Capabilities caps;
	caps.exposureTime = rangeOf<int32_t>(info, controls::ExposureTime);
	caps.analogueGain = rangeOf<float>(info, controls::AnalogueGain);
	caps.lensPosition = rangeOf<float>(info, controls::LensPosition);
	caps.afModes = { "manual", "auto", "continuous" };
	caps.awbModes = { "auto",   "incandescent", "tungsten", "fluorescent",
			  "indoor", "daylight",	    "cloudy",	"custom" };
	return caps;
}

} // namespace lcam
