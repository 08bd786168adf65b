// Controls of newer libcamera versions, beside the 0.3 ones of control_ids.cc.
#include "newer_controls.h"

#include <libcamera/control_ids.h>

namespace sim {

// Defines two extra controls and joins them to libcamera's own in one id map, which
// controlByName() searches by name.
const libcamera::Control<int32_t> ExposureTimeMode(EXPOSURE_TIME_MODE, "ExposureTimeMode");
const libcamera::Control<int32_t> AnalogueGainMode(ANALOGUE_GAIN_MODE, "AnalogueGainMode");

const libcamera::ControlIdMap &allControls()
{
	// Built once, on the first call. The map holds the addresses of the two objects above, so they
	// must stay at namespace scope.
	static const libcamera::ControlIdMap all = [] {
		libcamera::ControlIdMap map = libcamera::controls::controls;
		map.emplace(EXPOSURE_TIME_MODE, &ExposureTimeMode);
		map.emplace(ANALOGUE_GAIN_MODE, &AnalogueGainMode);
		return map;
	}();
	return all;
}

const libcamera::ControlId *controlByName(const std::string &name)
{
	// Compares names exactly, including case.
	for (const auto &[number, id] : allControls())
		if (id->name() == name)
			return id;
	return nullptr;
}

} /* namespace sim */
