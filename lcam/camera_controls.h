// Control values of the engine: what has been given, what has been written, what the camera offers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <libcamera/camera.h>
#include <libcamera/controls.h>
#include <libcamera/request.h>

#include "lcam/camera_manager.h"

namespace lcam {

// The frame rate the engine sets up a camera for when the configuration gives none.
constexpr int32_t kDefaultTargetFps = 30;

// Copies every field present in `from` into `into`, replacing what `into` held for that field; a
// field `from` hands back loses its value in `into` and is marked handed back there.
void mergeSettings(ControlSettings &into, const ControlSettings &from);

// True when the record holds no value and hands nothing back.
bool isEmpty(const ControlSettings &settings);

// Writes only the controls the camera lists (Camera::controls()): libcamera's request list
// refuses any other with an error line on standard error, written on the thread that sets it,
// which a stalled standard error would then hold up.
//
// Threads: apply() runs on one thread at a time (the owner's during start, then the one that
// requeues completed requests); getControls() and getCapabilities() on the owner's thread. The
// mutex guards the two records only: apply() takes it to merge and to work out what to write,
// and writes into the request after releasing it.
class CameraControls
{
public:
	explicit CameraControls(std::shared_ptr<libcamera::Camera> camera);

	// Merges settings into the values accumulated so far and writes all of them that the
	// camera lists into the request's control list. An afTrigger is written once and then
	// forgotten; a handed-back field is written once as the camera's own setting (automatic
	// exposure, automatic white balance, the control's default) and then no more.
	void apply(const ControlSettings &settings, libcamera::Request *request);

	// The values last written into a request, those the camera does not list included.
	ControlSettings getControls() const;

	// The ranges and mode names of the controls the camera lists.
	Capabilities getCapabilities() const;

private:
	// What one request is given: the values in force, and the fields handed back since the
	// last request (ControlSettings::handedBack's bits).
	struct Writes {
		ControlSettings values;
		uint32_t handedBack = 0;
	};
	void write(const Writes &writes, libcamera::ControlList &list) const;
	bool lists(const libcamera::ControlId &id) const;
	// One stderr line, the first time, for each field the camera cannot take.
	void reportUnlisted(const ControlSettings &values);

	// Kept for the capability query; it outlives the engine's own reference, which stop()
	// drops.
	std::shared_ptr<libcamera::Camera> camera;
	// ExposureTimeMode and AnalogueGainMode, when the camera lists them (libcamera 0.5 on).
	const std::optional<unsigned int> exposureTimeMode;
	const std::optional<unsigned int> analogueGainMode;

	mutable std::mutex mutex;
	ControlSettings appliedSettings;
	ControlSettings accumulatedSettings;
	uint32_t handedBack = 0;       // fields handed back that no request has carried yet
	uint32_t reportedUnlisted = 0; // fields whose absence has been reported
};

} // namespace lcam
