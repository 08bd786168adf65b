// A bounded queue of YUV 4:2:0 frames compressed to JPEG by one worker thread with TurboJPEG.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "lcam/camera_manager.h"

namespace lcam {

// One queued frame. The job owns its YUV copy through holder; destroying a job never calls
// its callback.
struct EncodeJob {
	const uint8_t *data;
	uint32_t width, height;
	int32_t quality;
	uint64_t timestamp;
	uint32_t sequence;
	FrameCallback callback;
	std::shared_ptr<std::vector<uint8_t>> holder;
};

// Source image planes of a YUV 4:2:0 frame, possibly with padded rows.
struct YuvPlanes {
	const uint8_t *data[3];
	uint32_t stride[3];
};

// Compresses queued frames on a worker thread and hands each JPEG image to the job's callback
// as a Frame of StreamType::Jpeg. A full queue blocks the producer; no job is dropped for room.
//
// Threads: one producer calls enqueue(), the worker is the only consumer, and one controlling
// thread calls start(), stop() and the destructor. Shutdown order: stop() clears `running`
// under the lock, wakes the worker and a waiting producer, calls the stopping handler, then
// joins the worker (which finishes the job it holds, callback included). Then it frees the
// frame memory that only a running encoder needs: the jobs left in the queue are released
// without their callbacks, and the output buffer is given back. A stopped encoder holds no
// frame memory; a later start() begins with an empty queue.
class JpegEncoder
{
public:
	// Throws std::runtime_error("Failed to initialize TurboJPEG") when no compressor can be
	// made. A capacity of 0 is treated as 1, since no job could ever be queued otherwise.
	explicit JpegEncoder(size_t maxQueueSize);
	~JpegEncoder();

	JpegEncoder(const JpegEncoder &) = delete;
	JpegEncoder &operator=(const JpegEncoder &) = delete;

	// Launches the worker; does nothing while it already runs.
	void start();
	// Ends the worker, waits for it and drops the jobs still queued (their callbacks are not
	// called); does nothing while stopped.
	void stop();

	// Packed layout: Y (w*h), Cb (w/2*h/2), Cr, rows without gaps.
	void enqueue(const uint8_t *yuv, uint32_t width, uint32_t height, int32_t quality,
		     uint64_t timestamp, uint32_t sequence, const FrameCallback &callback);
	// Same, from planes with their own strides: the one copy packs the rows.
	void enqueue(const YuvPlanes &planes, uint32_t width, uint32_t height, int32_t quality,
		     uint64_t timestamp, uint32_t sequence, const FrameCallback &callback);

	// Called by stop() once it has cleared `running`, before it joins the worker, so that the
	// owner of a frame callback that waits for the stopping thread can wake it.
	void setStoppingHandler(std::function<void()> handler);

	bool isRunning() const;
	size_t capacity() const; // effective capacity (0 is treated as 1)
	// Any thread: bytes of frame memory held now (queued YUV copies and the output buffer);
	// 0 once stop() has returned.
	size_t heldBytes() const;

private:
	struct HandleDeleter {
		void operator()(void *handle) const { tjDestroy(handle); }
	};

	void workerLoop();
	void encode(const EncodeJob &job);
	void push(std::shared_ptr<std::vector<uint8_t>> copy, uint32_t width, uint32_t height,
		  int32_t quality, uint64_t timestamp, uint32_t sequence,
		  const FrameCallback &callback);

	std::unique_ptr<void, HandleDeleter> handle;
	std::thread worker;
	std::deque<EncodeJob> queue;
	mutable std::mutex mutex;
	std::condition_variable cv;
	std::atomic<bool> running{false};
	std::vector<uint8_t> outputBuffer;
	std::atomic<size_t> outputBytes{0}; // outputBuffer's capacity, readable from any thread
	uint64_t maxQueueSize;
	std::function<void()> stoppingHandler; // guarded by mutex
};

} // namespace lcam
