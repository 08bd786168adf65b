// The pixel formats the engine asks for, and those a camera may give instead that the engine
// can still turn into its output while it copies a frame.
#pragma once

#include <cstdint>
#include <vector>

#include <libcamera/pixel_format.h>

#include "lcam/camera_manager.h"

namespace lcam {

// How the chroma samples of a YUV 4:2:0 frame are stored.
enum class ChromaLayout {
	Planar,	   // a Cb plane, then a Cr plane (YUV420)
	CbCr,	   // one plane of Cb, Cr pairs (NV12)
	CrCb,	   // one plane of Cr, Cb pairs (NV21)
	Packed422, // one plane of Y0 Cb Y1 Cr per pair of pixels (YUYV), every row
};

// The format the engine asks for: SBGGR10 (raw), YUV420 (Jpeg), RGB888 (Rgb).
libcamera::PixelFormat requestedFormat(StreamType type);

// Whether frames of the format can be delivered as the stream's kind: the raw stream takes any
// format (it is never read); Jpeg takes YUV420, NV12, NV21, YUYV and MJPEG (handed through as
// the camera made it); H264 the same but MJPEG; Rgb takes RGB888, XRGB8888 and YUYV.
bool deliverable(StreamType type, const libcamera::PixelFormat &format);

// The format to ask for among those a stream offers, best first: for Jpeg YUV420, MJPEG, NV12,
// NV21, YUYV; for H264 the same but MJPEG; for Rgb RGB888, XRGB8888, YUYV. The engine's own when
// the stream lists none of them (or none at all), for validation to adjust.
libcamera::PixelFormat chosenFormat(StreamType type,
				    const std::vector<libcamera::PixelFormat> &offered);

// The camera's own JPEG frames (MJPEG).
bool isMjpeg(const libcamera::PixelFormat &format);

// Chroma storage of a deliverable Jpeg format.
ChromaLayout chromaLayout(const libcamera::PixelFormat &format);

// Bytes per pixel of a deliverable Rgb format: 3 (RGB888), 4 (XRGB8888) or 2 (YUYV, converted).
uint32_t rgbBytesPerPixel(const libcamera::PixelFormat &format);

} // namespace lcam
