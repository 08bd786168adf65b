// A bounded queue of YUV frames (4:2:0, or 4:2:2 from YUYV) compressed to JPEG by worker threads
// with TurboJPEG.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "lcam/byte_vector_pool.h"
#include "lcam/camera_manager.h"
#include "lcam/frame_copy.h"
#include "lcam/stream_formats.h"

namespace lcam {

// One queued frame: either a packed YUV copy, owned through holder, or the planes of a capture
// buffer, kept readable by source (the capture request, held back from the camera) until the
// frame is compressed and handed on. Destroying a job never calls its callback.
struct EncodeJob {
	const uint8_t *data;
	uint32_t width, height;
	int subsampling; // TJSAMP_420, or TJSAMP_422 for a frame that came as YUYV
	int32_t quality;
	uint64_t timestamp;
	uint32_t sequence;
	FrameCallback callback;
	std::shared_ptr<std::vector<uint8_t>> holder;
	// Set (planes[0] not null) when the job reads a capture buffer in place: its planes and
	// what keeps them valid.
	const uint8_t *planes[3] = {};
	uint32_t strides[3] = {};
	std::shared_ptr<const void> source = {};
	// May be dropped for room when the newest frames come first (not a still asked for).
	bool droppable = true;
};

// Compresses queued frames on worker threads and hands each JPEG image to the job's callback
// as a Frame of StreamType::Jpeg. A full queue blocks the producer; no job is dropped for room,
// unless setDropOldest() asked for the newest frames first.
//
// Threads: one producer at a time calls enqueue() (the camera's delivery thread, or libcamera's
// thread in its place, never both at once); `threads` workers, each with its own TurboJPEG handle,
// take jobs from the one queue; one controlling thread calls start(), stop() and the
// destructor. Each job gets a ticket as a worker takes it, in queue order. A worker that has
// encoded a job files the frame under its ticket and goes on; whichever worker files the frame
// that is due delivers it and every frame filed after it in ticket order, one callback at a
// time, so that callbacks run in the order of the enqueue calls whichever worker finishes
// first, and a slow frame holds up no worker but the one that delivers. Workers take no job
// while 2 x threads - 1 taken jobs are still undelivered, which bounds the frames filed.
//
// Shutdown order: stop() clears `running` under the lock, wakes the workers and a waiting
// producer, calls the stopping handler, then joins every worker. A worker finishes the job it
// holds, callback included and in its turn (the turns ahead of it belong to workers that finish
// theirs too, and the last to file one delivers what is due), and takes no other. Then it frees the
// frame memory that only a running encoder needs: the jobs left in the queue are released without
// their callbacks, the output buffers are given back and the pools' idle vectors freed. A stopped
// encoder holds no frame memory; a later start() begins with an empty queue.
//
// Memory: at most `capacity()` jobs wait, and at most 2 x threads - 1 more are being encoded
// or wait, encoded, for their turn. YUV copies and JPEG images come from pools reused across
// frames, and each worker keeps one spare image vector with its pages touched, so a running
// capture does not touch fresh pages on a frame's way.
class JpegEncoder
{
public:
	// Throws std::runtime_error("Failed to initialize TurboJPEG") when no compressor can be
	// made. A capacity of 0 is treated as 1, since no job could ever be queued otherwise, and
	// so is a thread count of 0; more threads than kMaxEncoderThreads count as that many.
	explicit JpegEncoder(size_t maxQueueSize, unsigned int threads = 1);
	~JpegEncoder();

	JpegEncoder(const JpegEncoder &) = delete;
	JpegEncoder &operator=(const JpegEncoder &) = delete;

	// Launches the workers; does nothing while they already run. False when a thread cannot
	// be created, with the workers already launched ended again and the reason (which thread,
	// and the system's error) in reason.
	bool start(std::string *reason = nullptr);
	// Ends the workers, waits for them and drops the jobs still queued (their callbacks are
	// not called); does nothing while stopped.
	void stop();

	// Packed layout: Y (w*h), Cb (w/2*h/2), Cr, rows without gaps.
	void enqueue(const uint8_t *yuv, uint32_t width, uint32_t height, int32_t quality,
		     uint64_t timestamp, uint32_t sequence, const FrameCallback &callback);
	// Same, from planes with their own strides: the one copy packs the rows (and splits
	// interleaved chroma into its two planes). YUYV keeps its chroma of every row and is
	// encoded as 4:2:2.
	void enqueue(const YuvPlanes &planes, uint32_t width, uint32_t height, int32_t quality,
		     uint64_t timestamp, uint32_t sequence, const FrameCallback &callback,
		     bool droppable = true);
	// Same without a copy: the worker compresses straight from the planes (three separate
	// ones, ChromaLayout::Planar), which source keeps readable until the job lets it go, once
	// the frame has been compressed and filed for delivery (or when the job is dropped). False,
	// with nothing queued and source untouched, when the planes cannot be read in place; the
	// caller then copies.
	bool enqueueInPlace(const YuvPlanes &planes, uint32_t width, uint32_t height,
			    int32_t quality, uint64_t timestamp, uint32_t sequence,
			    const FrameCallback &callback, std::shared_ptr<const void> source,
			    bool droppable = true);
	// Whether enqueueInPlace() would take these planes (three full-range planes of a size
	// the encoder can compress).
	static bool readsInPlace(const YuvPlanes &planes, uint32_t width, uint32_t height);
	// Any thread: whether `jobs` more jobs would be queued now without waiting for room.
	bool hasRoom(size_t jobs) const;

	// Before start(): a full queue drops its oldest droppable job (copy or held planes
	// released, callback not called) to make room, instead of holding the producer. Frames then
	// come late by at most the queue's length, and capture never waits for the encoder.
	void setDropOldest(bool drop);

	// Producer's thread: waits until every job queued so far has been delivered (its callback
	// returned) or dropped, or until the encoder stops. The callbacks may wait for their
	// consumer meanwhile, so the caller must not be that consumer.
	void waitUntilDelivered();

	// Called by stop() once it has cleared `running`, before it joins the workers, so that the
	// owner of a frame callback that waits for the stopping thread can wake it.
	void setStoppingHandler(std::function<void()> handler);

	bool isRunning() const;
	size_t capacity() const; // effective capacity (0 is treated as 1)
	unsigned int threads() const;
	// Any thread: bytes of frame memory held now (queued YUV copies and the output buffers);
	// 0 once stop() has returned.
	size_t heldBytes() const;

private:
	struct HandleDeleter {
		void operator()(void *handle) const { tjDestroy(handle); }
	};
	struct OutputDeleter {
		void operator()(unsigned char *buffer) const { tjFree(buffer); }
	};

	// One worker thread and what only it uses while it runs.
	struct Worker {
		std::unique_ptr<void, HandleDeleter> handle;
		// TurboJPEG's own output buffer, never handed out: it allocates it at the first
		// frame and grows it (doubling) when an image does not fit, so it stays near the
		// size of the largest image rather than the worst case of 3 bytes a pixel.
		std::unique_ptr<unsigned char, OutputDeleter> output;
		// Bytes known to fit in output: the largest image written into it so far.
		unsigned long outputFits = 0;
		std::atomic<size_t> outputBytes{ 0 }; // outputFits, readable from any thread
		// The vector the next image is copied into, its pages already touched: made after
		// a frame is delivered, while the worker has nothing to do, so that the copy on the
		// next frame's way takes no page faults. A delivered image's bytes come back to the
		// pool only when V8 collects its Buffer, so without it nearly every image would
		// land in fresh pages.
		std::shared_ptr<std::vector<uint8_t>> spareImage;
		std::atomic<size_t> spareBytes{ 0 }; // its capacity, readable from any thread
		std::thread thread;
	};

	void workerLoop(Worker &worker);
	// Ends the first `launched` workers of a start() that could not launch them all.
	void abandonStart(size_t launched);
	bool encode(Worker &worker, const EncodeJob &job, Frame &frame);
	// The bytes of an image of jpegSize: the worker's spare when the image fits it with
	// little to spare, else a copy from the pool.
	std::shared_ptr<std::vector<uint8_t>> imageBytes(Worker &worker, const unsigned char *jpeg,
							 unsigned long jpegSize);
	// Makes the worker's spare for an image like the one of lastSize bytes.
	void prepareSpare(Worker &worker, size_t lastSize);
	// An encoded frame (or, when frame is null, a dropped job) filed for delivery.
	struct Encoded {
		FrameCallback callback;
		std::optional<Frame> frame;
	};
	void fileAndDeliver(uint64_t ticket, Encoded encoded);
	bool mayTakeJob() const; // under mutex
	void push(EncodeJob job);

	std::vector<std::unique_ptr<Worker>> workers;
	std::deque<EncodeJob> queue;
	mutable std::mutex mutex;
	std::condition_variable jobQueued; // workers wait for a job
	std::condition_variable roomMade;  // the producer waits for room
	std::condition_variable delivered; // waitUntilDelivered() waits for nextDelivery
	std::atomic<bool> running{ false };
	uint64_t maxQueueSize;
	uint64_t nextTicket = 0;	   // guarded by mutex: given to the next job taken
	uint64_t nextDelivery = 0;	   // guarded by mutex: the ticket whose callback is due
	std::map<uint64_t, Encoded> filed; // guarded by mutex: encoded frames by ticket
	bool delivering = false;	   // guarded by mutex: a worker is delivering filed frames
	std::function<void()> stoppingHandler; // guarded by mutex
	bool dropOldest = false;	       // set before start()
	ByteVectorPool yuvCopies;  // job copies: at most a few idle, since they return one by one
	ByteVectorPool jpegImages; // delivered images: they return in batches, at collections
};

} // namespace lcam
