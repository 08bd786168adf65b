// Control values of the engine: what has been given, what has been written, what the camera offers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <libcamera/camera.h>
#include <libcamera/request.h>

#include "lcam/camera_manager.h"

namespace lcam {

// Copies every field present in `from` into `into`, replacing what `into` held for that field.
void mergeSettings(ControlSettings &into, const ControlSettings &from);

// True when the record holds no value at all.
bool isEmpty(const ControlSettings &settings);

class CameraControls
{
public:
	explicit CameraControls(std::shared_ptr<libcamera::Camera> camera);

	// Merges settings into the values accumulated so far and writes all of them into the
	// request's control list. An afTrigger is written once and then forgotten.
	void apply(const ControlSettings &settings, libcamera::Request *request);

	// The values last written into a request.
	ControlSettings getControls() const;

	Capabilities getCapabilities() const;

private:
	// Kept for the capability query; it outlives the engine's own reference, which stop()
	// drops.
	std::shared_ptr<libcamera::Camera> camera;
	// ExposureTimeMode and AnalogueGainMode, when the camera lists them (libcamera 0.5 on).
	const std::optional<unsigned int> exposureTimeMode;
	const std::optional<unsigned int> analogueGainMode;
	const bool listsFrameDuration; // targetFps can be written

	mutable std::mutex mutex;
	ControlSettings appliedSettings;
	ControlSettings accumulatedSettings;
};

} // namespace lcam
