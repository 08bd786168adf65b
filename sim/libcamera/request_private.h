// The private side of libcamera's Request in the simulation: owning camera, pending buffers,
// sequence number, and whether the camera holds the request right now.
#pragma once

#include <atomic>
#include <set>

#include <libcamera/request.h>

namespace libcamera {

class Request::Private : public Extensible::Private
{
	LIBCAMERA_DECLARE_PUBLIC(Request)

public:
	explicit Private(Camera *camera);

	Camera *camera() const { return camera_; }

	/* Marks the request as taken by the camera, with the sequence number it got. */
	void queued(uint32_t sequence);
	/* Finishes the request as completed or cancelled; the camera no longer holds it. */
	void finish(bool cancelled);

	bool inFlight() const { return inFlight_.load(); }
	uint32_t sequence_ = 0;
	/* Position of the request among those the camera created, for the trace. */
	uint64_t index_ = 0;
	std::set<FrameBuffer *> pending_;

private:
	Camera *const camera_;
	/* Set by queueRequest(), cleared on the camera thread; read by reuse() on any thread. */
	std::atomic<bool> inFlight_ = false;
};

} /* namespace libcamera */
