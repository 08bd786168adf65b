// Simulates the sensor of one running camera: takes queued requests in order, gives each the
// next frame of the sensor's cadence, draws it, and shortly before the frame ends posts its
// completion to the manager's completion thread for the frame's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libcamera/camera.h>
#include <libcamera/controls.h>
#include <libcamera/request.h>

#include "frame_controls.h"
#include "stream_canvas.h"

namespace sim {

/*
 * Owned by Camera::Private while the camera runs. The sensor thread gives each request its
 * frame on the cadence, draws it and, at most 2 ms (or half a frame) before the frame ends,
 * posts its completion for the frame's end; the signals are emitted on the session's
 * CompletionThread, which serves every camera of the manager and sleeps until each is due.
 * Shutdown order: stop() sets the stop flag and wakes the sensor thread, which leaves at its
 * next wait (never while it posts a completion); stop() joins it and hands back the requests
 * it never posted, for the caller to cancel after those still waiting for the completion
 * thread.
 */
class CaptureLoop
{
public:
	CaptureLoop(libcamera::Camera *camera, const libcamera::ControlList *startControls);
	~CaptureLoop();

	/*
	 * Launches the camera thread: 0, or the negative errno of a thread the system would not
	 * create (its address space or task limit reached), which a camera reports as its start's
	 * failure rather than letting the exception end the process.
	 */
	int start();
	/* Hands a request to the camera thread; the caller holds the camera's state mutex. */
	void queue(libcamera::Request *request);
	/* Ends the thread and returns the requests still waiting, in queue order. */
	std::vector<libcamera::Request *> stop();

private:
	using Clock = std::chrono::steady_clock;

	struct Queued {
		libcamera::Request *request;
		Clock::time_point at;
	};

	void run();
	Clock::time_point dueTime(Clock::time_point queued, Clock::duration duration) const;
	Clock::time_point nextLook(Clock::time_point now, Clock::duration duration) const;
	void draw(libcamera::Request *request);
	/* One buffer of the request: the stream's frame `sequence` as `look` says. */
	void drawStream(const libcamera::Stream *stream, libcamera::FrameBuffer *buffer,
			uint32_t sequence, const FrameLook &look);
	void finish(libcamera::Request *request, Clock::time_point end);

	libcamera::Camera *const camera_;

	std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<Queued> queue_;
	bool stopping_ = false;
	/* The sensor thread waits for a first request, with no frame cadence to wake it. */
	bool idle_ = false;
	std::thread thread_;

	/* Owned by the sensor thread once it runs. */
	FrameControls controls_;
	/* Each stream's view of the card, kept from frame to frame. */
	std::map<const libcamera::Stream *, std::unique_ptr<StreamCanvas>> canvases_;
	bool firstFrame_ = true;
	/* The end of the last frame delivered: the sensor's cadence runs on from it. */
	Clock::time_point lastFrame_;
};

} /* namespace sim */
