// Controls of newer libcamera versions that the 0.3 headers the simulation is built against do
// not declare, and the id table that joins them to 0.3's own.
#pragma once

#include <libcamera/controls.h>

namespace sim {

/*
 * ExposureTimeMode and AnalogueGainMode (libcamera 0.5 on): Auto 0, Manual 1. Their numbers in
 * 0.5 are taken by other controls in 0.3's numbering, so they get numbers of their own above
 * every 0.3 id; programs find them by name, as they must across versions.
 */
enum NewerControlId : unsigned int {
	EXPOSURE_TIME_MODE = 30001,
	ANALOGUE_GAIN_MODE = 30002,
};
enum ControlMode : int32_t {
	ControlModeAuto = 0,
	ControlModeManual = 1,
};
extern const libcamera::Control<int32_t> ExposureTimeMode;
extern const libcamera::Control<int32_t> AnalogueGainMode;

/* libcamera's controls::controls and the newer controls above, by id. */
const libcamera::ControlIdMap &allControls();

/* The control of that name among allControls(), null when there is none. */
const libcamera::ControlId *controlByName(const std::string &name);

} /* namespace sim */
