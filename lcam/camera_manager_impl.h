// The engine behind the facade (placeholder until the capture engine lands).
#pragma once

#include <memory>
#include <string>

#include <libcamera/camera_manager.h>

#include "lcam/camera_manager.h"

namespace lcam {

class CameraManager::Impl
{
public:
	bool initialize(const CameraConfig &config);
	bool start(FrameCallback onFrame, ErrorCallback onError, StoppingCallback onStopping);
	void stop();
	bool setControls(const ControlSettings &settings);
	ControlSettings getControls() const;
	Capabilities getCapabilities() const;

	std::shared_ptr<libcamera::CameraManager> cameraManager;
	std::string lastError;
};

} // namespace lcam
