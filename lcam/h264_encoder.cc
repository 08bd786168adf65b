// The H.264 encoder: bounded job queue, back-pressure on the producer, one worker thread.
#include "lcam/h264_encoder.h"

#include <algorithm>
#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <new>
#include <system_error>
#include <utility>

#include "lcam/diagnostics.h"
#include "lcam/frame_copy.h"
#include "lcam/thread_name.h"

namespace lcam {

namespace {

constexpr const char *kEncodingFailed = "H.264 encoding failed";
constexpr const char *kNearlyFull = "H.264 encoder queue nearly full";
constexpr const char *kWorkerFailed = "H.264 encoder worker could not start";
constexpr const char *kEncoderLost = "H.264 encoder device gone";

// Largest frame side of H.264 level 6.2 (8192 x 4320): beyond it no decoder takes the stream.
constexpr uint32_t kMaxDimension = 8192;
constexpr uint32_t kMinBitrate = 100000;

void reportFailure(const std::string &reason)
{
	Diagnostics::standardError().report(kEncodingFailed,
					    std::string(kEncodingFailed) + ": " + reason);
}

} // namespace

std::string h264SizeProblem(uint32_t width, uint32_t height)
{
	const std::string size = std::to_string(width) + "x" + std::to_string(height);
	if (width == 0 || height == 0)
		return "image size " + size + " is empty";
	if (width % 2 || height % 2)
		return "image size " + size + " is odd, 4:2:0 needs even sizes";
	if (width > kMaxDimension || height > kMaxDimension)
		return "image size " + size + " exceeds H.264's limit of " +
		       std::to_string(kMaxDimension);
	return {};
}

uint32_t defaultH264Bitrate(uint32_t width, uint32_t height)
{
	const uint64_t bitrate = uint64_t(width) * height * 2;
	return uint32_t(
		std::clamp<uint64_t>(bitrate, kMinBitrate, std::numeric_limits<int32_t>::max()));
}

H264Encoder::H264Encoder(std::unique_ptr<H264Codec> codec, const H264Settings &settings,
			 size_t maxQueueSize, Fallback fallback)
	: codec_(std::move(codec)), fallback_(std::move(fallback)), settings_(settings),
	  maxQueueSize_(std::max<size_t>(maxQueueSize, 1)), yuvCopies_(0, 3), units_(0, 8)
{
}

H264Encoder::~H264Encoder()
{
	stop();
	codec_.reset();
#ifdef __GLIBC__
	// openh264 keeps megabytes of working memory per session, allocated on the worker's
	// thread, whose malloc arena keeps freed pages: they go back to the system with the
	// session, instead of staying resident in every arena a past worker used.
	malloc_trim(0);
#endif
}

void H264Encoder::start()
{
	if (running_.load() || !codec_)
		return;
	// A decoder joining at the first frame of this capture needs a keyframe there.
	keyframeRequested_ = true;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		queuedJobs_ = 0;
		finished_ = 0;
	}
	running_ = true;
	yuvCopies_.reopen();
	units_.reopen();
	try {
		worker_ = std::thread(&H264Encoder::workerLoop, this);
		nameThread(worker_, "lcam-h264");
	} catch (const std::system_error &error) {
		Diagnostics::standardError().report(kWorkerFailed, std::string(kWorkerFailed) +
									   ": " + error.what());
		// Without a worker a running encoder would hold its producer forever.
		running_ = false;
	}
}

void H264Encoder::stop()
{
	std::function<void()> handler;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (!running_.load())
			return;
		running_ = false;
		handler = stoppingHandler_;
	}
	jobQueued_.notify_all();
	roomMade_.notify_all();
	jobDone_.notify_all();

	if (handler)
		handler();

	if (worker_.joinable())
		worker_.join();

	std::deque<Job> leftover;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		leftover.swap(queue_);
	}
	leftover.clear();
	yuvCopies_.retire();
	units_.retire();
}

void H264Encoder::enqueue(const YuvPlanes &planes, uint64_t timestamp, uint32_t sequence,
			  const FrameCallback &callback)
{
	if (!running_.load())
		return;
	const uint32_t width = settings_.width;
	const uint32_t height = settings_.height;
	const std::string problem = yuvPlanesProblem(planes, width, height);
	if (!problem.empty()) {
		reportFailure(problem);
		return;
	}

	// The copy is made before the lock so that the worker keeps encoding meanwhile.
	std::shared_ptr<std::vector<uint8_t>> copy;
	try {
		copy = yuvCopies_.acquire(size_t(width) * height * 3 / 2);
	} catch (const std::bad_alloc &) {
		reportFailure("out of memory for a " + std::to_string(width) + "x" +
			      std::to_string(height) + " frame");
		return;
	}
	packYuv420(planes, width, height, copy->data());
	const YuvPlanes packed = packedYuv420Planes(copy->data(), width, height);
	push(Job{ packed, std::move(copy), nullptr, timestamp, sequence, callback });
}

bool H264Encoder::enqueueInPlace(const YuvPlanes &planes, uint64_t timestamp, uint32_t sequence,
				 const FrameCallback &callback, std::shared_ptr<const void> source)
{
	// The codecs take three planes at their strides; interleaved chroma needs the copy that
	// splits it, and a frame that cannot be read takes the copy's road to its stderr line.
	if (!running_.load() || planes.chroma != ChromaLayout::Planar ||
	    !yuvPlanesProblem(planes, settings_.width, settings_.height).empty())
		return false;
	// Stopped while waiting for room, the job is dropped with its hold, as a stopped encoder
	// drops every frame: the source was taken either way.
	push(Job{ planes, nullptr, std::move(source), timestamp, sequence, callback });
	return true;
}

bool H264Encoder::push(Job job)
{
	bool nearlyFull = false;
	size_t queued;
	{
		std::unique_lock<std::mutex> lock(mutex_);
		// Back-pressure: the producer waits for room rather than losing a frame.
		roomMade_.wait(
			lock, [this] { return queue_.size() < maxQueueSize_ || !running_.load(); });
		if (!running_.load())
			return false;
		queued = queue_.size();
		nearlyFull = maxQueueSize_ > 2 && queued >= maxQueueSize_ - 2;
		queue_.push_back(std::move(job));
		++queuedJobs_;
	}
	jobQueued_.notify_one();

	if (nearlyFull)
		Diagnostics::standardError().report(
			kNearlyFull, std::string(kNearlyFull) + " (" + std::to_string(queued) +
					     "/" + std::to_string(maxQueueSize_) + ")");
	return true;
}

void H264Encoder::requestKeyframe()
{
	keyframeRequested_ = true;
}

void H264Encoder::waitUntilDelivered()
{
	std::unique_lock<std::mutex> lock(mutex_);
	// One worker takes the jobs in queue order: the last one queued now is delivered when
	// as many have finished.
	const uint64_t last = queuedJobs_;
	jobDone_.wait(lock, [&] { return !running_.load() || finished_ >= last; });
}

void H264Encoder::setStoppingHandler(std::function<void()> handler)
{
	std::lock_guard<std::mutex> lock(mutex_);
	stoppingHandler_ = std::move(handler);
}

bool H264Encoder::isRunning() const
{
	return running_.load();
}

size_t H264Encoder::heldBytes() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	size_t bytes = 0;
	for (const Job &job : queue_)
		bytes += job.yuv ? job.yuv->capacity() : 0;
	return bytes;
}

void H264Encoder::workerLoop()
{
	while (running_.load()) {
		std::unique_lock<std::mutex> lock(mutex_);
		jobQueued_.wait(lock, [this] { return !queue_.empty() || !running_.load(); });
		// Jobs still queued are dropped by stop().
		if (!running_.load())
			return;
		Job job = std::move(queue_.front());
		queue_.pop_front();
		// A producer that found the queue full goes on once half of it has been taken,
		// not at every frame: one wake-up (a system call here, and the producer's copies on
		// a CPU this thread may be using) serves several frames, and the frames still
		// queued keep this thread busy meanwhile.
		const bool roomForProducer = queue_.size() <= maxQueueSize_ / 2;
		lock.unlock();
		if (roomForProducer)
			roomMade_.notify_one();

		encode(job);
		{
			std::lock_guard<std::mutex> done(mutex_);
			++finished_;
		}
		jobDone_.notify_all();
	}
}

void H264Encoder::replaceLostCodec()
{
	const std::string device = codec_->device();
	std::string error;
	std::unique_ptr<H264Codec> replacement = fallback_ ? fallback_(error) : nullptr;
	if (!replacement) {
		Diagnostics::standardError().report(
			kEncoderLost, std::string(kEncoderLost) + " (" + device +
					      "): no frames of this stream from now on" +
					      (error.empty() ? "" : " (" + error + ")"));
		codecGone_ = true;
		return;
	}
	Diagnostics::standardError().report(
		kEncoderLost, std::string(kEncoderLost) + " (" + device +
				      "): encoding goes on with " + replacement->name());
	codec_ = std::move(replacement);
}

void H264Encoder::encode(Job &job)
{
	// A lost session with nothing to go on with makes no more frames; that was said once.
	if (codecGone_)
		return;
	const bool keyframe = keyframeRequested_.exchange(false);
	std::string error;
	const bool encoded = codec_->encode(job.planes, job.timestamp, keyframe, unit_, error);
	// The frame is read: a capture buffer goes back to the camera now, before the callback,
	// which may wait for the consumer.
	job.source.reset();
	job.yuv.reset();
	if (!encoded) {
		reportFailure(error);
		// The next frame starts the stream again: whatever the decoder missed, a keyframe
		// does not refer to it.
		keyframeRequested_ = true;
		if (codec_->lost())
			replaceLostCodec();
		return;
	}
	// A skipped frame has no access unit, and so no frame event.
	if (unit_.bytes.empty())
		return;

	Frame frame;
	try {
		frame.holder = units_.copy(unit_.bytes.data(), unit_.bytes.size());
	} catch (const std::bad_alloc &) {
		reportFailure("out of memory for a " + std::to_string(unit_.bytes.size()) +
			      " byte access unit");
		keyframeRequested_ = true;
		return;
	}
	frame.data = frame.holder->data();
	frame.size = frame.holder->size();
	frame.timestamp = job.timestamp;
	frame.sequence = job.sequence;
	frame.keyframe = unit_.keyframe;
	if (job.callback)
		job.callback(StreamType::H264, frame);
}

} // namespace lcam
