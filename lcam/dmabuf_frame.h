// DmabufFrame: where a frame's planes lie in the dma-buf descriptors the camera gave, so that a
// device can read the frame where the camera put it instead of a copy.
#pragma once

#include <cstdint>

namespace lcam {

// The descriptors of a frame buffer's first three planes (Y, Cb, Cr; or Y and the chroma pairs),
// owned by libcamera's FrameBuffer, which outlives every frame read from it.
struct DmabufFrame {
	int fd[3] = { -1, -1, -1 };
	uint64_t offset[3] = {}; // where each plane starts in its descriptor
	uint64_t size[3] = {};	 // bytes of the object behind each descriptor; 0 when unknown
	unsigned int planes = 0;
};

} // namespace lcam
