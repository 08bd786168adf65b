// Reading the configuration object of new Camera(config) into the engine's record.
#pragma once

#include <napi.h>

#include "lcam/camera_manager.h"

// Fills record from config, key by key. Returns false at the first value the runtime cannot
// convert, with the runtime's error pending and nothing read after it.
bool ReadCameraConfig(Napi::Object config, lcam::CameraConfig &record);
