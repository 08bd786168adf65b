// libcamera's Request: one buffer per stream, controls to apply, metadata of the frame, and
// reuse of the same request across frames.
#include "request_private.h"

#include <cerrno>
#include <sstream>

#include <libcamera/control_ids.h>

#include "camera_private.h"
#include "framebuffer_private.h"
#include "log.h"
#include "newer_controls.h"

namespace libcamera {

// Carries buffers and controls to the camera and brings back metadata and a status. addBuffer()
// fills the buffer map and the pending set, queued() marks the request as held by the camera, and
// finish() sets the status and lets it go. After that reuse() can prepare it for another round.
// The atomic in-flight flag is what keeps reuse() away from a request still in use.
Request::Private::Private(Camera *camera) : camera_(camera) {}

void Request::Private::queued(uint32_t sequence)
{
	sequence_ = sequence;
	inFlight_ = true;
}

void Request::Private::finish(bool cancelled)
{
	Request *request = _o<Request>();
	request->status_ = cancelled ? RequestCancelled : RequestComplete;
	pending_.clear();
	// Comes last: once the flag is clear, reuse() on another thread may change the status and the
	// pending set.
	inFlight_ = false;
}

Request::Request(Camera *camera, uint64_t cookie)
	: Extensible(std::make_unique<Private>(camera)), cookie_(cookie), status_(RequestPending)
{
	/* Controls are checked against the camera's control info map, as libcamera does. */
	const ControlValidator *validator = camera ? camera->_d()->validator() : nullptr;
	// The request owns both lists and deletes them in its destructor. Without a camera the
	// validator is null and every control is accepted; the metadata list has none either way.
	controls_ = new ControlList(sim::allControls(), validator);
	metadata_ = new ControlList(sim::allControls());
}

Request::~Request()
{
	delete metadata_;
	delete controls_;
}

void Request::reuse(ReuseFlag flags)
{
	Private *d = _d();
	if (d->inFlight()) {
		sim::logLine("ERROR", "Request", "Cannot reuse a request the camera still holds");
		return;
	}
	d->pending_.clear();
	// Kept buffers become pending again, because finish() emptied the set. Without the flag, each
	// stream needs a new addBuffer().
	if (flags & ReuseBuffers) {
		for (auto &[stream, buffer] : bufferMap_) {
			buffer->_d()->setRequest(this);
			d->pending_.insert(buffer);
		}
	} else {
		bufferMap_.clear();
	}
	d->sequence_ = 0;
	status_ = RequestPending;
	controls_->clear();
	metadata_->clear();
}

int Request::addBuffer(const Stream *stream, FrameBuffer *buffer, std::unique_ptr<Fence> fence)
{
	if (!stream) {
		sim::logLine("ERROR", "Request", "Invalid stream reference");
		return -EINVAL;
	}
	if (!buffer) {
		sim::logLine("ERROR", "Request", "Invalid buffer reference");
		return -EINVAL;
	}
	// One buffer per stream. All the checks come before the first change, so a refused call leaves
	// request and buffer as they were.
	if (bufferMap_.find(stream) != bufferMap_.end()) {
		sim::logLine("ERROR", "Request", "FrameBuffer already set for stream");
		return -EEXIST;
	}
	buffer->_d()->setRequest(this);
	_d()->pending_.insert(buffer);
	bufferMap_[stream] = buffer;
	// An invalid fence is dropped, and the call still succeeds.
	if (fence && fence->isValid())
		buffer->_d()->setFence(std::move(fence));
	return 0;
}

FrameBuffer *Request::findBuffer(const Stream *stream) const
{
	auto it = bufferMap_.find(stream);
	return it == bufferMap_.end() ? nullptr : it->second;
}

uint32_t Request::sequence() const
{
	return _d()->sequence_;
}

bool Request::hasPendingBuffers() const
{
	return !_d()->pending_.empty();
}

std::string Request::toString() const
{
	std::stringstream ss;
	ss << *this;
	return ss.str();
}

std::ostream &operator<<(std::ostream &out, const Request &r)
{
	// Indexed by the status value: pending, complete, cancelled. A completed request with sequence
	// 7, two buffers and cookie 5 prints as Request(7:C:0/2:5), where 0/2 is pending over total
	// buffers.
	static const char kStatus[] = "PCX";
	out << "Request(" << r.sequence() << ":" << kStatus[r.status()] << ":"
	    << (r.hasPendingBuffers() ? r._d()->pending_.size() : 0) << "/" << r.buffers().size()
	    << ":" << r.cookie() << ")";
	return out;
}

} /* namespace libcamera */
