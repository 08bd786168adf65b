// EventChannel: handler replacement, bounded posting and shutdown of the event road.
#include "binding/event_channel.h"

#include <utility>

EventChannel::EventChannel() : jsThread_(std::this_thread::get_id()) {}

void EventChannel::setHandler(Napi::Env env, Napi::Function handler)
{
	// The runtime's own queue is left unbounded: the bound of 4 is kept by undelivered_, so
	// that an error event posted from the JavaScript thread is never refused for lack of room.
	napi_threadsafe_function created = nullptr;
	napi_status status = napi_create_threadsafe_function(
		env, handler, nullptr, Napi::String::New(env, "camera_events"), 0, 1, nullptr,
		nullptr, nullptr, DeliverEvent, &created);
	if (status != napi_ok) {
		Napi::Error::New(env).ThrowAsJavaScriptException();
		created = nullptr;
	}

	std::lock_guard<std::mutex> lock(mutex_);
	releaseHandlerLocked();
	if (!created)
		return;
	if (closed_) {
		napi_release_threadsafe_function(created, napi_tsfn_release);
		return;
	}
	tsfn_ = created;
	hasHandler_ = true;
}

bool EventChannel::hasHandler()
{
	std::lock_guard<std::mutex> lock(mutex_);
	return hasHandler_;
}

void EventChannel::post(std::unique_ptr<EventData> event)
{
	const bool mayWait = std::this_thread::get_id() != jsThread_;

	// An event that is not handed on is freed by the parameter, after the lock is let go.
	std::unique_lock<std::mutex> lock(mutex_);
	if (mayWait)
		roomAvailable_.wait(lock, [this] {
			return closed_ || stopping_ || !hasHandler_ ||
			       undelivered_ < kMaxUndelivered;
		});
	if (closed_ || !hasHandler_)
		return;
	if (mayWait && undelivered_ >= kMaxUndelivered)
		return;

	event->channel = shared_from_this();
	napi_status status =
		napi_call_threadsafe_function(tsfn_, event.get(), napi_tsfn_nonblocking);
	if (status == napi_ok) {
		// The queued item owns the event until its delivery step runs.
		event.release();
		++undelivered_;
		return;
	}

	if (status == napi_closing) {
		// The environment is going away; the refused call has also given up our thread
		// reference, so the handle must not be touched again.
		tsfn_ = nullptr;
		hasHandler_ = false;
	}
}

void EventChannel::beginStopping()
{
	std::lock_guard<std::mutex> lock(mutex_);
	stopping_ = true;
	roomAvailable_.notify_all();
}

void EventChannel::endStopping()
{
	std::lock_guard<std::mutex> lock(mutex_);
	stopping_ = false;
}

void EventChannel::close()
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (closed_)
		return;
	closed_ = true;
	releaseHandlerLocked();
	roomAvailable_.notify_all();
}

void EventChannel::abandon()
{
	std::lock_guard<std::mutex> lock(mutex_);
	closed_ = true;
	roomAvailable_.notify_all();
}

void EventChannel::delivered()
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (undelivered_ > 0)
		--undelivered_;
	roomAvailable_.notify_all();
}

void EventChannel::releaseHandler()
{
	std::lock_guard<std::mutex> lock(mutex_);
	releaseHandlerLocked();
	// A capture thread waiting for room gives up its post, which would be dropped anyway.
	roomAvailable_.notify_all();
}

void EventChannel::releaseHandlerLocked()
{
	if (!hasHandler_)
		return;
	napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
	tsfn_ = nullptr;
	hasHandler_ = false;
}
