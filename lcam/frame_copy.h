// Copies of frames out of mapped capture buffers into the packed layouts the engine delivers:
// YUV 4:2:0 as three planes, RGB as 3 bytes per pixel.
#pragma once

#include <cstdint>
#include <string>

#include "lcam/jpeg_encoder.h"

namespace lcam {

// Why the planes cannot be read as a width x height 4:2:0 frame (a missing plane, a stride
// shorter than a row), or empty when they can.
std::string yuvPlanesProblem(const YuvPlanes &planes, uint32_t width, uint32_t height);

// Writes the frame as packed planes into out (width * height * 3 / 2 bytes): Y, then Cb, then
// Cr, rows without gaps. Interleaved chroma (NV12, NV21) is split into the two planes here.
void packYuv420(const YuvPlanes &planes, uint32_t width, uint32_t height, uint8_t *out);

// Writes height rows of width pixels of bytesPerPixel bytes (3, or 4 with a fourth byte to
// drop), stride bytes apart, as 3-byte pixels without gaps into out (width * height * 3 bytes).
void packRgbRows(const uint8_t *in, uint32_t stride, uint32_t bytesPerPixel, uint32_t width,
		 uint32_t height, uint8_t *out);

} // namespace lcam
