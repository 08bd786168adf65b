// The camera thread of one running simulated camera: takes queued requests in order, paces
// them by the frame duration in force, draws their frames and completes them.
#include "capture_loop.h"

#include <algorithm>
#include <cstdio>

#include <libcamera/control_ids.h>
#include <libcamera/framebuffer.h>

#include "camera_private.h"
#include "frame_drawing.h"
#include "framebuffer_private.h"
#include "json.h"
#include "newer_controls.h"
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

} /* namespace */

CaptureLoop::CaptureLoop(Camera *camera, const ControlList *startControls)
	: camera_(camera)
{
	if (startControls)
		apply(*startControls);
}

CaptureLoop::~CaptureLoop()
{
	stop();
}

void CaptureLoop::start()
{
	thread_ = std::thread(&CaptureLoop::run, this);
}

void CaptureLoop::queue(Request *request)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		queue_.push_back(request);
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
	std::vector<Request *> pending(queue_.begin(), queue_.end());
	queue_.clear();
	return pending;
}

namespace {

/* What the AE algorithm settles on for the pattern: the neutral exposure. */
constexpr int32_t kAeExposureTime = 10000;
constexpr float kAeAnalogueGain = 1.0f;

/*
 * One of the two AE-driven values (exposure time, analogue gain) under the rules of the
 * camera's libcamera version. Without the mode control (0.3) a value fixes it and 0 hands it
 * back to the AE algorithm. With it (0.5 on) the value acts only in Manual mode and is dropped,
 * not kept for later, in Auto; Auto gives the AE algorithm's value, and a switch to Manual
 * without a value keeps the last one the algorithm computed.
 */
template<typename T>
void applyAeValue(const ControlList &controls, const ControlInfoMap &listed, unsigned int modeId,
		  unsigned int valueId, ControlType type, T aeValue, bool *manual, T *inForce)
{
	const bool hasMode = listed.count(modeId) != 0;
	if (hasMode && controls.contains(modeId)) {
		const ControlValue &mode = controls.get(modeId);
		if (mode.type() == ControlTypeInteger32 && !mode.isArray()) {
			*manual = mode.get<int32_t>() == ControlModeManual;
			if (!*manual)
				*inForce = aeValue;
		}
	}
	if (!listed.count(valueId) || !controls.contains(valueId))
		return;
	const ControlValue &value = controls.get(valueId);
	if (value.type() != type || value.isArray())
		return;
	const T given = value.get<T>();
	if (hasMode) {
		if (*manual)
			*inForce = given;
	} else {
		*inForce = given == T(0) ? aeValue : given;
	}
}

} /* namespace */

void CaptureLoop::apply(const ControlList &controls)
{
	/* A camera acts only on the controls it lists, whatever list they came in. */
	const ControlInfoMap &listed = camera_->controls();
	applyAeValue(controls, listed, EXPOSURE_TIME_MODE, controls::EXPOSURE_TIME,
		     ControlTypeInteger32, kAeExposureTime, &manualExposure_,
		     &content_.exposureTime);
	applyAeValue(controls, listed, ANALOGUE_GAIN_MODE, controls::ANALOGUE_GAIN, ControlTypeFloat,
		     kAeAnalogueGain, &manualGain_, &content_.analogueGain);
	for (const auto &[id, value] : controls) {
		if (value.isNone() || !listed.count(id))
			continue;
		switch (id) {
		case controls::BRIGHTNESS:
			if (value.type() == ControlTypeFloat && !value.isArray())
				content_.brightness = value.get<float>();
			break;
		case controls::COLOUR_GAINS:
			if (value.type() == ControlTypeFloat && value.isArray() &&
			    value.numElements() == 2) {
				auto gains = value.get<Span<const float>>();
				content_.redGain = gains[0];
				content_.blueGain = gains[1];
			}
			break;
		case controls::LENS_POSITION:
			if (value.type() == ControlTypeFloat && !value.isArray())
				lensPosition_ = value.get<float>();
			break;
		case controls::FRAME_DURATION_LIMITS:
			/* The shortest allowed duration paces the frames; 0 or less: no pacing. */
			if (value.type() == ControlTypeInteger64 && value.isArray() &&
			    value.numElements() == 2) {
				/* Bounded to an hour so that the deadline arithmetic cannot overflow. */
				constexpr int64_t kLongest = INT64_C(3600000000);
				int64_t shortest = value.get<Span<const int64_t>>()[0];
				frameDurationUs_ = std::clamp<int64_t>(shortest, 0, kLongest);
			}
			break;
		default:
			break;
		}
	}
}

void CaptureLoop::run()
{
	while (true) {
		Request *request;
		{
			std::unique_lock<std::mutex> lock(mutex_);
			wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
			if (stopping_)
				return;
			request = queue_.front();
		}

		/*
		 * The request's controls take effect from its own frame on. The frame is drawn
		 * while it waits for its slot, so it goes out at its sensor timestamp.
		 */
		apply(request->controls());
		draw(request);

		Clock::time_point now = Clock::now();
		auto duration = std::chrono::microseconds(frameDurationUs_);
		Clock::time_point due = firstFrame_ ? now + duration : lastFrame_ + duration;
		{
			std::unique_lock<std::mutex> lock(mutex_);
			if (wake_.wait_until(lock, due, [this] { return stopping_; }))
				return;
			queue_.pop_front();
		}
		now = Clock::now();
		/* A sensor that waited for a request starts a new frame cadence from now. */
		lastFrame_ = (firstFrame_ || now - due > duration) ? now : due;
		firstFrame_ = false;

		/* steady_clock is CLOCK_MONOTONIC: the frame's start is its sensor timestamp. */
		complete(request, std::chrono::duration_cast<std::chrono::nanoseconds>(
					  lastFrame_.time_since_epoch())
					  .count());
	}
}

void CaptureLoop::draw(Request *request)
{
	Camera::Private *d = camera_->_d();
	uint32_t sequence = request->sequence();
	if (!d->session().scenario().staticContent) {
		ToneTables tones(content_);
		for (const auto &[stream, buffer] : request->buffers()) {
			const Camera::Private::ActiveStream *active = d->activeStream(stream);
			FrameBuffer::Private *fb = buffer->_d();
			uint8_t *data = fb->writableData();
			if (!active || !data)
				continue;
			/* Raw content never changes: it was drawn once at allocation. */
			const StreamConfiguration &cfg = stream->configuration();
			if (isProcessedFormat(cfg.pixelFormat))
				fb->bytesUsed_ =
					drawFrame(cfg, active->layout, data, sequence, tones);
		}
	}
}

void CaptureLoop::complete(Request *request, int64_t timestamp)
{
	Camera::Private *d = camera_->_d();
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
		camera_->disconnected.emit();
	}

	ControlList &metadata = request->metadata();
	bool noTimestamp = session.inject(scenario.faults.noTimestamp, "noTimestamp", d->id_);
	if (!noTimestamp)
		metadata.set(controls::SensorTimestamp, timestamp);
	metadata.set(controls::FrameDuration, frameDurationUs_);
	if (d->controlInfo_.count(controls::EXPOSURE_TIME))
		metadata.set(controls::ExposureTime, content_.exposureTime);
	if (d->controlInfo_.count(controls::ANALOGUE_GAIN))
		metadata.set(controls::AnalogueGain, content_.analogueGain);
	if (d->controlInfo_.count(controls::COLOUR_GAINS))
		metadata.set(controls::ColourGains, { content_.redGain, content_.blueGain });
	if (d->controlInfo_.count(controls::LENS_POSITION))
		metadata.set(controls::LensPosition, lensPosition_);

	std::string images;
	for (const auto &[stream, buffer] : request->buffers()) {
		FrameBuffer::Private *fb = buffer->_d();
		const FormatInfo *info = formatInfo(stream->configuration().pixelFormat);
		if (info && info->family == FormatFamily::Compressed && fb->writableData())
			images += (images.empty() ? "" : ",") + imageJson(fb->writableData(), fb->bytesUsed_);
		fb->metadata_.status = FrameMetadata::FrameSuccess;
		fb->metadata_.sequence = sequence;
		fb->metadata_.timestamp = timestamp;
		auto planes = fb->metadata_.planes();
		for (size_t i = 0; i < planes.size(); i++)
			planes[i].bytesused = fb->planes_[i].length;
		/* A compressed frame fills its one plane only as far as the JPEG goes. */
		if (fb->bytesUsed_ && planes.size() == 1)
			planes[0].bytesused = fb->bytesUsed_;
		request->_d()->pending_.erase(buffer);
		camera_->bufferCompleted.emit(request, buffer);
	}

	uint64_t index = request->_d()->index_;
	request->_d()->finish(false);
	completions_++;
	session.event("{\"event\":\"complete\",\"camera\":" + jsonQuote(d->id_) +
		      ",\"request\":" + std::to_string(index) +
		      ",\"sequence\":" + std::to_string(sequence) +
		      ",\"status\":\"complete\",\"timestamp\":" +
		      (noTimestamp ? std::string("null") : std::to_string(timestamp)) +
		      ",\"metadata\":" + controlsJson(metadata) +
		      (images.empty() ? "" : ",\"images\":[" + images + "]") + "}");
	camera_->requestCompleted.emit(request);
}

} /* namespace sim */
