// One started libcamera::CameraManager shared by every engine of the process.
#pragma once

#include <memory>

#include <libcamera/camera_manager.h>

namespace lcam {

// libcamera aborts the process when a second CameraManager is constructed while one lives, so
// all engines share one. The first caller creates and starts it; it is stopped and destroyed
// when the last holder lets go. Returns null when the manager fails to start; the next call
// tries again with a fresh manager.
std::shared_ptr<libcamera::CameraManager> sharedCameraManager();

} // namespace lcam
