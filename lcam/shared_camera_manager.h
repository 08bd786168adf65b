// One started libcamera::CameraManager shared by every engine of the process, whichever copy of
// the addon it belongs to.
#pragma once

#include <memory>
#include <string>

#include <libcamera/camera_manager.h>

#include "lcam/setup_failure.h"

namespace lcam {

// libcamera aborts the process when a second CameraManager is constructed while one lives, so
// all engines share one, also across copies of the addon in one process (npm nests a second
// copy, perhaps of another version, when two dependants need different ones): the copy loaded
// first serves the others through a small versioned C interface. The first caller creates and
// starts the manager; it is stopped and destroyed when the last holder lets go.
//
// Returns null with the cause in failure when the manager does not start (ManagerStart; the
// next call tries again with a fresh manager) or when libcamera already has a manager that no
// copy of the addon made (ManagerInUse: another library of the process, or a copy of the addon
// too old to share), which libcamera would not survive a second of.
std::shared_ptr<libcamera::CameraManager> sharedCameraManager(SetupFailure &failure);

// The cameras that engines of this process have acquired, by id, so that a refused acquisition
// can say that the program itself holds the camera. Any thread.
void noteCameraHeld(const std::string &id, bool held);
bool cameraHeldHere(const std::string &id);

} // namespace lcam
