// libcamera's FrameBuffer: planes over file descriptors, per-frame metadata, cookie, fence.
#include "framebuffer_private.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include "log.h"

namespace libcamera {

// Keeps a frame buffer's state in its Private object, which the public methods reach through _d().
// The planes come in at construction, whereas the writable mapping exists only after
// mapForWriting() succeeds, and the destructor undoes it.
FrameBuffer::Private::Private(const std::vector<Plane> &planes, uint64_t cookie)
	: planes_(planes), cookie_(cookie)
{
	metadata_.status = FrameMetadata::FrameSuccess;
	metadata_.sequence = 0;
	metadata_.timestamp = 0;
}

FrameBuffer::Private::~Private()
{
	if (data_)
		munmap(data_, length_);
}

bool FrameBuffer::Private::mapForWriting()
{
	// Nothing to map counts as success, yet data_ stays null.
	if (planes_.empty())
		return true;
	// A single mapping from offset 0 to the furthest plane end avoids mmap's demand for
	// page-aligned offsets. Planes at 0 and 100 with lengths 100 and 50 need 150 bytes.
	size_t end = 0;
	for (const Plane &plane : planes_)
		end = std::max<size_t>(end, static_cast<size_t>(plane.offset) + plane.length);
	void *address =
		mmap(nullptr, end, PROT_READ | PROT_WRITE, MAP_SHARED, planes_[0].fd.get(), 0);
	if (address == MAP_FAILED) {
		sim::logLine("ERROR", "Buffer",
			     std::string("mmap of a frame buffer failed: ") + strerror(errno));
		return false;
	}
	data_ = static_cast<uint8_t *>(address);
	length_ = end;
	return true;
}

FrameBuffer::FrameBuffer(const std::vector<Plane> &planes, unsigned int cookie)
	: FrameBuffer(std::make_unique<Private>(planes, cookie))
{
}

FrameBuffer::FrameBuffer(std::unique_ptr<Private> d) : Extensible(std::move(d))
{
	// One metadata entry per plane, so both vectors share their indices.
	_d()->metadata_.planes_.resize(_d()->planes_.size());
}

const std::vector<FrameBuffer::Plane> &FrameBuffer::planes() const
{
	return _d()->planes_;
}

Request *FrameBuffer::request() const
{
	return _d()->request_;
}

const FrameMetadata &FrameBuffer::metadata() const
{
	return _d()->metadata_;
}

uint64_t FrameBuffer::cookie() const
{
	return _d()->cookie_;
}

void FrameBuffer::setCookie(uint64_t cookie)
{
	_d()->cookie_ = cookie;
}

std::unique_ptr<Fence> FrameBuffer::releaseFence()
{
	// Ownership passes to the caller; a second call returns null unless a new fence was set.
	return std::move(_d()->fence_);
}

Fence::Fence(UniqueFD fd) : fd_(std::move(fd)) {}

} /* namespace libcamera */
