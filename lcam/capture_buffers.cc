// Allocating and mapping the capture buffers, and the requests that carry them.
#include "lcam/capture_buffers.h"

#include <algorithm>
#include <iostream>

namespace lcam {

namespace {

constexpr unsigned int kRequestCount = 6;

void report(const char *message)
{
	std::cerr << message << std::endl;
}

} // namespace

CaptureBuffers::CaptureBuffers(std::shared_ptr<libcamera::Camera> cam)
	: camera(std::move(cam)),
	  allocator(std::make_unique<libcamera::FrameBufferAllocator>(camera))
{
}

CaptureBuffers::~CaptureBuffers()
{
	free();
}

bool CaptureBuffers::allocate(libcamera::CameraConfiguration &config,
			      const ConfiguredStreams &streams)
{
	for (libcamera::StreamConfiguration &entry : config) {
		libcamera::Stream *stream = entry.stream();
		if (allocator->allocate(stream) < 0) {
			report("Failed to allocate buffers for stream");
			return false;
		}

		// Recorded before mapping, so that free() gives the buffers back even when a
		// mapping fails half-way.
		std::vector<libcamera::FrameBuffer *> &list = streamBuffers[stream];
		list.clear();

		StreamLayout layout;
		if (const StreamLayout *known = streams.layout(stream))
			layout = *known;

		for (const std::unique_ptr<libcamera::FrameBuffer> &buffer :
		     allocator->buffers(stream)) {
			list.push_back(buffer.get());
			if (layout.type == StreamType::Raw)
				continue;
			std::optional<MappedBuffer> mapped = MappedBuffer::map(*buffer, layout);
			if (!mapped) {
				report("Failed to map buffer");
				return false;
			}
			mappings.insert_or_assign(buffer.get(), std::move(*mapped));
		}
	}

	// A pipeline may give fewer buffers than asked (uvcvideo gives every stream four): one
	// request per buffer index that every stream has, as libcamera's cam makes them.
	size_t requestCount = kRequestCount;
	for (const libcamera::StreamConfiguration &entry : config)
		requestCount = std::min(requestCount, streamBuffers[entry.stream()].size());
	for (size_t i = 0; i < requestCount; ++i) {
		std::unique_ptr<libcamera::Request> request = camera->createRequest(0);
		if (!request) {
			report("Failed to create capture request");
			return false;
		}

		for (const libcamera::StreamConfiguration &entry : config) {
			auto it = streamBuffers.find(entry.stream());
			if (it != streamBuffers.end() && it->second.size() > i)
				request->addBuffer(entry.stream(), it->second[i]);
		}

		requests_.push_back(std::move(request));
	}

	return true;
}

void CaptureBuffers::free()
{
	mappings.clear();

	// The requests point at the buffers: they go before the buffers do.
	requests_.clear();

	for (const auto &[stream, buffers] : streamBuffers)
		allocator->free(stream);
	streamBuffers.clear();
}

const MappedBuffer *CaptureBuffers::mapping(const libcamera::FrameBuffer *buffer) const
{
	auto it = mappings.find(buffer);
	return it == mappings.end() ? nullptr : &it->second;
}

} // namespace lcam
