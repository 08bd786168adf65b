// libcamera's FrameBufferAllocator: buffers for the streams of a configured camera, at most
// one set per stream.
#include <cerrno>

#include <libcamera/framebuffer_allocator.h>

#include "camera_private.h"
#include "json.h"
#include "log.h"

namespace libcamera {

FrameBufferAllocator::FrameBufferAllocator(std::shared_ptr<Camera> camera)
	: camera_(std::move(camera))
{
}

FrameBufferAllocator::~FrameBufferAllocator()
{
	/* Buffers go with the allocator; trace them as freed like an explicit free(). */
	while (!buffers_.empty())
		if (free(buffers_.begin()->first) < 0)
			buffers_.erase(buffers_.begin());
}

int FrameBufferAllocator::allocate(Stream *stream)
{
	const auto &[it, inserted] = buffers_.try_emplace(stream);
	if (!inserted) {
		sim::logLine("ERROR", "Allocator", "Buffers already allocated for stream");
		return -EBUSY;
	}
	int ret = camera_->exportFrameBuffers(stream, &it->second);
	if (ret == -EINVAL)
		sim::logLine("ERROR", "Allocator",
			     "Stream is not part of " + camera_->id() + " active configuration");
	if (ret < 0)
		buffers_.erase(it);
	return ret;
}

int FrameBufferAllocator::free(Stream *stream)
{
	auto it = buffers_.find(stream);
	if (it == buffers_.end())
		return -EINVAL;

	Camera::Private *d = camera_->_d();
	{
		/* The camera thread draws into these buffers while it runs: keep them until stop.
		 */
		std::lock_guard<std::mutex> lock(d->stateMutex_);
		if (d->state_ == Camera::Private::Running ||
		    d->state_ == Camera::Private::Stopping) {
			sim::logLine("ERROR", "Allocator",
				     "Cannot free buffers while the camera runs");
			return -EBUSY;
		}
	}
	size_t count = it->second.size();
	buffers_.erase(it);

	const Camera::Private::ActiveStream *active = d->activeStream(stream);
	d->session().event("{\"event\":\"free\",\"camera\":" + sim::jsonQuote(d->id_) +
			   (active ? ",\"stream\":" + std::to_string(active->index) : "") +
			   ",\"count\":" + std::to_string(count) + "}");
	return 0;
}

const std::vector<std::unique_ptr<FrameBuffer>> &FrameBufferAllocator::buffers(Stream *stream) const
{
	static const std::vector<std::unique_ptr<FrameBuffer>> empty;
	auto it = buffers_.find(stream);
	return it == buffers_.end() ? empty : it->second;
}

} /* namespace libcamera */
