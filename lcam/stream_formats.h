// The pixel formats the engine asks for, and those a camera may give instead that the engine
// can still turn into its output while it copies a frame.
#pragma once

#include <cstdint>

#include <libcamera/pixel_format.h>

#include "lcam/camera_manager.h"

namespace lcam {

// How the chroma samples of a YUV 4:2:0 frame are stored.
enum class ChromaLayout {
	Planar, // a Cb plane, then a Cr plane (YUV420)
	CbCr, // one plane of Cb, Cr pairs (NV12)
	CrCb, // one plane of Cr, Cb pairs (NV21)
};

// The format the engine asks for: SBGGR10 (raw), YUV420 (Jpeg), RGB888 (Rgb).
libcamera::PixelFormat requestedFormat(StreamType type);

// Whether frames of the format can be delivered as the stream's kind: the raw stream takes any
// format (it is never read); Jpeg takes YUV420, NV12 and NV21; Rgb takes RGB888 and XRGB8888.
bool deliverable(StreamType type, const libcamera::PixelFormat &format);

// Chroma storage of a deliverable Jpeg format.
ChromaLayout chromaLayout(const libcamera::PixelFormat &format);

// Bytes per pixel of a deliverable Rgb format: 3 (RGB888) or 4 (XRGB8888).
uint32_t rgbBytesPerPixel(const libcamera::PixelFormat &format);

} // namespace lcam
