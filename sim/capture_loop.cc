// The camera thread of one running simulated camera: takes queued requests in order, paces
// them by the frame duration in force, draws their frames and completes them.
#include "capture_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include <libcamera/control_ids.h>
#include <libcamera/framebuffer.h>

#include "camera_private.h"
#include "completion_thread.h"
#include "frame_drawing.h"
#include "framebuffer_private.h"
#include "json.h"
#include "pipeline.h"
#include "request_private.h"
#include "trace.h"

namespace sim {

using namespace libcamera;

static_assert(std::chrono::steady_clock::is_steady);

namespace {

/* A compressed image as the trace names it: its length and FNV-1a (32-bit) of its bytes. */
std::string imageJson(const uint8_t *data, size_t length)
{
	uint32_t hash = 2166136261u;
	for (size_t i = 0; i < length; i++)
		hash = (hash ^ data[i]) * 16777619u;
	char hex[9];
	snprintf(hex, sizeof(hex), "%08x", hash);
	return "{\"bytes\":" + std::to_string(length) + ",\"fnv1a\":\"" + hex + "\"}";
}

/*
 * Completes a request on the manager's completion thread: an unplug fault fires here, the
 * buffers get their status, then bufferCompleted and requestCompleted are emitted.
 */
void completeRequest(Camera *camera, Request *request, int64_t timestamp, bool noTimestamp)
{
	Camera::Private *d = camera->_d();
	Session &session = d->session();
	const Scenario &scenario = session.scenario();
	uint32_t sequence = request->sequence();

	/* Unplugged just before this frame completes: the camera says so, then refuses calls. */
	bool unplugged;
	{
		std::lock_guard<std::mutex> lock(d->stateMutex_);
		unplugged = d->disconnected_;
	}
	if (!unplugged && session.inject(scenario.faults.unplug, "unplug", d->id_)) {
		d->disconnect();
		camera->disconnected.emit();
		/* As libcamera's manager then does: cameras() no longer lists it, cameraRemoved. */
		if (session.unplugged)
			session.unplugged(camera);
	}

	const ControlList &metadata = request->metadata();
	/* A frame the sensor or the DMA spoilt: the request completes, its buffers say so. */
	bool frameError = session.inject(scenario.faults.frameError, "frameError", d->id_);

	const bool tracing = session.tracing();
	std::string images;
	for (const auto &[stream, buffer] : request->buffers()) {
		FrameBuffer::Private *fb = buffer->_d();
		const FormatInfo *info = formatInfo(stream->configuration().pixelFormat);
		if (tracing && info && info->family == FormatFamily::Compressed &&
		    fb->writableData())
			images += (images.empty() ? "" : ",") +
				  imageJson(fb->writableData(), fb->bytesUsed_);
		fb->metadata_.status =
			frameError ? FrameMetadata::FrameError : FrameMetadata::FrameSuccess;
		fb->metadata_.sequence = sequence;
		fb->metadata_.timestamp = timestamp;
		auto planes = fb->metadata_.planes();
		for (size_t i = 0; i < planes.size(); i++)
			planes[i].bytesused = fb->planes_[i].length;
		/* A compressed frame fills its one plane only as far as the JPEG goes. */
		if (fb->bytesUsed_ && planes.size() == 1)
			planes[0].bytesused = fb->bytesUsed_;
		request->_d()->pending_.erase(buffer);
		camera->bufferCompleted.emit(request, buffer);
	}

	uint64_t index = request->_d()->index_;
	request->_d()->finish(false);
	if (tracing)
		session.event("{\"event\":\"complete\",\"camera\":" + jsonQuote(d->id_) +
			      ",\"request\":" + std::to_string(index) + ",\"sequence\":" +
			      std::to_string(sequence) + ",\"status\":\"complete\",\"timestamp\":" +
			      (noTimestamp ? std::string("null") : std::to_string(timestamp)) +
			      ",\"metadata\":" + controlsJson(metadata) +
			      (images.empty() ? "" : ",\"images\":[" + images + "]") + "}");
	camera->requestCompleted.emit(request);
}

} /* namespace */

CaptureLoop::CaptureLoop(Camera *camera, const ControlList *startControls)
	: camera_(camera), controls_(camera->_d()->frameControls())
{
	if (startControls)
		controls_.apply(*startControls, true);
}

CaptureLoop::~CaptureLoop()
{
	stop();
}

int CaptureLoop::start()
{
	try {
		thread_ = std::thread(&CaptureLoop::run, this);
	} catch (const std::system_error &error) {
		return -(error.code().value() ? error.code().value() : EAGAIN);
	}
	return 0;
}

void CaptureLoop::queue(Request *request)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		queue_.push_back({ request, Clock::now() });
		if (!idle_)
			return;
	}
	wake_.notify_one();
}

std::vector<Request *> CaptureLoop::stop()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
	}
	wake_.notify_all();
	if (thread_.joinable())
		thread_.join();
	std::lock_guard<std::mutex> lock(mutex_);
	std::vector<Request *> pending;
	for (const Queued &queued : queue_)
		pending.push_back(queued.request);
	queue_.clear();
	return pending;
}

/*
 * The end of the frame a request queued at `queued` gets. A sensor streams on whether or not
 * it has buffers: the frame after the last one delivered starts as that one ends, and a
 * request that arrives later gets the first frame that starts after it, one frame of the
 * cadence later. The first request of a start begins the cadence.
 */
CaptureLoop::Clock::time_point CaptureLoop::dueTime(Clock::time_point queued,
						    Clock::duration duration) const
{
	if (firstFrame_)
		return queued + duration;
	Clock::time_point frameStart = lastFrame_;
	if (queued > frameStart && duration.count() > 0)
		frameStart += ((queued - frameStart + duration - Clock::duration(1)) / duration) *
			      duration;
	return std::max(frameStart, queued) + duration;
}

/*
 * When a sensor with nothing queued looks again: half a frame before the next frame that a
 * request queued now would get starts, so that the look falls between two frames' ends, when
 * the manager's thread sleeps. Which frame a request gets depends on when it was queued alone.
 */
CaptureLoop::Clock::time_point CaptureLoop::nextLook(Clock::time_point now,
						     Clock::duration duration) const
{
	Clock::time_point look = dueTime(now, duration) - duration - duration / 2;
	return look > now ? look : look + duration;
}

void CaptureLoop::run()
{
	while (true) {
		Queued next;
		{
			std::unique_lock<std::mutex> lock(mutex_);
			while (!stopping_ && queue_.empty()) {
				auto duration =
					std::chrono::microseconds(controls_.frameDurationUs());
				if (firstFrame_ || duration.count() == 0) {
					/* No cadence yet: the first request starts it. */
					idle_ = true;
					wake_.wait(lock);
					idle_ = false;
				} else {
					/*
					 * A streaming sensor looks for buffers on its own cadence;
					 * queueRequest() does not wake it (nor preempt its caller).
					 */
					wake_.wait_until(lock, nextLook(Clock::now(), duration));
				}
			}
			if (stopping_)
				return;
			next = queue_.front();
		}
		Request *request = next.request;

		/*
		 * The request's controls take effect from its own frame on. The frame is drawn
		 * while it waits for its slot; shortly before the slot ends (never at a frame's
		 * end, when the manager's thread wakes) its metadata is written and its completion
		 * posted for the slot's end, so it goes out at its sensor timestamp with one
		 * wake-up on its way, the manager thread's. Nothing of a frame is written, nor its
		 * completion queued, before that: a start() the process can barely afford is over
		 * by then.
		 */
		controls_.apply(request->controls());
		auto duration = std::chrono::microseconds(controls_.frameDurationUs());
		Clock::time_point due = dueTime(next.at, duration);
		const Clock::duration lead =
			std::min<Clock::duration>(duration / 2, std::chrono::milliseconds(2));
		draw(request);
		{
			std::unique_lock<std::mutex> lock(mutex_);
			/* stop() takes the request back with those never taken. */
			if (wake_.wait_until(lock, due - lead, [this] { return stopping_; }))
				return;
			queue_.pop_front();
		}
		/* Drawing that outlasted the frame starts the cadence again from now. */
		Clock::time_point now = Clock::now();
		lastFrame_ = now - due > duration ? now : due;
		firstFrame_ = false;
		finish(request, lastFrame_);
	}
}

void CaptureLoop::draw(Request *request)
{
	Camera::Private *d = camera_->_d();
	if (d->session().scenario().staticContent)
		return;
	const FrameLook look = controls_.look();
	for (const auto &[stream, buffer] : request->buffers()) {
		try {
			drawStream(stream, buffer, request->sequence(), look);
		} catch (const std::bad_alloc &) {
			/*
			 * No room to draw in (an address-space limit): the buffer keeps what it
			 * held, and the stream's canvas, which the failure may have left half
			 * made (its size set, its picture not), is made anew for the next frame.
			 */
			canvases_.erase(stream);
		}
	}
}

void CaptureLoop::drawStream(const Stream *stream, FrameBuffer *buffer, uint32_t sequence,
			     const FrameLook &look)
{
	Camera::Private *d = camera_->_d();
	const Camera::Private::ActiveStream *active = d->activeStream(stream);
	FrameBuffer::Private *fb = buffer->_d();
	uint8_t *data = fb->writableData();
	if (!active || !data)
		return;
	const StreamConfiguration &cfg = stream->configuration();
	if (isRawFormat(cfg.pixelFormat)) {
		if (active->rawCanvas)
			active->rawCanvas->draw(buffer, data, sequence, look);
		return;
	}
	std::unique_ptr<StreamCanvas> &canvas = canvases_[stream];
	if (!canvas)
		canvas = std::make_unique<StreamCanvas>(d->card());
	fb->bytesUsed_ = drawFrame(cfg, active->layout, data, sequence, *canvas, look,
				   active->flips, d->scenarioCamera().huffmanTables);
}

/* Writes what the sensor and the ISP report of the frame, then posts its completion for its end. */
void CaptureLoop::finish(Request *request, Clock::time_point end)
{
	/* steady_clock is CLOCK_MONOTONIC: the frame's slot is its sensor timestamp. */
	int64_t timestamp =
		std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch())
			.count();
	Camera::Private *d = camera_->_d();
	Session &session = d->session();
	ControlList &metadata = request->metadata();
	bool noTimestamp =
		session.inject(session.scenario().faults.noTimestamp, "noTimestamp", d->id_);
	if (!noTimestamp)
		metadata.set(controls::SensorTimestamp, timestamp);
	controls_.completeFrame(&metadata);
	Camera *camera = camera_;
	session.completions().post(camera, request, end, [camera, request, timestamp, noTimestamp] {
		completeRequest(camera, request, timestamp, noTimestamp);
	});
}

} /* namespace sim */
