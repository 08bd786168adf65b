// Writing control values into capture requests, and the camera's control ranges.
#include "lcam/camera_controls.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <libcamera/control_ids.h>
#include <libcamera/controls.h>

#include "lcam/control_fields.h"
#include "lcam/diagnostics.h"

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

constexpr int32_t kModeAuto = 0;
constexpr int32_t kModeManual = 1;

// The fields that return to automatic exposure at 0 or when handed back, rather than to a
// default value.
uint32_t aeFields()
{
	return fieldBit(&ControlSettings::exposureTime) | fieldBit(&ControlSettings::analogueGain);
}

template<typename T>
std::optional<ControlRange> rangeOf(const libcamera::ControlInfoMap &info,
				    const libcamera::ControlId &id)
{
	auto it = info.find(id.id());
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

// The frame rates in frames per second that the camera's FrameDurationLimits allow, each to the
// nearest whole rate (the camera bounds the duration of a rate just beyond a limit to it); a
// shortest duration of 0 bounds nothing, so the fastest rate is 1000000 (one microsecond). A
// camera that lists no default duration (a Raspberry Pi's lists none) runs at the rate the
// engine sets up, kDefaultTargetFps within the limits.
std::optional<ControlRange> frameRateRange(const libcamera::ControlInfoMap &info)
{
	const std::optional<ControlRange> durations =
		rangeOf<int64_t>(info, libcamera::controls::FrameDurationLimits);
	if (!durations || durations->max <= 0)
		return std::nullopt;
	constexpr double kMicroseconds = 1000000;
	auto rate = [](double duration) {
		return duration > 0 ? std::max(1.0, std::round(kMicroseconds / duration))
				    : kMicroseconds;
	};
	const double slowest = rate(durations->max);
	const double fastest = rate(durations->min);
	const bool listsDefault =
		!info.find(libcamera::controls::FrameDurationLimits.id())->second.def().isNone();
	const double usual = listsDefault ? rate(durations->defaultValue)
					  : std::clamp<double>(kDefaultTargetFps, slowest, fastest);
	return ControlRange{ slowest, fastest, usual };
}

// The names of the modes a camera lists for an enumerated control, in the order of their
// numbers; names[i] is the name of mode i (the JavaScript enumeration's member, in lower case).
// A control that lists no values offers the numbers from its minimum to its maximum.
std::vector<std::string> modeNames(const libcamera::ControlInfoMap &info,
				   const libcamera::ControlId &id,
				   const std::vector<const char *> &names)
{
	std::vector<std::string> offered;
	auto it = info.find(id.id());
	if (it == info.end())
		return offered;
	const libcamera::ControlInfo &range = it->second;
	std::vector<int32_t> numbers;
	for (const libcamera::ControlValue &value : range.values()) {
		if (value.type() == libcamera::ControlTypeInteger32 && !value.isArray())
			numbers.push_back(value.get<int32_t>());
	}
	if (numbers.empty() && range.min().type() == libcamera::ControlTypeInteger32 &&
	    range.max().type() == libcamera::ControlTypeInteger32) {
		const int32_t last =
			std::min<int32_t>(range.max().get<int32_t>(), int32_t(names.size()) - 1);
		for (int32_t number = std::max(range.min().get<int32_t>(), 0); number <= last;
		     number++)
			numbers.push_back(number);
	}
	std::sort(numbers.begin(), numbers.end());
	for (int32_t number : numbers) {
		if (number >= 0 && size_t(number) < names.size())
			offered.emplace_back(names[number]);
	}
	return offered;
}

// The value a control takes when it is handed back: its default, as the camera lists it.
std::optional<libcamera::ControlValue> defaultOf(const libcamera::ControlInfoMap &info,
						 unsigned int id)
{
	auto it = info.find(id);
	if (it == info.end() || it->second.def().isNone())
		return std::nullopt;
	return it->second.def();
}

} // namespace

void mergeSettings(ControlSettings &into, const ControlSettings &from)
{
	forEachControlField([&](const char *, auto member, auto, ControlWrite) {
		const uint32_t bit = fieldBit(member);
		if (from.*member) {
			into.*member = from.*member;
			into.handedBack &= ~bit;
		} else if (from.handedBack & bit) {
			handBack(into, member);
		}
	});
}

bool isEmpty(const ControlSettings &settings)
{
	bool empty = settings.handedBack == 0;
	forEachControlField([&](const char *, auto member, auto, ControlWrite) {
		empty = empty && !(settings.*member);
	});
	return empty;
}

CameraControls::CameraControls(std::shared_ptr<libcamera::Camera> cam)
	: camera(std::move(cam)),
	  exposureTimeMode(listedControl(camera->controls(), "ExposureTimeMode")),
	  analogueGainMode(listedControl(camera->controls(), "AnalogueGainMode"))
{
}

bool CameraControls::lists(const libcamera::ControlId &id) const
{
	return camera->controls().count(id.id()) != 0;
}

void CameraControls::apply(const ControlSettings &settings, libcamera::Request *request)
{
	Writes writes;
	{
		std::lock_guard<std::mutex> lock(mutex);
		ControlSettings &acc = accumulatedSettings;

		// A white-balance mode chooses the gains itself: unless the same call gives
		// gains, gains given before are handed back.
		ControlSettings given = settings;
		if (given.awbMode && !given.colourGains && acc.colourGains)
			handBack(given, &ControlSettings::colourGains);

		mergeSettings(acc, given);
		// A value given again replaces a hand-back still waiting for a request.
		forEachControlField([&](const char *, auto member, auto, ControlWrite) {
			if (given.*member)
				handedBack &= ~fieldBit(member);
		});
		handedBack |= acc.handedBack;
		acc.handedBack = 0;

		writes.values = acc;
		writes.handedBack = handedBack;
		handedBack = 0;

		// A trigger starts one focus scan: it goes into this request only.
		acc.afTrigger.reset();
		appliedSettings = acc;
	}

	reportUnlisted(writes.values);
	write(writes, request->controls());
}

void CameraControls::write(const Writes &writes, libcamera::ControlList &list) const
{
	namespace controls = libcamera::controls;
	const libcamera::ControlInfoMap &info = camera->controls();
	const ControlSettings &values = writes.values;

	forEachControlField([&](const char *, auto member, auto control, ControlWrite write) {
		if constexpr (!std::is_same_v<decltype(control), std::nullptr_t>) {
			if (!lists(*control))
				return;
			const uint32_t bit = fieldBit(member);
			if (const auto &value = values.*member) {
				list.set(*control, *value);
			} else if ((writes.handedBack & bit) && write == ControlWrite::Direct &&
				   !(bit & aeFields())) {
				// Back to the camera's own setting: the default it lists.
				if (std::optional<libcamera::ControlValue> def =
					    defaultOf(info, control->id()))
					list.set(control->id(), *def);
			}
		}
	});

	// libcamera 0.3 fixes the exposure time (or the gain) when a non-zero value is written
	// and hands it back to the AE algorithm at 0. From 0.5 ExposureTime and AnalogueGain take
	// effect only while ExposureTimeMode / AnalogueGainMode are Manual, and are ignored (not
	// even retained) in Auto: on such a camera every value written also writes its mode,
	// Manual for a value and Auto for 0, which keeps the 0.3 meaning. A value handed back is
	// written as the mode Auto, or as 0 where there is no mode. Auto is 0 and Manual 1 in
	// libcamera's enumerations.
	auto writeAe = [&](const std::optional<unsigned int> &mode, const auto &control,
			   const auto &value, uint32_t bit) {
		using V = typename std::decay_t<decltype(value)>::value_type;
		if (value) {
			if (mode)
				list.set(*mode, libcamera::ControlValue(
							*value == V(0) ? kModeAuto : kModeManual));
		} else if (writes.handedBack & bit) {
			if (mode)
				list.set(*mode, libcamera::ControlValue(kModeAuto));
			else if (lists(control))
				list.set(control, V(0));
		}
	};
	writeAe(exposureTimeMode, controls::ExposureTime, values.exposureTime,
		fieldBit(&ControlSettings::exposureTime));
	writeAe(analogueGainMode, controls::AnalogueGain, values.analogueGain,
		fieldBit(&ControlSettings::analogueGain));

	// Gains fix white balance; handing them back restarts automatic white balance.
	const bool gainsHandedBack = writes.handedBack & fieldBit(&ControlSettings::colourGains);
	if (values.colourGains && lists(controls::ColourGains))
		list.set(controls::ColourGains,
			 { (*values.colourGains)[0], (*values.colourGains)[1] });
	if ((values.colourGains || gainsHandedBack) && lists(controls::AwbEnable))
		list.set(controls::AwbEnable, !values.colourGains);

	// A camera without frame duration control (a USB camera) keeps its own frame rate. A
	// frame rate handed back lets the camera choose within its limits.
	if (lists(controls::FrameDurationLimits)) {
		if (values.targetFps) {
			const int64_t duration = frameDuration(*values.targetFps);
			list.set(controls::FrameDurationLimits, { duration, duration });
		} else if (writes.handedBack & fieldBit(&ControlSettings::targetFps)) {
			const libcamera::ControlInfo &limits =
				info.find(controls::FrameDurationLimits.id())->second;
			if (limits.min().type() == libcamera::ControlTypeInteger64 &&
			    limits.max().type() == libcamera::ControlTypeInteger64)
				list.set(controls::FrameDurationLimits,
					 { limits.min().get<int64_t>(),
					   limits.max().get<int64_t>() });
		}
	}
	// jpegQuality is the encoder's, not a camera control: nothing is written for it.
}

void CameraControls::reportUnlisted(const ControlSettings &values)
{
	namespace controls = libcamera::controls;
	std::vector<std::string> lines;
	{
		std::lock_guard<std::mutex> lock(mutex);
		auto check = [&](const char *key, uint32_t bit, bool present, bool listed,
				 const char *name) {
			if (!present || listed || (reportedUnlisted & bit))
				return;
			reportedUnlisted |= bit;
			lines.push_back(std::string("The camera has no ") + name +
					" control: " + key + " is not applied");
		};
		forEachControlField([&](const char *key, auto member, auto control, ControlWrite) {
			if constexpr (!std::is_same_v<decltype(control), std::nullptr_t>)
				check(key, fieldBit(member), bool(values.*member), lists(*control),
				      control->name().c_str());
		});
		check("colourGains", fieldBit(&ControlSettings::colourGains),
		      bool(values.colourGains), lists(controls::ColourGains), "ColourGains");
		check("targetFps", fieldBit(&ControlSettings::targetFps), bool(values.targetFps),
		      lists(controls::FrameDurationLimits), "FrameDurationLimits");
	}
	for (const std::string &line : lines)
		Diagnostics::standardError().report(line, line);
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
	caps.afModes = modeNames(info, controls::AfMode, { "manual", "auto", "continuous" });
	caps.awbModes = modeNames(info, controls::AwbMode,
				  { "auto", "incandescent", "tungsten", "fluorescent", "indoor",
				    "daylight", "cloudy", "custom" });
	caps.exposureModes =
		modeNames(info, controls::AeExposureMode, { "normal", "short", "long", "custom" });
	caps.brightness = rangeOf<float>(info, controls::Brightness);
	caps.contrast = rangeOf<float>(info, controls::Contrast);
	caps.saturation = rangeOf<float>(info, controls::Saturation);
	caps.sharpness = rangeOf<float>(info, controls::Sharpness);
	caps.colourGains = rangeOf<float>(info, controls::ColourGains);
	caps.targetFps = frameRateRange(info);
	return caps;
}

} // namespace lcam
