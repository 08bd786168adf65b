// V4l2RawLayout: where a raw frame lies in an OUTPUT buffer of a V4L2 encoder (one plane: the
// luma rows at the device's stride, then the chroma after the device's luma rows), the copy into
// it, and whether a camera's dma-buf holds its frame that way already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lcam/frame_copy.h"

namespace lcam {

struct V4l2RawLayout {
	uint32_t format = 0; // V4L2_PIX_FMT_YUV420 or V4L2_PIX_FMT_NV12
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t stride = 0;   // bytes per luma row (bytesperline)
	uint32_t lumaRows = 0; // rows before the chroma: the height, or the driver's rounding of it
	size_t frameBytes = 0; // sizeimage
};

// Writes the width x height planar 4:2:0 frame into out, a buffer of the layout (chroma
// interleaved for NV12); padding bytes are left as they are.
void copyIntoLayout(const YuvPlanes &frame, const V4l2RawLayout &layout, uint8_t *out);

// Where a frame lies in the camera's dma-buf when the device can read it there as it is.
struct DmabufPlacement {
	int fd = -1;
	uint64_t offset = 0; // of the luma plane: the buffer's data_offset
	uint64_t bytes = 0;  // bytesused, counted from the buffer's start
	std::string problem; // why it cannot be read in place; empty when it can
};

// The frame's place in its dma-buf when its planes are the layout's: one buffer, the device's
// stride, each chroma plane where the device reads it, all of the layout's frame within the
// buffer. Otherwise the problem says what differs.
DmabufPlacement placeInDmabuf(const YuvPlanes &frame, const V4l2RawLayout &layout);

} // namespace lcam
