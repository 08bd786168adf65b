// H264Encoder: a bounded queue of YUV 4:2:0 frames encoded to H.264 by one worker thread.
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

#include "lcam/byte_vector_pool.h"
#include "lcam/camera_manager.h"
#include "lcam/frame_copy.h"
#include "lcam/h264_codec.h"

namespace lcam {

// Encodes queued frames with one codec session and hands each access unit to the job's
// callback as a Frame of StreamType::H264, with Frame::keyframe set on IDR pictures. A video
// stream is one chain of frames that refer to each other, so one worker encodes them in the
// order of the enqueue() calls; a full queue blocks the producer until the worker has taken half
// of it, and no job is dropped for room.
//
// Threads: one producer calls enqueue(); the worker thread encodes and calls the callbacks;
// requestKeyframe() may come from any thread; one controlling thread calls start(), stop() and
// the destructor.
//
// Shutdown order: stop() clears `running` under the lock, wakes the worker and a waiting
// producer, calls the stopping handler (so that a callback waiting for the stopping thread gives
// up), then joins the worker, which finishes the frame it holds, callback included, and takes no
// other. Then the jobs left in the queue are released without their callbacks and the pools'
// idle vectors freed: a stopped encoder holds no frame memory.
class H264Encoder
{
public:
	// Frames that may wait for the worker: each is a YUV copy of the whole frame (3 MB at
	// 1080p), and a video encoder that falls behind does not catch up by queueing more.
	static constexpr size_t kQueueSize = 8;

	// Makes a session to go on with when the one in use is lost (a hardware encoder that went
	// away); null with the reason when it cannot.
	using Fallback = std::function<std::unique_ptr<H264Codec>(std::string &error)>;

	// The encoder takes the session; settings are the session's own.
	H264Encoder(std::unique_ptr<H264Codec> codec, const H264Settings &settings,
		    size_t maxQueueSize = kQueueSize, Fallback fallback = {});
	~H264Encoder();

	H264Encoder(const H264Encoder &) = delete;
	H264Encoder &operator=(const H264Encoder &) = delete;

	// Launches the worker; does nothing while it runs. The first frame encoded after a start
	// is a keyframe.
	void start();
	// Ends the worker, waits for it and drops the jobs still queued; does nothing while
	// stopped.
	void stop();

	// Copies the frame (packing its rows and splitting interleaved chroma into two planes:
	// openh264 takes planar 4:2:0 only) and queues it; once the queue is full, waits until
	// it is half empty.
	void enqueue(const YuvPlanes &planes, uint64_t timestamp, uint32_t sequence,
		     const FrameCallback &callback);
	// Same without a copy: the worker encodes straight from the planes (three separate ones,
	// ChromaLayout::Planar), which source keeps readable until the job lets it go, right after
	// its encode (or when the job is dropped). False, with nothing queued and source untouched,
	// when the planes cannot be read in place or the encoder is stopped; the caller then
	// copies.
	bool enqueueInPlace(const YuvPlanes &planes, uint64_t timestamp, uint32_t sequence,
			    const FrameCallback &callback, std::shared_ptr<const void> source);

	// The next frame the worker encodes is a keyframe, with its parameter sets.
	void requestKeyframe();

	// Producer's thread: waits until every frame queued so far has been encoded and its
	// callback has returned (or the frame was lost), or until the encoder stops. The callbacks
	// may wait for their consumer meanwhile, so the caller must not be that consumer.
	void waitUntilDelivered();

	// Called by stop() once it has cleared `running`, before it joins the worker.
	void setStoppingHandler(std::function<void()> handler);

	const H264Settings &settings() const { return settings_; }
	bool isRunning() const;
	// Any thread: bytes of frame memory held now (the queued YUV copies, not the capture
	// buffers read in place); 0 once stopped.
	size_t heldBytes() const;

private:
	struct Job {
		YuvPlanes planes;			   // in yuv, or in what source holds
		std::shared_ptr<std::vector<uint8_t>> yuv; // the copy, or null
		std::shared_ptr<const void> source;	   // the capture buffer's holder, or null
		uint64_t timestamp;
		uint32_t sequence;
		FrameCallback callback;
	};

	// Queues the job, waiting for room; false when the encoder stopped meanwhile.
	bool push(Job job);
	void workerLoop();
	// Encodes the job's frame, lets its planes go, and delivers the access unit.
	void encode(Job &job);
	// The session in use is lost: the fallback's session takes over, or none does.
	void replaceLostCodec();

	std::unique_ptr<H264Codec> codec_; // used by the worker only, once started
	Fallback fallback_;
	const H264Settings settings_;
	const size_t maxQueueSize_;
	std::thread worker_;
	std::deque<Job> queue_;
	mutable std::mutex mutex_;
	std::condition_variable jobQueued_;
	std::condition_variable roomMade_;
	std::condition_variable jobDone_; // waitUntilDelivered() waits for finished_
	uint64_t queuedJobs_ = 0;	  // guarded by mutex_: jobs queued since start()
	uint64_t finished_ = 0;		  // guarded by mutex_: of them, encoded and delivered
	std::atomic<bool> running_{ false };
	std::atomic<bool> keyframeRequested_{ false };
	std::function<void()> stoppingHandler_; // guarded by mutex_
	AccessUnit unit_;			// the worker's output, reused for every frame
	bool codecGone_ = false;		// worker only: lost, and nothing took over
	ByteVectorPool yuvCopies_;
	ByteVectorPool units_; // delivered access units
};

} // namespace lcam
