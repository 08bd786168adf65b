// CaptureBuffers: the frame buffers allocated for each configured stream, their mappings and the
// capture requests that carry one buffer of every stream.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <libcamera/camera.h>
#include <libcamera/framebuffer.h>
#include <libcamera/framebuffer_allocator.h>
#include <libcamera/request.h>
#include <libcamera/stream.h>

#include "lcam/configured_streams.h"
#include "lcam/mapped_buffer.h"

namespace lcam {

class CaptureBuffers
{
public:
	explicit CaptureBuffers(std::shared_ptr<libcamera::Camera> camera);
	~CaptureBuffers();

	CaptureBuffers(const CaptureBuffers &) = delete;
	CaptureBuffers &operator=(const CaptureBuffers &) = delete;

	// Allocates the buffers of every stream of config, maps those of the streams laid out in
	// streams (the raw stream's are never read, so never mapped) and makes one request per
	// buffer index that every stream has. False, with the reason on stderr, when a step fails;
	// free() then gives back what was taken.
	bool allocate(libcamera::CameraConfiguration &config, const ConfiguredStreams &streams);
	// Unmaps and frees every buffer and drops the requests; nothing when nothing is allocated.
	void free();

	const MappedBuffer *mapping(const libcamera::FrameBuffer *buffer) const;
	const std::vector<std::unique_ptr<libcamera::Request>> &requests() const
	{
		return requests_;
	}

private:
	std::shared_ptr<libcamera::Camera> camera;
	std::unique_ptr<libcamera::FrameBufferAllocator> allocator;
	std::map<libcamera::Stream *, std::vector<libcamera::FrameBuffer *>> streamBuffers;
	std::map<const libcamera::FrameBuffer *, MappedBuffer> mappings;
	// Point at the buffers: cleared before the buffers are freed.
	std::vector<std::unique_ptr<libcamera::Request>> requests_;
};

} // namespace lcam
