// Camera setup, capture start, request completion, stop and control values of the engine.
#include "lcam/camera_manager_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include <libcamera/control_ids.h>
#include <libcamera/controls.h>

#include "lcam/camera_list.h"
#include "lcam/control_fields.h"
#include "lcam/debug_log.h"
#include "lcam/diagnostics.h"
#include "lcam/frame_metadata.h"
#include "lcam/h264_codec.h"
#include "lcam/jpeg_huffman.h"
#include "lcam/shared_camera_manager.h"

namespace lcam {

namespace {

constexpr const char *kAllocateFailed =
	"Failed to allocate buffers. Insufficient memory or invalid configuration.";
constexpr const char *kCameraStartFailed =
	"Failed to start camera capture. Check camera permissions.";
constexpr const char *kAlreadyRunning = "Capture already running";
constexpr const char *kDeliveryFailed =
	"Failed to start capture: the delivery thread could not be created";
constexpr const char *kCaptureRefused = "Capture stopped: the camera refused a request";
constexpr const char *kCaptureDisconnected = "Capture stopped: camera disconnected";
constexpr const char *kRequestRefused = "Camera refused a capture request";
constexpr const char *kFrameDropped = "Broken frame not delivered";

// Requests the camera keeps however far the JPEG encoder falls behind: below this, frames are
// copied for the encoder instead of held (see deliver()).
constexpr unsigned kRequestsForCamera = 4;

// TurboJPEG refuses a quality outside 1 to 100 and would fail every frame; the nearest quality
// it takes is used instead.
int32_t boundedJpegQuality(int32_t quality)
{
	return std::clamp(quality, 1, 100);
}

// Packs an Rgb frame's rows out of its mapped capture buffer, for the frame callback's copy.
class RgbWriter final : public FrameWriter
{
public:
	RgbWriter(const BufferPool &pool, const libcamera::Stream *stream,
		  const MappedBuffer &mapped)
		: pool_(pool), stream_(stream), mapped_(mapped)
	{
	}
	void write(uint8_t *out) const override { pool_.writePackedRgb(stream_, mapped_, out); }

private:
	const BufferPool &pool_;
	const libcamera::Stream *stream_;
	const MappedBuffer &mapped_;
};

// The frame callback of one encoder job, which adds the stream's index and the metadata of the
// job's request to the frame the encoder hands out: the encoder carries frames, not what the
// camera said about them.
FrameCallback forJob(const FrameCallback &callback, uint32_t stream,
		     std::shared_ptr<const FrameMetadata> metadata)
{
	return [callback, stream, metadata = std::move(metadata)](StreamType type,
								  const Frame &encoded) {
		Frame frame = encoded;
		frame.stream = stream;
		frame.metadata = metadata;
		callback(type, frame);
	};
}

// Adds what a stream's frames are to a frame of it: its geometry, format and stream.
void describe(Frame &frame, const StreamLayout &layout)
{
	frame.width = layout.info.width;
	frame.height = layout.info.height;
	frame.stride = layout.info.stride;
	frame.format = layout.info.format;
	frame.streamIndex = layout.info.index;
	frame.stream = layout.index;
}

// The frame callback of a stream whose frames an encoder makes: the encoder knows the bytes, not
// which stream they are.
FrameCallback describing(const FrameCallback &callback, const StreamLayout &layout)
{
	StreamLayout shape;
	shape.index = layout.index;
	shape.info.width = layout.info.width;
	shape.info.height = layout.info.height;
	shape.info.stride = layout.info.stride;
	shape.info.format = layout.info.format;
	shape.info.index = layout.info.index;
	return [callback, shape](StreamType type, const Frame &made) {
		Frame frame = made;
		describe(frame, shape);
		callback(type, frame);
	};
}

// The planes of a YUV frame in its mapped capture buffer, as the copies and the encoders read
// them.
YuvPlanes planesOf(const MappedBuffer &mapped, const StreamLayout &layout)
{
	return YuvPlanes{ { mapped.planes[0], mapped.planes[1], mapped.planes[2] },
			  { mapped.strides[0], mapped.strides[1], mapped.strides[2] },
			  mapped.chroma,
			  layout.colours.fullRange,
			  &mapped.dmabuf() };
}

} // namespace

CameraManager::Impl::~Impl()
{
	if (running)
		stop();
	else
		abandonFailedStart();
	releaseCamera();
}

void CameraManager::Impl::abandonFailedStart()
{
	// A start that failed at the camera's start left the handler connected and the encoder's
	// worker running. No completion ever ran, so no frame callback can be waiting and the
	// owner's stopping callback, whose state may be going away with the owner, is not called.
	if (connected) {
		camera->requestCompleted.disconnect(this, &Impl::requestComplete);
		camera->disconnected.disconnect(this, &Impl::cameraDisconnected);
		connected = false;
	}
	abandonEncoders();
	delivery.beginStop();
	delivery.stop();
	if (bufferPool)
		bufferPool->free();
}

bool CameraManager::Impl::createVideoEncoders(uint32_t frameRate)
{
	const libcamera::CameraConfiguration *configuration = bufferPool->configuration();
	for (size_t i = 0; configuration && i < configuration->size(); i++) {
		const libcamera::Stream *stream = configuration->at(i).stream();
		const StreamLayout *layout = bufferPool->streamLayout(stream);
		if (!layout || layout->type != StreamType::H264)
			continue;

		H264Settings settings;
		settings.width = layout->width;
		settings.height = layout->height;
		settings.bitrate = layout->h264.bitrate
					   ? layout->h264.bitrate
					   : defaultH264Bitrate(layout->width, layout->height);
		settings.keyframeInterval = std::max(layout->h264.keyframeInterval, 1u);
		settings.profile = layout->h264.profile;
		settings.frameRate = frameRate;

		std::string reason;
		H264CodecFailure failure = H264CodecFailure::None;
		std::unique_ptr<H264Codec> codec =
			createH264Codec(settings, layout->h264.encoder, reason, failure);
		if (!codec)
			return fail(failure == H264CodecFailure::Unavailable
					    ? SetupFailure::H264Unavailable
					    : SetupFailure::H264Encoder,
				    failure == H264CodecFailure::Unavailable
					    ? std::string()
					    : "Stream " + std::to_string(i) + " (h264): " + reason);
		// A hardware encoder that goes away mid-stream hands over to openh264, when the
		// stream let the choice be made.
		H264Encoder::Fallback fallback;
		if (layout->h264.encoder == H264EncoderChoice::Auto && openh264Available())
			fallback = [settings](std::string &error) {
				return createOpenh264Codec(settings, error);
			};
		videoEncoders[stream] = std::make_unique<H264Encoder>(
			std::move(codec), settings, H264Encoder::kQueueSize, std::move(fallback));
	}
	return true;
}

bool CameraManager::Impl::startEncoders(std::string &reason)
{
	encoder->setStoppingHandler(stoppingCallback);
	if (!encoder->start(&reason))
		return false;
	for (auto &[stream, video] : videoEncoders) {
		video->setStoppingHandler(stoppingCallback);
		video->start();
		if (!video->isRunning()) {
			reason = "The H.264 encoder could not create its thread";
			abandonEncoders();
			return false;
		}
	}
	return true;
}

void CameraManager::Impl::abandonEncoders()
{
	// Before any completion: no frame callback can be waiting for the owner, and the owner's
	// stopping callback would close its event road to the error event still to come.
	if (encoder)
		encoder->setStoppingHandler({});
	for (auto &[stream, video] : videoEncoders)
		video->setStoppingHandler({});
	stopEncoders();
}

void CameraManager::Impl::stopEncoders()
{
	if (encoder)
		encoder->stop();
	for (auto &[stream, video] : videoEncoders)
		video->stop();
}

bool CameraManager::Impl::fail(SetupFailure failure, const std::string &reason)
{
	// The program receives the reason as the error's cause: stderr stays quiet.
	lastFailure = failure;
	lastError = reason.empty() ? describe(failure).message : reason;
	debugLog(std::string("camera setup failed (") + describe(failure).code + "): " + lastError);
	return false;
}

void CameraManager::Impl::logConfiguration() const
{
	const libcamera::CameraConfiguration *config = bufferPool->configuration();
	if (!debugLogEnabled() || !config)
		return;
	for (size_t i = 0; i < config->size(); i++) {
		const libcamera::StreamConfiguration &entry = config->at(i);
		const StreamLayout *layout = bufferPool->streamLayout(entry.stream());
		const char *name = layout ? streamTypeName(layout->type) : "?";
		debugLog("camera " + camera->id() + ": stream " + std::to_string(i) + " (" + name +
			 "): " + entry.toString() + ", stride " + std::to_string(entry.stride) +
			 ", " + std::to_string(entry.bufferCount) + " buffers");
	}
}

void CameraManager::Impl::letGo()
{
	// A stopped engine keeps nothing of libcamera's, so that the camera manager can stop once
	// no engine uses it (an unplugged camera is found again by the next one), while
	// getControls(), getCapabilities() and configuration() go on answering from what the
	// camera said.
	if (cameraControls) {
		stoppedControls = cameraControls->getControls();
		stoppedCapabilities = cameraControls->getCapabilities();
		if (bufferPool)
			stoppedConfiguration = bufferPool->streamsInfo();
	}
	cameraControls.reset();
	bufferPool.reset();
	camera.reset();
	cameraManager.reset();
}

void CameraManager::Impl::releaseCamera()
{
	// Only an acquisition of this engine is given back: the camera object is shared by every
	// user of the manager, and releasing it for another engine would take its camera away.
	if (acquired && camera) {
		camera->release();
		noteCameraHeld(camera->id(), false);
	}
	acquired = false;
}

bool CameraManager::Impl::initialize(const CameraConfig &config)
{
	lastFailure = SetupFailure::None;
	lastError.clear();

	SetupFailure managerFailure;
	cameraManager = sharedCameraManager(managerFailure);
	if (!cameraManager)
		return fail(managerFailure);

	std::vector<std::shared_ptr<libcamera::Camera>> cameras = cameraManager->cameras();
	if (cameras.empty())
		return fail(SetupFailure::NoCamera);
	std::string notFound;
	camera = selectCamera(cameras, config.camera, notFound);
	if (!camera)
		return fail(SetupFailure::NotFound, notFound);

	if (int ret = camera->acquire(); ret != 0) {
		// libcamera refuses a camera that is gone with -ENODEV and one that is held with
		// -EBUSY, whoever holds it; a holder in this process is known here.
		if (ret == -ENODEV)
			return fail(SetupFailure::Disconnected);
		if (cameraHeldHere(camera->id()))
			return fail(SetupFailure::CameraBusy,
				    "Camera " + camera->id() +
					    " is open in another Camera of this program: stop() "
					    "that one (or let it be collected) first.");
		return fail(SetupFailure::CameraBusy);
	}
	acquired = true;
	noteCameraHeld(camera->id(), true);

	bufferPool = std::make_unique<BufferPool>(camera);
	if (!bufferPool->configure(config.rawStream, config.streams)) {
		releaseCamera();
		return fail(SetupFailure::Configuration, bufferPool->problem());
	}
	logConfiguration();

	cameraControls = std::make_unique<CameraControls>(camera);

	// The encoder's constructor is the one place in the engine that throws; its failure is
	// turned into this operation's false result.
	try {
		encoder = std::make_unique<JpegEncoder>(config.jpegEncoderQueueSize,
							config.jpegEncoderThreads);
	} catch (const std::exception &) {
		releaseCamera();
		return fail(SetupFailure::Encoder);
	}

	// The rate control of an H.264 encoder plans its bits per frame from the frame rate the
	// camera is set up for: the one asked for, within what the configured sensor mode allows
	// (the camera bounds the frame duration to its mode's limits, which configure() set).
	int32_t fps = config.controls.targetFps.value_or(kDefaultTargetFps);
	if (fps <= 0)
		fps = kDefaultTargetFps;
	if (const std::optional<ControlRange> rates = cameraControls->getCapabilities().targetFps)
		fps = int32_t(std::clamp<double>(fps, rates->min, rates->max));
	if (!createVideoEncoders(uint32_t(fps))) {
		videoEncoders.clear();
		releaseCamera();
		return false;
	}

	stillsWanted = std::vector<std::atomic<uint32_t>>(config.streams.size());
	settings = config.controls;
	if (settings.jpegQuality)
		settings.jpegQuality = boundedJpegQuality(*settings.jpegQuality);
	reportMetadata = config.metadata;
	encoder->setDropOldest(config.dropOldFrames);
	return true;
}

bool CameraManager::Impl::start(FrameCallback onFrame, ErrorCallback onError,
				StoppingCallback onStopping, EndedCallback onEnded)
{
	// The running capture keeps its callbacks: libcamera's thread may be calling them.
	if (running) {
		if (onError)
			onError(kAlreadyRunning);
		return false;
	}

	// What a failed start left in place goes first, so that a retry meets the camera as the
	// first attempt did and fails, if it fails, for its own reason.
	if (startFailed) {
		abandonFailedStart();
		startFailed = false;
	}

	frameCallback = std::move(onFrame);
	errorCallback = std::move(onError);
	// Stills asked for before this capture belong to no frame of it.
	for (std::atomic<uint32_t> &wanted : stillsWanted)
		wanted = 0;
	stoppingCallback = std::move(onStopping);
	endedCallback = std::move(onEnded);
	describedCallbacks.clear();
	if (frameCallback && bufferPool) {
		// The encoders hand frames out on their own threads: each stream's callback says
		// what its frames are. Made here, before any frame, and dropped by stop().
		for (const libcamera::StreamConfiguration &entry : *bufferPool->configuration()) {
			const StreamLayout *layout = bufferPool->streamLayout(entry.stream());
			if (layout && layout->type != StreamType::Raw)
				describedCallbacks.emplace(layout->index,
							   describing(frameCallback, *layout));
		}
	}

	auto reportFailure = [this](const std::string &message) {
		startFailed = true;
		debugLog("start failed: " + message);
		if (errorCallback)
			errorCallback(message);
		return false;
	};

	// After stop() the camera is no longer this engine's: another engine may hold it now, so
	// the pool must not touch it.
	if (!bufferPool || !acquired || !bufferPool->allocate())
		return reportFailure(kAllocateFailed);

	if (std::string reason; !startEncoders(reason))
		return reportFailure(reason);
	// The camera keeps kRequestsForCamera requests of its own (one filling, the next ones in
	// line, and slack for the delivery thread's own); the encoder may hold the rest.
	const unsigned requestCount = unsigned(bufferPool->captureRequests().size());
	maxHeldByEncoder =
		requestCount > kRequestsForCamera ? requestCount - kRequestsForCamera : 0;
	requestsHeldByEncoder = 0;
	if (!delivery.start([this](libcamera::Request *request) { deliverAndRequeue(request); },
			    [this](libcamera::Request *request) { requeue(request); },
			    [this] { endCapture(kCaptureDisconnected, {}); })) {
		abandonEncoders();
		return reportFailure(kDeliveryFailed);
	}

	{
		std::lock_guard<std::mutex> lock(completionMutex);
		acceptingCompletions = true;
	}
	// Impl is not a libcamera::Object: the connection is direct, requestComplete runs on the
	// thread that emits the signal.
	camera->requestCompleted.connect(this, &Impl::requestComplete);
	camera->disconnected.connect(this, &Impl::cameraDisconnected);
	connected = true;
	captureEnded = false;

	// A frame rate handed back in the configuration is the camera's to choose.
	if (!settings.targetFps && !isHandedBack(settings, &ControlSettings::targetFps))
		settings.targetFps = kDefaultTargetFps;
	if (!settings.jpegQuality)
		settings.jpegQuality = kDefaultJpegQuality;

	// A quality given to setControls() before start() is newer than the configured one: it is
	// the quality of the first frames, and the first requests report it. The rest of a record
	// still pending travels with the first completed request, as it does while capture runs.
	ControlSettings initial = settings;
	// After a pause the camera goes on with the values the last capture applied.
	if (paused) {
		ControlSettings applied = cameraControls->getControls();
		applied.afTrigger.reset();
		mergeSettings(initial, applied);
	}
	paused = false;
	{
		std::lock_guard<std::mutex> lock(settingsMutex);
		if (pendingSettings && pendingSettings->jpegQuality)
			initial.jpegQuality = pendingSettings->jpegQuality;
	}

	// The initial values travel inside the first requests, and with the camera's start too:
	// a sensor takes exposure and gain some frames after the request that carries them (two
	// on a Raspberry Pi), and the first frames must have them already.
	for (const std::unique_ptr<libcamera::Request> &request : bufferPool->captureRequests())
		cameraControls->apply(initial, request.get());
	if (debugLogEnabled())
		debugLog("controls of the first requests: " + describeSettings(initial));
	libcamera::ControlList startControls;
	if (!bufferPool->captureRequests().empty())
		startControls = bufferPool->captureRequests().front()->controls();
	if (camera->start(&startControls) < 0)
		return reportFailure(kCameraStartFailed);

	jpegQuality = *initial.jpegQuality;

	// Every request the camera takes circulates until stop(); one it refuses is lost to this
	// capture, which ends, and says so, when the camera holds none any more.
	const std::vector<std::unique_ptr<libcamera::Request>> &requests =
		bufferPool->captureRequests();
	requestsWithCamera = unsigned(requests.size());
	running = true;
	for (const std::unique_ptr<libcamera::Request> &request : requests) {
		if (int ret = camera->queueRequest(request.get()); ret < 0)
			requestRefused(ret);
	}
	return true;
}

void CameraManager::Impl::stop(bool keepCamera)
{
	// After a failed start the camera is of no more use to this engine: stop() gives it back
	// at once, as it does after a capture, instead of keeping it until the engine is destroyed.
	// A camera kept by a pause goes back with the first stop() that does not keep it.
	if (!running) {
		if (startFailed) {
			abandonFailedStart();
			releaseCamera();
			letGo();
			startFailed = false;
			paused = false;
		} else if (paused && !keepCamera) {
			releaseCamera();
			camera.reset();
			paused = false;
		}
		return;
	}

	if (stoppingCallback)
		stoppingCallback();

	running = false;
	{
		std::lock_guard<std::mutex> lock(completionMutex);
		acceptingCompletions = false;
	}
	delivery.beginStop();

	// A delivery waiting for room in an encoder's queue gives up when the encoder stops; one
	// waiting for the owner's hand-off gave up with the stopping callback.
	stopEncoders();
	delivery.stop();

	// The camera stops before the handler is disconnected: a disconnect while libcamera's
	// thread emits the signal frees the slot that emission is about to call. Once stop()
	// has returned the camera emits nothing more from its thread; the cancelled requests it
	// completes meanwhile are turned away by the closed gate above.
	camera->stop();
	camera->requestCompleted.disconnect(this, &Impl::requestComplete);
	camera->disconnected.disconnect(this, &Impl::cameraDisconnected);
	connected = false;

	// libcamera's stop() returns once its thread is idle; a camera stack that does not wait
	// for its completion thread may still be running a handler, which only takes short locks.
	{
		std::unique_lock<std::mutex> lock(completionMutex);
		completionsDone.wait(lock, [this] { return activeCompletions == 0; });
	}

	bufferPool->free();
	paused = keepCamera;
	if (!keepCamera) {
		releaseCamera();
		letGo();
	}

	// Nothing calls them any more; they hold the owner's state (its event road, its frame
	// copies), which a stopped engine has no use for.
	encoder->setStoppingHandler({});
	// A stopped engine never captures again: the H.264 sessions go now, not with the engine,
	// so that a hardware encoder's device is free for the next Camera and openh264's working
	// memory is given back.
	videoEncoders.clear();
	frameCallback = {};
	describedCallbacks.clear();
	errorCallback = {};
	stoppingCallback = {};
	endedCallback = {};
}

bool CameraManager::Impl::enterCompletion()
{
	std::lock_guard<std::mutex> lock(completionMutex);
	if (!acceptingCompletions)
		return false;
	++activeCompletions;
	return true;
}

void CameraManager::Impl::leaveCompletion()
{
	{
		std::lock_guard<std::mutex> lock(completionMutex);
		--activeCompletions;
	}
	completionsDone.notify_all();
}

void CameraManager::Impl::requestComplete(libcamera::Request *request)
{
	// libcamera's thread: hand over and return. A request not taken (stop() has begun) stays
	// with the pool, as a cancelled one does.
	if (request->status() == libcamera::Request::RequestCancelled)
		return;

	if (!enterCompletion())
		return;
	// A frame the encoder compresses in place is handed to it here when the delivery thread
	// has nothing to do: one wake-up less between the sensor and the handler.
	if (!delivery.runInstead([this, request] { return deliverToEncoder(request); }))
		delivery.hand(request);
	leaveCompletion();
}

struct CameraManager::Impl::HeldRequest {
	HeldRequest(Impl *owner, libcamera::Request *held) : impl(owner), request(held) {}
	~HeldRequest() { impl->requestReturned(request, heldByEncoder); }
	HeldRequest(const HeldRequest &) = delete;
	HeldRequest &operator=(const HeldRequest &) = delete;

	Impl *const impl;
	libcamera::Request *const request;
	bool heldByEncoder = false; // counted in requestsHeldByEncoder
};

void CameraManager::Impl::deliverAndRequeue(libcamera::Request *request)
{
	auto hold = std::make_shared<HeldRequest>(this, request);
	deliver(request, hold);
	// Unless a JPEG job still reads its buffers, the request goes back right here.
	hold.reset();
}

bool CameraManager::Impl::deliverToEncoder(libcamera::Request *request)
{
	// Only what cannot wait is done here: every frame of the request goes to the JPEG encoder,
	// in place, with room in its queue and a request it may hold. Anything else (an RGB or
	// H.264 frame, a copy, a broken frame, a still, a full queue) is the delivery thread's.
	// Nothing else queues jobs meanwhile (runInstead), and the workers only make room, so what
	// is checked here still holds when deliver() queues the jobs.
	if (!frameCallback || requestsHeldByEncoder.load() >= maxHeldByEncoder)
		return false;
	size_t jobs = 0;
	for (const auto &[stream, buffer] : request->buffers()) {
		const StreamLayout *layout = bufferPool->streamLayout(stream);
		if (!layout || layout->type == StreamType::Raw)
			continue;
		if (layout->type != StreamType::Jpeg || layout->onDemand ||
		    buffer->metadata().status != libcamera::FrameMetadata::FrameSuccess)
			return false;
		const MappedBuffer *mapped = bufferPool->mappedBuffer(buffer);
		if (!mapped || mapped->compressed ||
		    !JpegEncoder::readsInPlace(planesOf(*mapped, *layout), layout->width,
					       layout->height))
			return false;
		jobs++;
	}
	if (jobs == 0 || !encoder->hasRoom(jobs))
		return false;
	// The jobs hold the request; the last of them to be compressed and handed on hands it
	// back to the delivery thread, which queues it again.
	deliver(request, std::make_shared<HeldRequest>(this, request));
	return true;
}

void CameraManager::Impl::requestReturned(libcamera::Request *request, bool heldByEncoder)
{
	if (heldByEncoder)
		--requestsHeldByEncoder;
	if (delivery.onThread())
		requeue(request);
	else
		delivery.handBack(request);
}

void CameraManager::Impl::requeue(libcamera::Request *request)
{
	request->reuse(libcamera::Request::ReuseBuffers);

	bool capturing;
	{
		std::lock_guard<std::mutex> lock(completionMutex);
		capturing = acceptingCompletions;
	}

	// Once stop() has begun, the request stays with the pool and pending values stay pending.
	if (capturing) {
		// Taken out under the lock and written without it: nothing that may write to
		// standard error runs with a lock that setControls() waits for.
		std::optional<ControlSettings> pending;
		{
			std::lock_guard<std::mutex> lock(settingsMutex);
			pending.swap(pendingSettings);
		}
		if (pending) {
			cameraControls->apply(*pending, request);
			if (debugLogEnabled())
				debugLog("controls written into a request: " +
					 describeSettings(*pending));
		}
		if (int ret = camera->queueRequest(request); ret < 0)
			requestRefused(ret);
	}
}

void CameraManager::Impl::requestRefused(int error)
{
	// A camera that stop() is stopping refuses what a completion still hands back: that is
	// stop() at work, not capture ending on its own. stop() clears running before it stops
	// the camera, so a refusal for that reason always finds it cleared.
	if (!running)
		return;
	const unsigned int left = --requestsWithCamera;
	const std::string reason = std::strerror(-error);
	if (left == 0) {
		endCapture(kCaptureRefused, reason);
		return;
	}
	if (!captureEnded)
		Diagnostics::standardError().report(kRequestRefused,
						    std::string(kRequestRefused) + " (" + reason +
							    "): capture goes on with " +
							    std::to_string(left) + " requests");
}

void CameraManager::Impl::cameraDisconnected()
{
	// Gated like a completion, so that stop() waits for it before it lets the engine go. The
	// error callback may wait for the owner: it runs on the delivery thread, after the frames
	// of the requests completed before the unplug.
	if (!enterCompletion())
		return;
	delivery.handDisconnected();
	leaveCompletion();
}

void CameraManager::Impl::endCapture(const char *message, const std::string &detail)
{
	// Whatever ends capture first is the one reported: the refusals that follow an unplugged
	// camera say nothing more.
	if (captureEnded.exchange(true))
		return;
	// The JPEG and H.264 frames of the requests delivered before go out first: the error is
	// the last event of the capture. Only the delivery thread waits so (stop() ends the wait:
	// it stops the encoders before it joins this thread); on the owner's thread, during
	// start(), no frame has been delivered yet.
	if (delivery.onThread()) {
		encoder->waitUntilDelivered();
		for (auto &[stream, video] : videoEncoders)
			video->waitUntilDelivered();
	}
	Diagnostics::standardError().report(message, detail.empty() ? std::string(message)
								    : std::string(message) + " (" +
									      detail + ")");
	if (errorCallback)
		errorCallback(message);
	if (endedCallback)
		endedCallback();
}

void CameraManager::Impl::deliver(libcamera::Request *request,
				  const std::shared_ptr<HeldRequest> &hold)
{
	if (!frameCallback)
		return;

	const uint32_t sequence = request->sequence();
	const uint64_t timestamp = static_cast<uint64_t>(
		request->metadata().get(libcamera::controls::SensorTimestamp).value_or(0));
	// Read once per request and shared by its frames; without the option nothing is read.
	std::shared_ptr<const FrameMetadata> metadata;
	if (reportMetadata)
		metadata = readFrameMetadata(request->metadata());

	for (const auto &[stream, buffer] : request->buffers()) {
		const StreamLayout *layout = bufferPool->streamLayout(stream);
		if (!layout || layout->type == StreamType::Raw)
			continue;
		// An on-demand stream's buffer was filled with the request, and costs nothing more
		// unless a still was asked for.
		if (layout->onDemand && !takeStill(layout->index))
			continue;

		// A buffer the camera could not fill (a sensor or transfer error) is no frame: it
		// is not delivered, so its sequence number is missing from the stream's frames.
		if (buffer->metadata().status != libcamera::FrameMetadata::FrameSuccess) {
			reportBrokenFrame(layout->info, sequence, buffer->metadata().status);
			continue;
		}

		const MappedBuffer *mapped = bufferPool->mappedBuffer(buffer);
		if (!mapped)
			continue;

		if (mapped->compressed) {
			deliverCameraJpeg(*buffer, *mapped, *layout, timestamp, sequence, metadata);
		} else if (layout->type == StreamType::Rgb) {
			// Rows that are not packed in the mapping are packed by the consumer's one
			// copy, straight into the bytes it keeps.
			const RgbWriter writer(*bufferPool, stream, *mapped);
			Frame frame;
			if (mapped->packed)
				frame.data = mapped->planes[0];
			else
				frame.writer = &writer;
			frame.size = mapped->length;
			frame.timestamp = timestamp;
			frame.sequence = sequence;
			frame.metadata = metadata;
			describe(frame, *layout);
			frameCallback(StreamType::Rgb, frame);
		} else {
			const YuvPlanes planes = planesOf(*mapped, *layout);
			// Each stream's own callback says what its frames are; the metadata of
			// the request is added for each job.
			FrameCallback wrapped;
			if (metadata)
				wrapped =
					forJob(describedCallback(*layout), layout->index, metadata);
			const FrameCallback &callback =
				wrapped ? wrapped : describedCallback(*layout);
			if (layout->type == StreamType::H264) {
				auto video = videoEncoders.find(stream);
				if (video == videoEncoders.end())
					continue;
				H264Encoder &h264 = *video->second;
				if (!enqueueHeld(hold, [&] {
					    return h264.enqueueInPlace(planes, timestamp, sequence,
								       callback, hold);
				    }))
					h264.enqueue(planes, timestamp, sequence, callback);
				continue;
			}
			if (!enqueueHeld(hold, [&] {
				    return encoder->enqueueInPlace(
					    planes, layout->width, layout->height,
					    jpegQuality.load(), timestamp, sequence, callback, hold,
					    !layout->onDemand);
			    }))
				encoder->enqueue(planes, layout->width, layout->height,
						 jpegQuality.load(), timestamp, sequence, callback,
						 !layout->onDemand);
		}
	}
}

bool CameraManager::Impl::enqueueHeld(const std::shared_ptr<HeldRequest> &hold,
				      const std::function<bool()> &enqueueInPlace)
{
	// While the encoders keep up, they read straight from the capture buffer and the request
	// waits for them; once they hold maxHeldByEncoder requests, which would leave the camera
	// too few, frames are copied. A request whose buffers are read in place already (by
	// another stream's encoder) is counted once.
	if (!hold->heldByEncoder && requestsHeldByEncoder.load() >= maxHeldByEncoder)
		return false;
	const bool counted = hold->heldByEncoder;
	if (!counted) {
		hold->heldByEncoder = true;
		++requestsHeldByEncoder;
	}
	if (enqueueInPlace())
		return true;
	if (!counted) {
		hold->heldByEncoder = false;
		--requestsHeldByEncoder;
	}
	return false;
}

void CameraManager::Impl::reportBrokenFrame(const StreamInfo &info, uint32_t sequence,
					    libcamera::FrameMetadata::Status status)
{
	const uint64_t count = ++brokenFrames;
	const char *why = status == libcamera::FrameMetadata::FrameCancelled ? "FrameCancelled"
									     : "FrameError";
	Diagnostics::standardError().report(
		kFrameDropped, std::string(kFrameDropped) + ": frame " + std::to_string(sequence) +
				       " of stream " + std::to_string(info.index) + " (" +
				       streamTypeName(info.type) + ") came as " + why + " (" +
				       std::to_string(count) + " so far)");
}

void CameraManager::Impl::deliverCameraJpeg(const libcamera::FrameBuffer &buffer,
					    const MappedBuffer &mapped, const StreamLayout &layout,
					    uint64_t timestamp, uint32_t sequence,
					    const std::shared_ptr<const FrameMetadata> &metadata)
{
	// The camera's own image goes through as it is: no decode, no encode (so jpegQuality does
	// not apply). Its length is what the camera wrote; a buffer that reports none, or more
	// than it holds, is passed whole, trailing bytes and all, rather than dropped.
	uint64_t size = mapped.length;
	const auto &planes = buffer.metadata().planes();
	if (!planes.empty() && planes[0].bytesused != 0 && planes[0].bytesused <= mapped.length)
		size = planes[0].bytesused;

	// The buffer goes back to the camera when this completion returns: the bytes are copied,
	// with the standard Huffman tables added when the camera left them out (many webcams do).
	Frame frame;
	frame.holder = std::make_shared<std::vector<uint8_t>>();
	copyStandaloneJpeg(mapped.planes[0], size, *frame.holder);
	size = frame.holder->size();
	frame.data = frame.holder->data();
	frame.size = size;
	frame.timestamp = timestamp;
	frame.sequence = sequence;
	frame.metadata = metadata;
	describe(frame, layout);
	frameCallback(StreamType::Jpeg, frame);
}

void CameraManager::Impl::requestStill(uint32_t stream)
{
	if (stream < stillsWanted.size())
		stillsWanted[stream].fetch_add(1);
}

bool CameraManager::Impl::takeStill(uint32_t stream)
{
	if (stream >= stillsWanted.size())
		return false;
	uint32_t wanted = stillsWanted[stream].load();
	while (wanted > 0 && !stillsWanted[stream].compare_exchange_weak(wanted, wanted - 1)) {
	}
	return wanted > 0;
}

bool CameraManager::Impl::setControls(const ControlSettings &newSettings)
{
	// An empty record leaves everything as it is: nothing is queued for the next request.
	if (isEmpty(newSettings))
		return true;

	ControlSettings given = newSettings;
	if (given.jpegQuality)
		given.jpegQuality = boundedJpegQuality(*given.jpegQuality);
	// The encoder's quality handed back is its default.
	if (isHandedBack(given, &ControlSettings::jpegQuality)) {
		given.jpegQuality = kDefaultJpegQuality;
		given.handedBack &= ~fieldBit(&ControlSettings::jpegQuality);
	}

	std::lock_guard<std::mutex> lock(settingsMutex);
	if (given.jpegQuality)
		jpegQuality = *given.jpegQuality;
	// Calls that come between two completed requests all count: a later value of a field
	// replaces an earlier one, and a field given only by an earlier call (an afTrigger among
	// them) still travels with the next request.
	if (pendingSettings)
		mergeSettings(*pendingSettings, given);
	else
		pendingSettings = given;
	return true;
}

void CameraManager::Impl::requestKeyframe()
{
	// The map does not change after initialize(); each encoder takes the request atomically.
	for (auto &[stream, video] : videoEncoders)
		video->requestKeyframe();
}

ControlSettings CameraManager::Impl::getControls() const
{
	return cameraControls ? cameraControls->getControls() : stoppedControls;
}

Capabilities CameraManager::Impl::getCapabilities() const
{
	return cameraControls ? cameraControls->getCapabilities() : stoppedCapabilities;
}

StreamsInfo CameraManager::Impl::configuration() const
{
	// Only a configured engine has one: a failed initialize() leaves a pool half-way. A
	// stopped engine answers from what the camera made of the streams.
	return bufferPool && cameraControls ? bufferPool->streamsInfo() : stoppedConfiguration;
}

const FrameCallback &CameraManager::Impl::describedCallback(const StreamLayout &layout) const
{
	auto it = describedCallbacks.find(layout.index);
	return it == describedCallbacks.end() ? frameCallback : it->second;
}

} // namespace lcam
