// One started libcamera::CameraManager shared by every engine of the process.
#pragma once

#include <memory>
#include <string>

#include <libcamera/camera_manager.h>

namespace lcam {

// libcamera aborts the process when a second CameraManager is constructed while one lives, so
// all engines share one. The first caller creates and starts it; it is stopped and destroyed
// when the last holder lets go. Returns null when the manager fails to start; the next call
// tries again with a fresh manager.
std::shared_ptr<libcamera::CameraManager> sharedCameraManager();

// The cameras that engines of this process have acquired, by id, so that a refused acquisition
// can say that the program itself holds the camera. Any thread.
void noteCameraHeld(const std::string &id, bool held);
bool cameraHeldHere(const std::string &id);

} // namespace lcam
