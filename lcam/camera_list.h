// The cameras libcamera lists: what each reports about itself, and the one a selection names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <libcamera/camera.h>

#include "lcam/camera_manager.h"

namespace lcam {

CameraInfo describeCamera(const libcamera::Camera &camera);

// The camera of cameras that selection names; null when it names none, with the reason (which
// says what was asked and how many cameras there are) in reason.
std::shared_ptr<libcamera::Camera>
selectCamera(const std::vector<std::shared_ptr<libcamera::Camera>> &cameras,
	     const CameraSelection &selection, std::string &reason);

} // namespace lcam
