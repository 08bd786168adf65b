// The engine behind the facade: camera setup, the capture loop and control values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libcamera/camera.h>
#include <libcamera/camera_manager.h>
#include <libcamera/framebuffer.h>
#include <libcamera/request.h>

#include "lcam/buffer_pool.h"
#include "lcam/camera_controls.h"
#include "lcam/camera_manager.h"
#include "lcam/delivery_thread.h"
#include "lcam/h264_encoder.h"
#include "lcam/jpeg_encoder.h"
#include "lcam/setup_failure.h"

namespace lcam {

// Threads:
//   the owner's thread    every public operation; start() may report a refused request.
//   libcamera's thread    requestComplete() and cameraDisconnected(): they hand the request (or
//                         the disconnection) to the delivery thread and return at once. On a
//                         board this is the camera manager's one thread, which serves every
//                         camera of the process and the pipeline itself: nothing may wait there.
//                         When the delivery thread has nothing to do and every frame of the
//                         request goes to the JPEG encoder in place with room in its queue,
//                         requestComplete() queues the jobs itself (deliverToEncoder), which
//                         never waits, in the delivery thread's place and order.
//   the delivery thread   one per running camera (DeliveryThread): delivers each completed
//                         request (Rgb frames to the frame callback, Jpeg frames to the
//                         encoder's enqueue(), H264 frames to their stream's H.264 encoder,
//                         the camera's own JPEG images to the callback),
//                         then gives it pending control values and queues it again; reports
//                         capture that ends without stop() through the error callback.
//   the encoders' workers call the frame callback for Jpeg and H264 frames.
// Back pressure holds requests: while the frame callback or enqueue() waits, the requests the
// camera completes wait for the delivery thread, and the camera, short of requests, drops frames.
// A Jpeg or H264 frame of planar YUV is encoded in place, from the capture buffer, while the
// encoders hold fewer than maxHeldByEncoder requests (all but kRequestsForCamera of them): its
// request waits until the worker has read it and hands it back (HeldRequest), and the delivery
// thread then queues it again. Beyond that the frame is copied and its request goes back at
// once, so a slow encoder never leaves the camera short of requests.
// Capture that ends without stop() (every request refused, or the camera unplugged) calls the
// error callback once from the delivery thread, after the Jpeg and H264 frames already queued
// have been delivered, then the ended callback; it stays formally running until stop()
// releases everything.
//
// Shutdown order of stop(): (1) the owner's stopping callback, so that a frame callback waiting
// for the owner's thread gives up; (2) completions stop being accepted, and the delivery thread
// is told to leave at its next wait; (3) the workers of the JPEG encoder and of the H.264
// encoders are joined, which also ends an enqueue() waiting for room; (4) the delivery thread is
// joined (every wait it could be in has been ended by 1 and 3), so nothing queues requests any
// more; (5) the camera stops, cancelling
// what it holds, and only then are the completion and disconnection handlers disconnected
// (libcamera's Signal frees a slot on disconnect even while another thread is calling it);
// (6) handlers still running on libcamera's thread are waited for (they only take a short
// lock); (7) buffers are unmapped and freed; (8) the camera is released; (9) everything
// of libcamera's is let go, the manager last.
class CameraManager::Impl
{
public:
	Impl() = default;
	~Impl();

	bool initialize(const CameraConfig &config);
	bool start(FrameCallback onFrame, ErrorCallback onError, StoppingCallback onStopping,
		   EndedCallback onEnded);
	// keepCamera: the camera stays acquired and configured for another start() (pause()).
	void stop(bool keepCamera = false);
	bool setControls(const ControlSettings &settings);
	void requestKeyframe();
	ControlSettings getControls() const;
	Capabilities getCapabilities() const;
	StreamsInfo configuration() const;

	// Declared first so that it goes last: cameras must not outlive their manager.
	std::shared_ptr<libcamera::CameraManager> cameraManager;
	std::shared_ptr<libcamera::Camera> camera;
	std::unique_ptr<BufferPool> bufferPool;
	std::unique_ptr<JpegEncoder> encoder;
	// One per H264 stream: a video stream is one chain of frames, encoded by its own session.
	std::map<const libcamera::Stream *, std::unique_ptr<H264Encoder>> videoEncoders;
	std::unique_ptr<CameraControls> cameraControls;
	FrameCallback frameCallback;
	// frameCallback for the frames of each encoded stream, by StreamLayout::index, adding what
	// the frames are; written by start() before capture, cleared by stop().
	std::map<uint32_t, FrameCallback> describedCallbacks;
	// Buffers that came back broken and were not delivered, over the engine's life.
	std::atomic<uint64_t> brokenFrames{ 0 };
	ErrorCallback errorCallback;
	StoppingCallback stoppingCallback;
	EndedCallback endedCallback;
	ControlSettings settings;
	// What setControls() has given since a completed request last took it, merged field by
	// field; guarded by settingsMutex.
	std::optional<ControlSettings> pendingSettings;
	std::mutex settingsMutex;
	std::atomic<int> jpegQuality{ kDefaultJpegQuality };
	std::atomic<bool> running{ false };
	// Frames carry their request's metadata; written only while capture is not running.
	bool reportMetadata = false;
	// Stills asked for and not yet taken, per stream of the configuration (counted for
	// on-demand streams only); sized by initialize(), reset by start().
	std::vector<std::atomic<uint32_t>> stillsWanted;
	void requestStill(uint32_t stream);
	SetupFailure lastFailure = SetupFailure::None;
	std::string lastError;

private:
	// Records why initialize() failed and writes the reason to stderr; an empty reason stands
	// for the cause's own message.
	bool fail(SetupFailure failure, const std::string &reason = {});
	// Creates the encoder of every H264 stream; false (after fail()) when one cannot be had.
	bool createVideoEncoders(uint32_t frameRate);
	// False with the reason when an encoder cannot create its threads.
	bool startEncoders(std::string &reason);
	// Stops the encoders of a start that failed, without the owner's stopping callback.
	void abandonEncoders();
	void stopEncoders();
	void requestComplete(libcamera::Request *request);
	// A delivered request on its way back to the camera: it goes back once its last user has
	// let it go (the delivery thread, and JPEG jobs that compress from its buffers in place).
	struct HeldRequest;
	// The delivery thread's work on one completed request.
	void deliverAndRequeue(libcamera::Request *request);
	// Any thread: the last user of a delivered request let it go.
	void requestReturned(libcamera::Request *request, bool heldByEncoder);
	// The delivery thread: the request is reset, given pending values and queued again.
	void requeue(libcamera::Request *request);
	// A request the camera would not take back (error: its negative errno).
	void requestRefused(int error);
	// Connected to the camera's disconnected signal while capture runs.
	void cameraDisconnected();
	// Capture has ended without stop(): one stderr line and one error event, the first time.
	void endCapture(const char *message, const std::string &detail);
	void deliver(libcamera::Request *request, const std::shared_ptr<HeldRequest> &hold);
	// libcamera's thread, in the delivery thread's place (DeliveryThread::runInstead): delivers
	// a request whose frames all go to the JPEG encoder in place without waiting; false, with
	// nothing done, for any other request.
	bool deliverToEncoder(libcamera::Request *request);
	// The delivering thread: runs enqueueInPlace (an encoder's enqueue that reads the request's
	// buffers in place and keeps hold until it is done) while the encoders hold fewer than
	// maxHeldByEncoder requests; false when the frame is to be copied instead.
	bool enqueueHeld(const std::shared_ptr<HeldRequest> &hold,
			 const std::function<bool()> &enqueueInPlace);
	// Delivery thread: whether a still of on-demand stream `stream` is wanted, counting it
	// as taken.
	bool takeStill(uint32_t stream);
	const FrameCallback &describedCallback(const StreamLayout &layout) const;
	// A buffer the camera did not fill: counted, and one rate-limited stderr line.
	void reportBrokenFrame(const StreamInfo &info, uint32_t sequence,
			       libcamera::FrameMetadata::Status status);
	void deliverCameraJpeg(const libcamera::FrameBuffer &buffer, const MappedBuffer &mapped,
			       const StreamLayout &layout, uint64_t timestamp, uint32_t sequence,
			       const std::shared_ptr<const FrameMetadata> &metadata);
	bool enterCompletion();
	void leaveCompletion();
	void releaseCamera();
	void abandonFailedStart();
	// Drops the pool, the controls component, the camera and the manager, keeping the last
	// controls and capabilities as values.
	void letGo();
	// NODE_DEBUG=lentora: one line per configured stream.
	void logConfiguration() const;

	bool acquired = false;	// this engine holds the camera's acquisition
	bool connected = false; // requestComplete and cameraDisconnected are connected
	std::atomic<unsigned int> requestsWithCamera{ 0 }; // queued and not refused since
	std::atomic<bool> captureEnded{ false }; // capture ended without stop(), and said so
	bool startFailed = false; // the last start() failed and left its partial work in place
	bool paused = false;	  // capture ran and stopped with the camera kept (stop(true))
	// What getControls(), getCapabilities() and configuration() answer once letGo() has run.
	ControlSettings stoppedControls;
	Capabilities stoppedCapabilities;
	StreamsInfo stoppedConfiguration;

	DeliveryThread delivery;
	// Requests JPEG jobs hold while they wait for the encoder or are compressed, and how many
	// may be held so: beyond it, frames are copied and their requests go back at once.
	std::atomic<unsigned> requestsHeldByEncoder{ 0 };
	unsigned maxHeldByEncoder = 0;

	// Handlers running on libcamera's thread, so that stop() lets nothing go that they touch.
	std::mutex completionMutex;
	std::condition_variable completionsDone;
	unsigned int activeCompletions = 0;
	bool acceptingCompletions = false;
};

} // namespace lcam
