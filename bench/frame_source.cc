// Captures frames from the first camera through libcamera for the benchmark anchors.
#include "bench/frame_source.h"

#include <cstring>
#include <iostream>
#include <time.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <libcamera/control_ids.h>
#include <libcamera/formats.h>
#include <libcamera/framebuffer.h>
#include <libcamera/stream.h>

namespace bench {

using namespace libcamera;

namespace {

// Requests in flight, as the module keeps them.
constexpr unsigned kRequestCount = 6;

} // namespace

FrameSource::FrameSource() = default;

FrameSource::~FrameSource()
{
	// A failed open() returns with whatever it had built so far still held, so the destructor
	// relies on close() coping with a half-opened source.
	close();
}

bool FrameSource::open(const PixelFormat &format, unsigned width, unsigned height, int targetFps)
{
	manager_ = std::make_unique<CameraManager>();
	if (manager_->start() < 0 || manager_->cameras().empty()) {
		std::cerr << "anchor: no camera (run through bin/lentora-sim)" << std::endl;
		return false;
	}
	camera_ = manager_->cameras().front();
	if (camera_->acquire() != 0) {
		std::cerr << "anchor: cannot acquire the camera" << std::endl;
		return false;
	}
	acquired_ = true;

	// The module always configures the raw sensor stream first; do the same so that the
	// processed frames are the ones it gets.
	config_ = camera_->generateConfiguration({ StreamRole::Raw, StreamRole::StillCapture });
	if (!config_ || config_->size() != 2) {
		std::cerr << "anchor: cannot generate a configuration" << std::endl;
		return false;
	}
	// raw and out refer to entries inside config_, so whatever validate() changes shows through
	// them; the size check on out further down depends on that.
	StreamConfiguration &raw = config_->at(0);
	raw.size = Size(2304, 1296);
	raw.pixelFormat = formats::SBGGR10;
	raw.bufferCount = kRequestCount;
	StreamConfiguration &out = config_->at(1);
	out.size = Size(width, height);
	out.pixelFormat = format;
	out.bufferCount = kRequestCount;
	// An adjusted configuration passes here, since only Invalid is refused; a changed output size
	// is caught separately below.
	if (config_->validate() == CameraConfiguration::Invalid ||
	    camera_->configure(config_.get()) < 0) {
		std::cerr << "anchor: cannot configure the camera" << std::endl;
		return false;
	}
	if (out.size != Size(width, height)) {
		std::cerr << "anchor: the camera adjusted the stream to " << out.size.toString()
			  << std::endl;
		return false;
	}
	// The stream pointer is only set once configure() has succeeded, so it cannot be read earlier.
	stream_ = out.stream();

	allocator_ = std::make_unique<FrameBufferAllocator>(camera_);
	for (const StreamConfiguration &cfg : *config_) {
		if (allocator_->allocate(cfg.stream()) < 0) {
			std::cerr << "anchor: cannot allocate buffers" << std::endl;
			return false;
		}
	}

	// One mapping per buffer covering the whole frame from the first plane's offset, as the
	// module maps its buffers.
	const size_t frameBytes = format == formats::RGB888 ? size_t(width) * height * 3
							    : size_t(width) * height * 3 / 2;
	// At 1920x1080 each mapping is 6220800 bytes for RGB888 and 3110400 for YUV420.
	for (const std::unique_ptr<FrameBuffer> &buffer : allocator_->buffers(stream_)) {
		if (buffer->planes().empty())
			return false;
		const FrameBuffer::Plane &plane = buffer->planes().front();
		void *address = mmap(nullptr, frameBytes, PROT_READ, MAP_SHARED, plane.fd.get(),
				     plane.offset);
		if (address == MAP_FAILED) {
			std::cerr << "anchor: mmap failed: " << std::strerror(errno) << std::endl;
			return false;
		}
		MappedSpan span{ static_cast<const uint8_t *>(address), frameBytes };
		// The span is kept twice: spans_ gives the anchors an ordered list and close() its
		// unmapping list, mappings_ lets requestComplete() find the pixels of a completed buffer.
		spans_.push_back(span);
		mappings_[buffer.get()] = span;
	}

	// The module's frame duration rule: 1000000 / fps microseconds, 0 above one million fps.
	const int64_t duration = targetFps ? 1000000 / targetFps : 0;
	for (unsigned i = 0; i < kRequestCount; i++) {
		std::unique_ptr<Request> request = camera_->createRequest();
		if (!request)
			return false;
		for (const StreamConfiguration &cfg : *config_) {
			const auto &buffers = allocator_->buffers(cfg.stream());
			if (i < buffers.size())
				request->addBuffer(cfg.stream(), buffers[i].get());
		}
		// Equal minimum and maximum pin the frame duration: 30 fps gives 33333 us, while 2000000
		// gives 0 by integer division.
		request->controls().set(controls::FrameDurationLimits, { duration, duration });
		requests_.push_back(std::move(request));
	}
	camera_->requestCompleted.connect(this, &FrameSource::requestComplete);
	return true;
}

bool FrameSource::capture(unsigned count, std::chrono::milliseconds timeout)
{
	{
		// The counters are reset before the camera starts, because completions arrive on
		// libcamera's thread as soon as requests are queued.
		std::lock_guard<std::mutex> lock(mutex_);
		wanted_ = count;
		completed_ = 0;
	}
	if (camera_->start() < 0) {
		std::cerr << "anchor: cannot start the camera" << std::endl;
		return false;
	}
	running_ = true;
	for (std::unique_ptr<Request> &request : requests_)
		camera_->queueRequest(request.get());

	bool reached;
	{
		std::unique_lock<std::mutex> lock(mutex_);
		// The predicate also covers frames that all completed before this wait began.
		reached = done_.wait_for(lock, timeout, [this] { return completed_ >= wanted_; });
	}
	// The mutex is released by now: stop() waits for outstanding requests, and a completion
	// handler still running may need that lock.
	camera_->stop();
	running_ = false;
	if (!reached)
		std::cerr << "anchor: the camera delivered too few frames in time" << std::endl;
	return reached;
}

void FrameSource::requestComplete(Request *request)
{
	// stop() cancels the requests still queued; they carry no frame and must not be queued again.
	if (request->status() == Request::RequestCancelled)
		return;
	// Read before taking the lock, so that waiting for the mutex does not count as completion
	// delay.
	const uint64_t now = monotonicNs();
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Completions past the wanted count are dropped without requeueing, which leaves the saved
		// last frame untouched.
		if (completed_ >= wanted_)
			return;
		const auto timestamp = request->metadata().get(controls::SensorTimestamp);
		// The comparison keeps the unsigned subtraction from wrapping; a frame without a usable
		// timestamp adds no entry.
		if (timestamp && now >= uint64_t(*timestamp))
			completionDelays_.push_back(now - *timestamp);
		if (++completed_ == wanted_) {
			// The pixels are copied before the waiter wakes, and this request is not requeued, so
			// the camera cannot overwrite the buffer meanwhile.
			const FrameBuffer *buffer = request->findBuffer(stream_);
			auto it = mappings_.find(buffer);
			if (it != mappings_.end())
				lastFrame_.assign(it->second.data,
						  it->second.data + it->second.length);
			lastTimestamp_ =
				request->metadata().get(controls::SensorTimestamp).value_or(0);
			lastCompletionClock_ = now;
			done_.notify_all();
			return;
		}
	}
	// Keeps the buffers attached for the next round: a capture of 8 frames needs some of the 6
	// requests twice.
	request->reuse(Request::ReuseBuffers);
	camera_->queueRequest(request);
}

void FrameSource::close()
{
	if (running_) {
		camera_->stop();
		running_ = false;
	}
	if (camera_)
		camera_->requestCompleted.disconnect(this);
	// Pointers obtained through buffers() end here, whereas lastFrame() is a copy and outlives
	// close().
	for (const MappedSpan &span : spans_)
		munmap(const_cast<uint8_t *>(span.data), span.length);
	spans_.clear();
	mappings_.clear();
	// Requests point at the allocator's buffers, so they go first.
	requests_.clear();
	allocator_.reset();
	config_.reset();
	if (acquired_) {
		camera_->release();
		acquired_ = false;
	}
	// The camera reference must be dropped before the manager that created it is destroyed.
	camera_.reset();
	manager_.reset();
}

} // namespace bench
