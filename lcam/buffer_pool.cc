// BufferPool: the configuration and the buffers it owns, and RGB rows packed out of a mapping.
#include "lcam/buffer_pool.h"

#include "lcam/frame_copy.h"
#include "lcam/stream_formats.h"

namespace lcam {

BufferPool::BufferPool(std::shared_ptr<libcamera::Camera> cam)
	: camera(std::move(cam)), buffers(camera)
{
}

bool BufferPool::allocate()
{
	libcamera::CameraConfiguration *config = streams_.configuration();
	return config && buffers.allocate(*config, streams_);
}

void BufferPool::writePackedRgb(const libcamera::Stream *stream, const MappedBuffer &mapped,
				uint8_t *out) const
{
	const StreamLayout *layout = streamLayout(stream);
	if (!layout)
		return;
	if (chromaLayout(layout->format) == ChromaLayout::Packed422)
		convertYuyvToRgb(mapped.planes[0], mapped.strides[0], layout->width, layout->height,
				 layout->colours, out);
	else
		packRgbRows(mapped.planes[0], mapped.strides[0], mapped.bytesPerPixel,
			    layout->width, layout->height, out);
}

} // namespace lcam
