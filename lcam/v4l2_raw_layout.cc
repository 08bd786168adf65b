// The V4L2 encoder's raw frame layout: the copy into it and the test of a camera's buffer.
#include "lcam/v4l2_raw_layout.h"

#include <cstring>
#include <sys/stat.h>

#include <linux/videodev2.h>

namespace lcam {

namespace {

// Whether two descriptors are the same buffer: libcamera may give each plane a descriptor of
// its own for one dma-buf.
bool sameObject(int a, int b)
{
	if (a == b)
		return true;
	struct stat first, second;
	return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
	       first.st_ino == second.st_ino;
}

} // namespace

void copyIntoLayout(const YuvPlanes &frame, const V4l2RawLayout &layout, uint8_t *out)
{
	const uint32_t w = layout.width, h = layout.height;
	const uint8_t *cb = frame.data[1];
	const uint8_t *cr = frame.data[2];
	const size_t cbStride = frame.stride[1], crStride = frame.stride[2];
	for (uint32_t y = 0; y < h; y++)
		std::memcpy(out + size_t(y) * layout.stride,
			    frame.data[0] + size_t(y) * frame.stride[0], w);
	uint8_t *chroma = out + size_t(layout.stride) * layout.lumaRows;
	if (layout.format == V4L2_PIX_FMT_YUV420) {
		const uint32_t chromaStride = layout.stride / 2;
		uint8_t *crOut = chroma + size_t(chromaStride) * (layout.lumaRows / 2);
		for (uint32_t y = 0; y < h / 2; y++) {
			std::memcpy(chroma + size_t(y) * chromaStride, cb + y * cbStride, w / 2);
			std::memcpy(crOut + size_t(y) * chromaStride, cr + y * crStride, w / 2);
		}
		return;
	}
	for (uint32_t y = 0; y < h / 2; y++) {
		uint8_t *row = chroma + size_t(y) * layout.stride;
		const uint8_t *cbRow = cb + y * cbStride;
		const uint8_t *crRow = cr + y * crStride;
		for (uint32_t x = 0; x < w / 2; x++) {
			row[2 * x] = cbRow[x];
			row[2 * x + 1] = crRow[x];
		}
	}
}

DmabufPlacement placeInDmabuf(const YuvPlanes &frame, const V4l2RawLayout &layout)
{
	DmabufPlacement placement;
	const DmabufFrame *dmabuf = frame.dmabuf;
	if (!dmabuf || dmabuf->planes == 0 || dmabuf->fd[0] < 0) {
		placement.problem = "the frame is not in a dma-buf";
		return placement;
	}
	// Interleaved chroma reaches the encoder split into planes, in its own memory.
	if (frame.chroma != ChromaLayout::Planar || layout.format != V4L2_PIX_FMT_YUV420) {
		placement.problem =
			frame.chroma != ChromaLayout::Planar
				? "the camera's chroma is interleaved"
				: "the device reads NV12, the camera gives planar YUV420";
		return placement;
	}
	const uint32_t chromaStride = layout.stride / 2;
	if (frame.stride[0] != layout.stride || frame.stride[1] != chromaStride ||
	    frame.stride[2] != chromaStride) {
		placement.problem = "the camera's rows are " + std::to_string(frame.stride[0]) +
				    " bytes apart, the device's " + std::to_string(layout.stride);
		return placement;
	}
	// One descriptor for the three planes, or descriptors of one buffer.
	const unsigned int planes = dmabuf->planes;
	const int fd = dmabuf->fd[0];
	uint64_t offset[3] = { dmabuf->offset[0], 0, 0 };
	for (unsigned int plane = 1; plane < 3; plane++) {
		if (plane < planes && !sameObject(dmabuf->fd[plane], fd)) {
			placement.problem = "the camera's planes are in separate buffers";
			return placement;
		}
		// Planes a buffer does not list lie where the pointers say, behind the luma.
		offset[plane] = plane < planes
					? dmabuf->offset[plane]
					: offset[0] + uint64_t(frame.data[plane] - frame.data[0]);
	}
	const uint64_t lumaBytes = uint64_t(layout.stride) * layout.lumaRows;
	const uint64_t cbBytes = uint64_t(chromaStride) * (layout.lumaRows / 2);
	if (offset[1] != offset[0] + lumaBytes || offset[2] != offset[1] + cbBytes) {
		const uint64_t cbRow =
			offset[1] > offset[0] ? (offset[1] - offset[0]) / layout.stride : 0;
		placement.problem = "the camera's chroma follows " + std::to_string(cbRow) +
				    " rows of luma, the device reads it after " +
				    std::to_string(layout.lumaRows);
		return placement;
	}
	const uint64_t end = offset[0] + layout.frameBytes;
	if (dmabuf->size[0] == 0 || end > dmabuf->size[0]) {
		placement.problem = "the camera's buffer of " + std::to_string(dmabuf->size[0]) +
				    " bytes is shorter than the device's frame of " +
				    std::to_string(layout.frameBytes) + " from byte " +
				    std::to_string(offset[0]);
		return placement;
	}
	placement.fd = fd;
	placement.offset = offset[0];
	placement.bytes = end;
	return placement;
}

} // namespace lcam
