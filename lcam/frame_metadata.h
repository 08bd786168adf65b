// The per-request values the camera reports, read from a completed request's metadata.
#pragma once

#include <memory>

#include <libcamera/controls.h>

#include "lcam/camera_manager.h"

namespace lcam {

// The values of metadata that FrameMetadata holds; those the camera did not report stay absent.
std::shared_ptr<const FrameMetadata> readFrameMetadata(const libcamera::ControlList &metadata);

} // namespace lcam
