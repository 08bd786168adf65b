// The metadata object of a frame event: what the camera reported for the frame's request.
#pragma once

#include <napi.h>

#include "lcam/camera_manager.h"

// One key per value the camera reported, none for a value it did not; numbers throughout,
// colourGains as [red, blue].
Napi::Object FrameMetadataToObject(Napi::Env env, const lcam::FrameMetadata &metadata);
