// The private side of libcamera's FrameBuffer in the simulation: planes, metadata, the
// request it belongs to, and the writable mapping the simulated camera draws into.
#pragma once

#include <memory>
#include <vector>

#include <libcamera/fence.h>
#include <libcamera/framebuffer.h>

namespace libcamera {

class FrameBuffer::Private : public Extensible::Private
{
	LIBCAMERA_DECLARE_PUBLIC(FrameBuffer)

public:
	Private(const std::vector<Plane> &planes, uint64_t cookie = 0);
	~Private() override;

	void setRequest(Request *request) { request_ = request; }
	void setFence(std::unique_ptr<Fence> fence) { fence_ = std::move(fence); }

	/* Maps the memory of the planes (one fd) for the camera to write; false on failure. */
	bool mapForWriting();
	uint8_t *writableData() const { return data_; }
	size_t writableLength() const { return length_; }

	std::vector<Plane> planes_;
	FrameMetadata metadata_;
	Request *request_ = nullptr;
	uint64_t cookie_;
	std::unique_ptr<Fence> fence_;
	/* Bytes of the image the camera last wrote (a JPEG's length); 0: the whole planes. */
	size_t bytesUsed_ = 0;

private:
	uint8_t *data_ = nullptr;
	size_t length_ = 0;
};

} /* namespace libcamera */
