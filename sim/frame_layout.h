// Pixel formats of the simulated camera and the memory layout of one frame of each: planes,
// strides and frame size.
#pragma once

#include <string>
#include <vector>

#include <libcamera/geometry.h>
#include <libcamera/pixel_format.h>

#include "pattern.h"

namespace sim {

struct PlaneLayout {
	unsigned int offset = 0;
	unsigned int length = 0;
	unsigned int stride = 0;
};

struct FrameLayout {
	std::vector<PlaneLayout> planes;
	unsigned int stride = 0; /* of the first plane, as StreamConfiguration reports it */
	unsigned int frameSize = 0;
};

/* How a format stores its samples. */
enum class FormatFamily {
	RawBayer, /* 16-bit words, one sample each (FormatInfo::bitDepth bits, low-aligned) */
	RawBayerCsi2Packed, /* CSI-2 packed 10-bit: 4 samples in 5 bytes (4 high bytes, then LSBs)
			     */
	Rgb,		    /* packed RGB, byte order in FormatInfo::rgb */
	YuvPlanar420,	    /* Y, then U, then V planes */
	YuvSemiPlanar420,   /* Y plane, then one plane of interleaved chroma pairs */
	YuvPacked422,	    /* Y0 U Y1 V per pair of pixels */
	Compressed,	    /* a JPEG image per frame (MJPEG): one plane sized for the worst case */
};

struct FormatInfo {
	libcamera::PixelFormat format;
	FormatFamily family;
	unsigned int bytesPerPixel; /* of the first plane */
	RgbOrder rgb;		    /* Rgb only */
	bool vFirst;		    /* chroma pairs V, U (NV21) */
	unsigned int bitDepth = 0;  /* raw only: bits per sample */
};

/* The format's description; null for a format the simulation does not produce. */
const FormatInfo *formatInfo(const libcamera::PixelFormat &format);

/* Formats the simulated camera produces. */
bool isRawFormat(const libcamera::PixelFormat &format);
/*
 * Any format a sensor delivers unprocessed, by libcamera's name: Bayer (S + four of R, G, B,
 * any depth and packing) and monochrome (R8 to R16, MONO_...), whether the simulation draws
 * it or not.
 */
bool isSensorFormat(const libcamera::PixelFormat &format);
bool isProcessedFormat(const libcamera::PixelFormat &format);
bool isYuvFormat(const libcamera::PixelFormat &format);

/* The processed formats, in the order a stream lists them. */
const std::vector<libcamera::PixelFormat> &processedFormats();

/*
 * Layout of a frame of the given format and size, the rows of the first plane padded to a
 * multiple of rowAlignment bytes (chroma rows: half that stride for YUV420, the same for
 * NV12 and NV21). False for a format the simulation does not produce.
 */
bool frameLayout(const libcamera::PixelFormat &format, const libcamera::Size &size,
		 unsigned int rowAlignment, FrameLayout *layout);

/* The format as its four-character code, e.g. "YU12". */
std::string fourccString(const libcamera::PixelFormat &format);

} /* namespace sim */
