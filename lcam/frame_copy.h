// Copies of frames out of mapped capture buffers into the packed layouts the engine delivers:
// YUV 4:2:0 or 4:2:2 as three planes, RGB as 3 bytes per pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lcam/dmabuf_frame.h"
#include "lcam/stream_formats.h"

namespace lcam {

// Source image planes of a YUV frame, possibly with padded rows. With interleaved chroma (NV12,
// NV21) data[1] and stride[1] hold the plane of pairs and data[2] is unused; YUYV is plane 0
// alone. Limited-range samples (16 to 235, chroma 16 to 240) are stretched to the full range of
// a JPEG file's Y'CbCr as they are copied for the JPEG encoder.
struct YuvPlanes {
	const uint8_t *data[3];
	uint32_t stride[3];
	ChromaLayout chroma = ChromaLayout::Planar;
	bool fullRange = true;
	// The camera's buffer the planes are mapped from, for a device that reads it itself; null
	// for frames in the process's own memory (a copy).
	const DmabufFrame *dmabuf = nullptr;
};

// Why the planes cannot be read as a width x height 4:2:0 frame (a missing plane, a stride
// shorter than a row), or empty when they can.
std::string yuvPlanesProblem(const YuvPlanes &planes, uint32_t width, uint32_t height);

// The planes of a packed 4:2:0 frame at data (what packYuv420 writes): Y, then Cb, then Cr,
// rows without gaps.
YuvPlanes packedYuv420Planes(const uint8_t *data, uint32_t width, uint32_t height);

// Writes the frame as packed planes into out (width * height * 3 / 2 bytes): Y, then Cb, then
// Cr, rows without gaps. Interleaved chroma (NV12, NV21) is split into the two planes here.
void packYuv420(const YuvPlanes &planes, uint32_t width, uint32_t height, uint8_t *out);

// Writes a YUYV frame (planes.data[0]) as packed 4:2:2 planes into out (width * height * 2
// bytes): Y, then Cb and Cr of width / 2 samples for every row, rows without gaps.
void packYuv422(const YuvPlanes &planes, uint32_t width, uint32_t height, uint8_t *out);

// Stretches limited-range samples in place to the full range: lumaBytes of luma (16 to 235
// become 0 to 255), then chromaBytes of chroma (16 to 240 become 0 to 255 around 128).
void stretchToFullRange(uint8_t *samples, size_t lumaBytes, size_t chromaBytes);

// The Y'CbCr to RGB matrix of a stream's colour space: BT.601 or BT.709, full or limited range.
struct YuvToRgb {
	bool rec709 = false;
	bool fullRange = true;
};

// Converts height rows of width YUYV pixels (Y0 Cb Y1 Cr per pair), stride bytes apart, into
// 3-byte pixels stored blue, green, red without gaps in out (width * height * 3 bytes). In
// 16.16 fixed point, with Y' = Y - 16 for limited range and Cb, Cr less 128:
//   R = (kY * Y' + kRCr * Cr + 32768) >> 16, G = (kY * Y' + kGCb * Cb + kGCr * Cr + 32768) >> 16,
//   B = (kY * Y' + kBCb * Cb + 32768) >> 16, each clamped to 0..255.
void convertYuyvToRgb(const uint8_t *in, uint32_t stride, uint32_t width, uint32_t height,
		      const YuvToRgb &matrix, uint8_t *out);

// Writes height rows of width pixels of bytesPerPixel bytes (3, or 4 with a fourth byte to
// drop), stride bytes apart, as 3-byte pixels without gaps into out (width * height * 3 bytes).
void packRgbRows(const uint8_t *in, uint32_t stride, uint32_t bytesPerPixel, uint32_t width,
		 uint32_t height, uint8_t *out);

} // namespace lcam
