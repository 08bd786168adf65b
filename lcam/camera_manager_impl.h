// The engine behind the facade: camera setup, the capture loop and control values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <libcamera/camera.h>
#include <libcamera/camera_manager.h>
#include <libcamera/request.h>

#include "lcam/buffer_pool.h"
#include "lcam/camera_controls.h"
#include "lcam/camera_manager.h"
#include "lcam/jpeg_encoder.h"
#include "lcam/setup_failure.h"

namespace lcam {

// Threads: the owner's thread calls every public operation; libcamera's camera thread runs
// requestComplete() and, inside it, the frame callback for Rgb frames and the encoder's
// enqueue(); the encoder's worker calls the frame callback for Jpeg frames. The camera's
// disconnected signal runs cameraDisconnected() on whatever thread emits it. Capture that ends
// without stop() (every request refused, or the camera unplugged) calls the error callback once
// from that thread, and stays formally running until stop() releases everything.
//
// Shutdown order of stop(): (1) the owner's stopping callback, so that a frame callback waiting
// for the owner's thread gives up; (2) completions stop being accepted; (3) the camera stops,
// cancelling what it holds, and only then are the completion and disconnection handlers
// disconnected (libcamera's Signal frees a slot on disconnect even while another thread is
// calling it); (4) the encoder's worker is joined; (5) completions still running are waited
// for (every wait they could be in has been ended by 1 and 4); (6) buffers are unmapped and
// freed; (7) the camera is released.
class CameraManager::Impl
{
public:
	Impl() = default;
	~Impl();

	bool initialize(const CameraConfig &config);
	bool start(FrameCallback onFrame, ErrorCallback onError, StoppingCallback onStopping);
	void stop();
	bool setControls(const ControlSettings &settings);
	ControlSettings getControls() const;
	Capabilities getCapabilities() const;

	// Declared first so that it goes last: cameras must not outlive their manager.
	std::shared_ptr<libcamera::CameraManager> cameraManager;
	std::shared_ptr<libcamera::Camera> camera;
	std::unique_ptr<BufferPool> bufferPool;
	std::unique_ptr<JpegEncoder> encoder;
	std::unique_ptr<CameraControls> cameraControls;
	FrameCallback frameCallback;
	ErrorCallback errorCallback;
	StoppingCallback stoppingCallback;
	ControlSettings settings;
	// What setControls() has given since a completed request last took it, merged field by
	// field; guarded by settingsMutex.
	std::optional<ControlSettings> pendingSettings;
	std::mutex settingsMutex;
	std::atomic<int> jpegQuality{ 85 };
	std::atomic<bool> running{ false };
	bool reportMetadata = false; // frames carry their request's metadata
	SetupFailure lastFailure = SetupFailure::None;
	std::string lastError;

private:
	// Records why initialize() failed and writes the reason to stderr; an empty reason stands
	// for the cause's own message.
	bool fail(SetupFailure failure, const std::string &reason = {});
	void requestComplete(libcamera::Request *request);
	// A request the camera would not take back (error: its negative errno).
	void requestRefused(int error);
	// Connected to the camera's disconnected signal while capture runs.
	void cameraDisconnected();
	// Capture has ended without stop(): one stderr line and one error event, the first time.
	void endCapture(const char *message, const std::string &detail);
	void deliver(libcamera::Request *request);
	void deliverCameraJpeg(const libcamera::FrameBuffer &buffer, const MappedBuffer &mapped,
			       uint64_t timestamp, uint32_t sequence,
			       const std::shared_ptr<const FrameMetadata> &metadata);
	bool enterCompletion();
	void leaveCompletion();
	void releaseCamera();
	void abandonFailedStart();

	bool acquired = false;	// this engine holds the camera's acquisition
	bool connected = false; // requestComplete and cameraDisconnected are connected
	std::atomic<unsigned int> requestsWithCamera{ 0 }; // queued and not refused since
	std::atomic<bool> captureEnded{ false }; // capture ended without stop(), and said so
	bool startFailed = false; // the last start() failed and left its partial work in place

	// Completions in flight, so that stop() unmaps nothing a completion still reads.
	std::mutex completionMutex;
	std::condition_variable completionsDone;
	unsigned int activeCompletions = 0;
	bool acceptingCompletions = false;
};

} // namespace lcam
