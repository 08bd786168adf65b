// ImageLayout: where a frame's image lies in the mapped planes of its buffer, worked out by one
// function per layout of its pixels (planar and semi-planar 4:2:0, YUYV, RGB rows, compressed).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "lcam/stream_formats.h"
#include "lcam/stream_layout.h"

namespace lcam {

// One plane of a frame buffer as it is mapped: its first byte and its length.
struct MappedPlane {
	const uint8_t *data = nullptr;
	uint64_t length = 0;
};

// Where the image of one frame lies in its buffer's mapped planes.
struct ImageLayout {
	const uint8_t *data = nullptr; // first byte of the image (start of the first plane)
	uint64_t length = 0; // bytes of the image with packed rows: w*h*3 (RGB), w*h*3/2 (YUV)
	// Rgb uses plane 0; YUV 4:2:0 uses Y, Cb, Cr. Strides are bytes per row of each plane.
	std::array<const uint8_t *, 3> planes{};
	std::array<uint32_t, 3> strides{};
	// Rgb: rows of 3-byte pixels follow one another without padding, so the mapping is the
	// frame; otherwise BufferPool::writePackedRgb() packs the rows of bytesPerPixel-byte
	// pixels, or converts YUYV ones.
	bool packed = true;
	// The camera's own JPEG (MJPEG): plane 0 holds one image of the length the completed
	// buffer reports, at most `length` bytes.
	bool compressed = false;
	uint32_t bytesPerPixel = 3;		    // Rgb only
	ChromaLayout chroma = ChromaLayout::Planar; // YUV 4:2:0 only
};

// Each gives the image of a layout.width x layout.height frame in planes (at least one), or
// nothing when a stride is shorter than a row or a plane too short for its rows. A stride of 0
// in the layout means rows without padding.

// The camera's own JPEG: one image per buffer, as long as the completed buffer says, bounded by
// the first plane.
std::optional<ImageLayout> compressedImage(const std::vector<MappedPlane> &planes);
// YUYV for a JPEG or H.264 stream: 2 bytes per pixel in one plane.
std::optional<ImageLayout> yuyvImage(const std::vector<MappedPlane> &planes,
				     const StreamLayout &layout);
// An Rgb stream: rows of the format's pixels (3 or 4 bytes, or YUYV to convert) in one plane.
std::optional<ImageLayout> rgbRowsImage(const std::vector<MappedPlane> &planes,
					const StreamLayout &layout);
// NV12 / NV21: a luma plane and a plane of chroma pairs, in two planes or one.
std::optional<ImageLayout> semiPlanarImage(const std::vector<MappedPlane> &planes,
					   const StreamLayout &layout);
// YUV420: a luma plane and two chroma planes of half the rows and columns, in three planes or
// one.
std::optional<ImageLayout> planarImage(const std::vector<MappedPlane> &planes,
				       const StreamLayout &layout);

// The image by the one of the above that the stream's kind and format call for.
std::optional<ImageLayout> layOutImage(const std::vector<MappedPlane> &planes,
				       const StreamLayout &layout);

} // namespace lcam
