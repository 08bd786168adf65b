// Capture still running when the process exits without ending its JavaScript environments.
#pragma once

#include <memory>

#include "lcam/camera_manager.h"

class EventChannel;

// process.exit() on the main thread ends the process without running environment cleanup
// hooks: the engine's threads would go on while the libraries' static objects are destroyed.
// A camera registered here is stopped by an exit handler first. The handler is installed after
// the first camera has opened, so that it runs before the destructors of what libcamera set up.
void StopAtProcessExit(std::shared_ptr<EventChannel> events, lcam::CameraManager *camera);
void ForgetAtProcessExit(lcam::CameraManager *camera);
