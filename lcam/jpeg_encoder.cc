// The JPEG encoder: bounded job queue, back-pressure on the producer or its oldest job dropped,
// TurboJPEG worker threads delivering in ticket order.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <turbojpeg.h>

#include "lcam/diagnostics.h"
#include "lcam/frame_copy.h"
#include "lcam/jpeg_encoder.h"
#include "lcam/thread_name.h"

namespace lcam {

namespace {

// Largest width or height a JPEG frame header can carry (libjpeg's JPEG_MAX_DIMENSION).
constexpr uint32_t kMaxDimension = 65500;
constexpr int kCompressFlags = TJFLAG_FASTDCT;

constexpr const char *kEncodingFailed = "JPEG encoding failed";
constexpr const char *kNearlyFull = "JPEG encoder queue nearly full";
constexpr const char *kWorkerFailed = "The JPEG encoder could not create its threads";

// These lines come from the capture threads: they go through the writer that never blocks.
void reportFailure(const std::string &reason)
{
	Diagnostics::standardError().report(kEncodingFailed,
					    std::string(kEncodingFailed) + ": " + reason);
}

std::string sizeText(uint32_t width, uint32_t height)
{
	return std::to_string(width) + "x" + std::to_string(height);
}

// Why a frame of this size cannot be encoded from the packed 4:2:0 layout, or empty when it
// can. TurboJPEG reads (w + 1) / 2 chroma samples per row and (h + 1) / 2 rows, so an odd size
// would read past the copy; TurboJPEG refuses a zero size; the byte count must fit the
// 32-bit arithmetic of the layout.
std::string sizeProblem(uint32_t width, uint32_t height)
{
	if (width == 0 || height == 0)
		return "image size " + sizeText(width, height) + " is empty";
	if (width % 2 || height % 2)
		return "image size " + sizeText(width, height) + " is odd, 4:2:0 needs even sizes";
	if (width > kMaxDimension || height > kMaxDimension)
		return "image size " + sizeText(width, height) + " exceeds the JPEG limit of " +
		       std::to_string(kMaxDimension);
	if (uint64_t(width) * height * 3 / 2 > std::numeric_limits<uint32_t>::max())
		return "image size " + sizeText(width, height) + " is too large";
	return {};
}

} // namespace

JpegEncoder::JpegEncoder(size_t maxQueueSize, unsigned int threads)
	: maxQueueSize(std::max<uint64_t>(maxQueueSize, 1)),
	  yuvCopies(0, std::clamp(threads, 1u, kMaxEncoderThreads) + 2)
{
	threads = std::clamp(threads, 1u, kMaxEncoderThreads);
	for (unsigned int i = 0; i < threads; i++) {
		auto worker = std::make_unique<Worker>();
		worker->handle.reset(tjInitCompress());
		if (!worker->handle)
			throw std::runtime_error("Failed to initialize TurboJPEG");
		workers.push_back(std::move(worker));
	}
}

JpegEncoder::~JpegEncoder()
{
	stop();
}

bool JpegEncoder::start(std::string *reason)
{
	if (running.load())
		return true;

	/* Set before the threads exist, so each worker finds it true when it begins. */
	running = true;
	yuvCopies.reopen();
	jpegImages.reopen();
	for (size_t i = 0; i < workers.size(); i++) {
		try {
			workers[i]->thread =
				std::thread(&JpegEncoder::workerLoop, this, std::ref(*workers[i]));
			nameThread(workers[i]->thread, "lcam-jpeg");
		} catch (const std::system_error &error) {
			/*
			 * A thread the system will not give (its address space or its task limit
			 * reached): the workers already running end again, and the caller hears
			 * why rather than capture going on with fewer workers than asked for.
			 */
			if (reason)
				*reason = std::string(kWorkerFailed) + ": thread " +
					  std::to_string(i + 1) + " of " +
					  std::to_string(workers.size()) + " (" + error.what() +
					  ")";
			abandonStart(i);
			return false;
		}
	}
	return true;
}

void JpegEncoder::abandonStart(size_t launched)
{
	/* No job can have been queued yet, and no owner waits to be told of a stop. */
	{
		std::lock_guard<std::mutex> lock(mutex);
		running = false;
	}
	jobQueued.notify_all();
	roomMade.notify_all();
	for (size_t i = 0; i < launched; i++)
		workers[i]->thread.join();
	yuvCopies.retire();
	jpegImages.retire();
}

void JpegEncoder::stop()
{
	std::function<void()> handler;
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (!running.load())
			return;
		/* Cleared under the lock so a thread that just tested its wait condition wakes. */
		running = false;
		handler = stoppingHandler;
	}
	jobQueued.notify_all();
	roomMade.notify_all();
	delivered.notify_all();

	/*
	 * A worker may sit in a frame callback that waits for this thread; the handler lets the
	 * callback's owner release it before the joins below.
	 */
	if (handler)
		handler();

	for (std::unique_ptr<Worker> &worker : workers)
		if (worker->thread.joinable())
			worker->thread.join();

	/*
	 * Nothing runs any more: the queued jobs, the output buffers and the pools' idle vectors
	 * are freed now rather than when the encoder is destroyed, which may be long after (a
	 * stopped camera that is still referenced). The jobs go without their callbacks, outside
	 * the lock.
	 */
	std::deque<EncodeJob> leftover;
	{
		std::lock_guard<std::mutex> lock(mutex);
		leftover.swap(queue);
	}
	leftover.clear();
	for (std::unique_ptr<Worker> &worker : workers) {
		worker->output.reset();
		worker->outputFits = 0;
		worker->outputBytes = 0;
		worker->spareImage.reset();
		worker->spareBytes = 0;
	}
	yuvCopies.retire();
	jpegImages.retire();
}

void JpegEncoder::enqueue(const uint8_t *yuv, uint32_t width, uint32_t height, int32_t quality,
			  uint64_t timestamp, uint32_t sequence, const FrameCallback &callback)
{
	const std::string problem = sizeProblem(width, height);
	if (!problem.empty()) {
		reportFailure(problem);
		return;
	}
	if (!yuv) {
		reportFailure("no image data");
		return;
	}

	/* The copy is made before the lock so the worker can keep taking jobs meanwhile. */
	const size_t size = size_t(width) * height * 3 / 2;
	std::shared_ptr<std::vector<uint8_t>> copy;
	try {
		copy = yuvCopies.copy(yuv, size);
	} catch (const std::bad_alloc &) {
		reportFailure("out of memory for a " + sizeText(width, height) + " frame");
		return;
	}

	const uint8_t *data = copy->data();
	push(EncodeJob{ data, width, height, TJSAMP_420, quality, timestamp, sequence, callback,
			std::move(copy) });
}

void JpegEncoder::enqueue(const YuvPlanes &planes, uint32_t width, uint32_t height, int32_t quality,
			  uint64_t timestamp, uint32_t sequence, const FrameCallback &callback,
			  bool droppable)
{
	const std::string problem = sizeProblem(width, height);
	if (!problem.empty()) {
		reportFailure(problem);
		return;
	}

	const std::string planesProblem = yuvPlanesProblem(planes, width, height);
	if (!planesProblem.empty()) {
		reportFailure(planesProblem);
		return;
	}

	// YUYV has the chroma of every row: 4:2:2 keeps it, where 4:2:0 would drop every other row.
	const bool packed422 = planes.chroma == ChromaLayout::Packed422;
	const size_t lumaBytes = size_t(width) * height;
	const size_t chromaBytes = packed422 ? lumaBytes : lumaBytes / 2;
	std::shared_ptr<std::vector<uint8_t>> copy;
	try {
		copy = yuvCopies.acquire(lumaBytes + chromaBytes);
	} catch (const std::bad_alloc &) {
		reportFailure("out of memory for a " + sizeText(width, height) + " frame");
		return;
	}
	if (packed422)
		packYuv422(planes, width, height, copy->data());
	else
		packYuv420(planes, width, height, copy->data());
	if (!planes.fullRange)
		stretchToFullRange(copy->data(), lumaBytes, chromaBytes);

	const uint8_t *data = copy->data();
	EncodeJob job{ data,	       width,	  height,   packed422 ? TJSAMP_422 : TJSAMP_420,
		       quality,	       timestamp, sequence, callback,
		       std::move(copy) };
	job.droppable = droppable;
	push(std::move(job));
}

bool JpegEncoder::readsInPlace(const YuvPlanes &planes, uint32_t width, uint32_t height)
{
	// TurboJPEG takes three full-range planes with their strides; interleaved chroma and
	// limited-range samples need the copy that splits or stretches them, and a frame that
	// cannot be encoded takes the copy's road to its stderr line.
	return planes.chroma == ChromaLayout::Planar && planes.fullRange &&
	       sizeProblem(width, height).empty() &&
	       yuvPlanesProblem(planes, width, height).empty();
}

bool JpegEncoder::hasRoom(size_t jobs) const
{
	std::lock_guard<std::mutex> lock(mutex);
	return running.load() && queue.size() + jobs <= maxQueueSize;
}

bool JpegEncoder::enqueueInPlace(const YuvPlanes &planes, uint32_t width, uint32_t height,
				 int32_t quality, uint64_t timestamp, uint32_t sequence,
				 const FrameCallback &callback, std::shared_ptr<const void> source,
				 bool droppable)
{
	if (!readsInPlace(planes, width, height))
		return false;

	EncodeJob job{ nullptr,	  width,    height,   TJSAMP_420, quality,
		       timestamp, sequence, callback, nullptr };
	for (int i = 0; i < 3; i++) {
		job.planes[i] = planes.data[i];
		job.strides[i] = planes.stride[i];
	}
	job.source = std::move(source);
	job.droppable = droppable;
	push(std::move(job));
	return true;
}

void JpegEncoder::push(EncodeJob job)
{
	std::optional<uint64_t> nearlyFull;
	/* The oldest job, dropped for room when the newest frames come first: freed unlocked. */
	std::optional<EncodeJob> dropped;
	{
		std::unique_lock<std::mutex> lock(mutex);
		if (dropOldest && running.load() && queue.size() >= maxQueueSize) {
			auto oldest = std::find_if(
				queue.begin(), queue.end(),
				[](const EncodeJob &queued) { return queued.droppable; });
			if (oldest != queue.end()) {
				dropped = std::move(*oldest);
				queue.erase(oldest);
			}
		}
		/* Back-pressure: the producer waits for room rather than losing a frame. */
		roomMade.wait(lock,
			      [this] { return queue.size() < maxQueueSize || !running.load(); });
		if (!running.load())
			return;

		/* Unsigned on purpose: capacity 1 wraps and never warns, capacity 2 always warns.
		 */
		const uint64_t queued = queue.size();
		if (queued >= maxQueueSize - uint64_t(2) && !dropOldest)
			nearlyFull = queued;

		queue.push_back(std::move(job));
	}
	jobQueued.notify_one();

	/* At most one a second is written: at full speed the line is due for every frame. */
	if (nearlyFull)
		Diagnostics::standardError().report(
			kNearlyFull, std::string(kNearlyFull) + " (" + std::to_string(*nearlyFull) +
					     "/" + std::to_string(maxQueueSize) + ")");
}

void JpegEncoder::setDropOldest(bool drop)
{
	std::lock_guard<std::mutex> lock(mutex);
	dropOldest = drop;
}

void JpegEncoder::waitUntilDelivered()
{
	std::unique_lock<std::mutex> lock(mutex);
	/* Tickets go to queued jobs in queue order as workers take them. */
	const uint64_t last = nextTicket + queue.size();
	delivered.wait(lock, [&] { return !running.load() || nextDelivery >= last; });
}

void JpegEncoder::setStoppingHandler(std::function<void()> handler)
{
	std::lock_guard<std::mutex> lock(mutex);
	stoppingHandler = std::move(handler);
}

bool JpegEncoder::isRunning() const
{
	return running.load();
}

size_t JpegEncoder::capacity() const
{
	return maxQueueSize;
}

unsigned int JpegEncoder::threads() const
{
	return unsigned(workers.size());
}

size_t JpegEncoder::heldBytes() const
{
	size_t bytes = 0;
	for (const std::unique_ptr<Worker> &worker : workers)
		bytes += worker->outputBytes.load() + worker->spareBytes.load();
	std::lock_guard<std::mutex> lock(mutex);
	for (const EncodeJob &job : queue)
		bytes += job.holder ? job.holder->capacity() : 0;
	return bytes;
}

bool JpegEncoder::mayTakeJob() const
{
	/* Bounded look-ahead: the frames filed while a delivery waits for the handler. */
	return !queue.empty() && nextTicket - nextDelivery < 2 * uint64_t(workers.size()) - 1;
}

void JpegEncoder::workerLoop(Worker &worker)
{
	while (running.load()) {
		std::unique_lock<std::mutex> lock(mutex);
		jobQueued.wait(lock, [this] { return mayTakeJob() || !running.load(); });
		/* Jobs still queued are dropped by stop(). */
		if (!running.load())
			return;

		EncodeJob job = std::move(queue.front());
		queue.pop_front();
		const uint64_t ticket = nextTicket++;
		lock.unlock();
		/* Wakes the producer if it waits for room. */
		roomMade.notify_one();

		Encoded encoded{ std::move(job.callback), Frame{} };
		if (!encode(worker, job, *encoded.frame))
			encoded.frame.reset();
		const size_t imageSize = encoded.frame ? encoded.frame->size : 0;
		/* The YUV copy goes back to its pool before the frame is delivered. */
		job.holder.reset();
		fileAndDeliver(ticket, std::move(encoded));
		/*
		 * The capture buffer goes back to the camera once the frame is on its way: handing
		 * it back wakes the delivery thread, which queues its request again, and that
		 * wake-up (tens of microseconds for the waker on a virtual machine) stays off the
		 * frame's way. The request counts as held by the encoder until then, so the camera
		 * keeps its four buffers all the same.
		 */
		job.source.reset();
		/* And the next image's bytes are made ready meanwhile. */
		if (imageSize)
			prepareSpare(worker, imageSize);
	}
}

void JpegEncoder::fileAndDeliver(uint64_t ticket, Encoded encoded)
{
	std::unique_lock<std::mutex> lock(mutex);
	filed.emplace(ticket, std::move(encoded));
	/* The worker delivering now takes this frame too, in its turn. */
	if (delivering)
		return;
	delivering = true;
	while (!filed.empty() && filed.begin()->first == nextDelivery) {
		Encoded due = std::move(filed.begin()->second);
		filed.erase(filed.begin());
		lock.unlock();
		/* A dropped job passes its turn on without a callback. */
		if (due.frame && due.callback)
			due.callback(StreamType::Jpeg, *due.frame);
		/* Its image and callback go before the lock is taken again. */
		due = Encoded{};
		lock.lock();
		nextDelivery++;
		/* Room in the look-ahead for a worker waiting to take a job. */
		jobQueued.notify_one();
		delivered.notify_all();
	}
	delivering = false;
}

bool JpegEncoder::encode(Worker &worker, const EncodeJob &job, Frame &frame)
{
	const uint32_t w = job.width;
	const uint32_t h = job.height;

	const size_t chromaBytes = size_t(w / 2) * (job.subsampling == TJSAMP_422 ? h : h / 2);
	const unsigned char *planes[3] = { job.data, job.data + size_t(w) * h,
					   job.data + size_t(w) * h + chromaBytes };
	int strides[3] = { int(w), int(w / 2), int(w / 2) };
	if (job.planes[0]) {
		for (int i = 0; i < 3; i++) {
			planes[i] = job.planes[i];
			strides[i] = int(job.strides[i]);
		}
	}
	/*
	 * Without TJFLAG_NOREALLOC TurboJPEG allocates the buffer when it is null and replaces it
	 * with a larger one when an image does not fit, freeing its own old one. The size handed
	 * in must never exceed what the buffer holds: the largest image it took is such a size.
	 */
	unsigned char *jpegBuf = worker.output.release();
	unsigned long jpegSize = jpegBuf ? worker.outputFits : 0;
	const int status = tjCompressFromYUVPlanes(worker.handle.get(), planes, int(w), strides,
						   int(h), job.subsampling, &jpegBuf, &jpegSize,
						   job.quality, kCompressFlags);
	/* Whatever TurboJPEG hands back, failure or not, is the buffer it holds now. */
	worker.output.reset(jpegBuf);
	if (status != 0) {
		reportFailure(tjGetErrorStr2(worker.handle.get()));
		return false;
	}
	worker.outputFits = std::max(worker.outputFits, jpegSize);
	worker.outputBytes = worker.outputFits;

	/*
	 * The frame owns a copy of exactly the JPEG's length, in the worker's spare or a vector
	 * from the pool: the output buffer stays with this worker, and a delivered image holds
	 * little more memory than its own bytes.
	 */
	try {
		frame.holder = imageBytes(worker, jpegBuf, jpegSize);
	} catch (const std::bad_alloc &) {
		reportFailure("out of memory for a " + std::to_string(jpegSize) + " byte image");
		return false;
	}
	frame.data = frame.holder->data();
	frame.size = jpegSize;
	frame.timestamp = job.timestamp;
	frame.sequence = job.sequence;
	return true;
}

std::shared_ptr<std::vector<uint8_t>>
JpegEncoder::imageBytes(Worker &worker, const unsigned char *jpeg, unsigned long jpegSize)
{
	std::shared_ptr<std::vector<uint8_t>> spare = std::move(worker.spareImage);
	worker.spareBytes = 0;
	/* At most a quarter of the spare left unused, so an image holds little beyond its bytes. */
	if (spare && jpegSize <= spare->capacity() && jpegSize >= spare->capacity() / 4 * 3) {
		/* Within the capacity: no reallocation, one pass of copying. */
		spare->assign(jpeg, jpeg + jpegSize);
		return spare;
	}
	/* A spare that does not suit goes back to the pool, for a frame of its own size. */
	spare.reset();
	return jpegImages.copy(jpeg, jpegSize);
}

void JpegEncoder::prepareSpare(Worker &worker, size_t lastSize)
{
	/* Room for an image an eighth larger than the last, as a scene's images vary. */
	const size_t capacity = ByteVectorPool::sizeClass(lastSize + lastSize / 8);
	try {
		/* A vector the pool makes new is zero-filled here: that touches its pages. */
		worker.spareImage = jpegImages.acquire(capacity);
	} catch (const std::bad_alloc &) {
		/* The next image is copied into a fresh vector instead. */
		return;
	}
	worker.spareBytes = worker.spareImage->capacity();
}

} // namespace lcam
