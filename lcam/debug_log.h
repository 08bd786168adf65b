// Debug lines for NODE_DEBUG=lentora: what the engine negotiated and wrote, and why a setup
// failed, for a program that already has the failure as an Error.
#pragma once

#include <string>

#include "lcam/camera_manager.h"

namespace lcam {

// True when NODE_DEBUG's value names the section "lentora" as Node's util.debuglog reads it:
// comma-separated names, case ignored, `*` matching any run of characters.
bool debugSectionEnabled(const std::string &nodeDebug, const std::string &section);

// Switches the debug lines on or off for the whole process; off until then.
void setDebugLog(bool enabled);
bool debugLogEnabled();

// Writes "LENTORA <pid>: <text>", as util.debuglog does, through the diagnostics writer: any
// thread, never waiting for stderr. Nothing when the debug lines are off.
void debugLog(const std::string &text);

// "brightness=0.2 colourGains=[1.5,2]": the fields present in settings, in the record's order.
std::string describeSettings(const ControlSettings &settings);

} // namespace lcam
