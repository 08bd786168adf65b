// Placeholder engine: opens libcamera and reports what it finds.
#include "lcam/camera_manager_impl.h"

#include <iostream>

namespace lcam {

bool CameraManager::Impl::initialize(const CameraConfig &)
{
	cameraManager = std::make_shared<libcamera::CameraManager>();
	if (cameraManager->start() < 0) {
		lastError = "Failed to start camera manager. Check if camera service is running.";
	} else if (cameraManager->cameras().empty()) {
		lastError = "No cameras found. Verify camera is connected and drivers are loaded.";
	} else {
		lastError = "Capture is not available yet.";
	}
	std::cerr << lastError << std::endl;
	return false;
}

bool CameraManager::Impl::start(FrameCallback, ErrorCallback onError, StoppingCallback)
{
	return false;
}

void CameraManager::Impl::stop() {}

bool CameraManager::Impl::setControls(const ControlSettings &)
{
	return true;
}

ControlSettings CameraManager::Impl::getControls() const
{
	return {};
}

Capabilities CameraManager::Impl::getCapabilities() const
{
	return {};
}

} // namespace lcam
