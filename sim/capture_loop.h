// The camera thread of one running simulated camera: takes queued requests in order, paces
// them by the frame duration in force, draws their frames and completes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <libcamera/camera.h>
#include <libcamera/controls.h>
#include <libcamera/request.h>

#include "frame_controls.h"

namespace sim {

/*
 * Owned by Camera::Private while the camera runs. Shutdown order: stop() sets the stop flag
 * and wakes the thread, which leaves at its next wait (never while it completes a request);
 * stop() joins it and hands back the requests it never took, for the caller to cancel.
 */
class CaptureLoop
{
public:
	CaptureLoop(libcamera::Camera *camera, const libcamera::ControlList *startControls);
	~CaptureLoop();

	void start();
	/* Hands a request to the camera thread; the caller holds the camera's state mutex. */
	void queue(libcamera::Request *request);
	/* Ends the thread and returns the requests still waiting, in queue order. */
	std::vector<libcamera::Request *> stop();

	bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
	using Clock = std::chrono::steady_clock;

	void run();
	void draw(libcamera::Request *request);
	void complete(libcamera::Request *request, int64_t timestamp);

	libcamera::Camera *const camera_;

	std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<libcamera::Request *> queue_;
	bool stopping_ = false;
	std::thread thread_;

	/* Owned by the camera thread once it runs. */
	FrameControls controls_;
	bool firstFrame_ = true;
	Clock::time_point lastFrame_;
	uint32_t completions_ = 0;
};

} /* namespace sim */
