// Captures frames from the first camera through libcamera, configured as the module configures
// its streams, so that the anchors work on the very frames the module sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <libcamera/camera.h>
#include <libcamera/camera_manager.h>
#include <libcamera/framebuffer_allocator.h>
#include <libcamera/pixel_format.h>
#include <libcamera/request.h>

#include "bench/clocks.h"

namespace bench {

// One read-only mapping of a capture buffer: the whole frame, planes packed one after another.
struct MappedSpan {
	const uint8_t *data = nullptr;
	size_t length = 0;
};

class FrameSource
{
public:
	FrameSource();
	~FrameSource();

	FrameSource(const FrameSource &) = delete;
	FrameSource &operator=(const FrameSource &) = delete;

	// Opens the first camera with a raw stream and one processed stream of the given format
	// (YUV420 or RGB888) and size; targetFps follows the module's rule (1000000 / fps us).
	bool open(const libcamera::PixelFormat &format, unsigned width, unsigned height,
		  int targetFps);
	// Runs the camera until `count` requests have completed; the last frame is copied out.
	bool capture(unsigned count, std::chrono::milliseconds timeout);
	void close();

	const std::vector<MappedSpan> &buffers() const { return spans_; }
	const std::vector<uint8_t> &lastFrame() const { return lastFrame_; }
	// Sensor timestamp of the last frame, and CLOCK_MONOTONIC when its completion ran.
	uint64_t lastTimestamp() const { return lastTimestamp_; }
	uint64_t lastCompletionClock() const { return lastCompletionClock_; }
	// For every completed frame: CLOCK_MONOTONIC at its completion less its sensor timestamp.
	const std::vector<uint64_t> &completionDelays() const { return completionDelays_; }

private:
	void requestComplete(libcamera::Request *request);

	std::unique_ptr<libcamera::CameraManager> manager_;
	std::shared_ptr<libcamera::Camera> camera_;
	std::unique_ptr<libcamera::CameraConfiguration> config_;
	std::unique_ptr<libcamera::FrameBufferAllocator> allocator_;
	std::vector<std::unique_ptr<libcamera::Request>> requests_;
	std::vector<MappedSpan> spans_;
	std::map<const libcamera::FrameBuffer *, MappedSpan> mappings_;
	libcamera::Stream *stream_ = nullptr;
	bool acquired_ = false;
	bool running_ = false;

	std::mutex mutex_;
	std::condition_variable done_;
	unsigned wanted_ = 0;
	unsigned completed_ = 0;
	std::vector<uint8_t> lastFrame_;
	uint64_t lastTimestamp_ = 0;
	uint64_t lastCompletionClock_ = 0;
	std::vector<uint64_t> completionDelays_;
};

} // namespace bench
