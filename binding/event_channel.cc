// EventChannel: handler replacement, bounded posting, fair delivery and shutdown of the event road.
#include "binding/event_channel.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "binding/uv_loop.h"

// The loop handle and what its callbacks need. It outlives the channel until libuv has closed
// it: uv_close() completes on a later turn of the loop.
struct EventChannel::Waker {
	std::unique_ptr<unsigned char[]> memory; // uv_handle_size(UV_ASYNC) bytes
	EventChannel *channel = nullptr;	 // cleared by close()
	napi_async_cleanup_hook_handle cleanupHook = nullptr;
	bool closing = false;

	uv_async_s *async() { return reinterpret_cast<uv_async_s *>(memory.get()); }
	uv_handle_s *handle() { return reinterpret_cast<uv_handle_s *>(memory.get()); }
};

void EventChannel::OnClosed(uv_handle_s *handle)
{
	auto *waker = static_cast<Waker *>(uv_handle_get_data(handle));
	if (waker->cleanupHook)
		napi_remove_async_cleanup_hook(waker->cleanupHook);
	delete waker;
}

EventChannel::~EventChannel()
{
	// The owner closes the channel on the JavaScript thread; a channel given up at the
	// process's exit leaves its handle to the process.
}

bool EventChannel::open(Napi::Env env)
{
	env_ = env;
	jsThread_ = std::this_thread::get_id();

	uv_loop_s *loop = nullptr;
	if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) {
		Napi::Error::New(env).ThrowAsJavaScriptException();
		return false;
	}
	auto waker = std::make_unique<Waker>();
	waker->memory.reset(new unsigned char[uv_handle_size(uvloop::kAsyncHandle)]());
	if (uv_async_init(loop, waker->async(), &EventChannel::OnWake) != 0) {
		Napi::Error::New(env, "Failed to create the camera's event handle")
			.ThrowAsJavaScriptException();
		return false;
	}
	uv_handle_set_data(waker->handle(), waker.get());
	// A Camera that does not capture holds no process.
	uv_unref(waker->handle());
	waker->channel = this;
	waker_ = waker.release();

	// The environment can end with the channel open (a worker terminated); the hook closes the
	// handle then, and the environment waits until libuv has let it go.
	if (napi_add_async_cleanup_hook(env, &EventChannel::OnEnvironmentCleanup, waker_,
					&waker_->cleanupHook) != napi_ok)
		waker_->cleanupHook = nullptr;

	if (napi_async_init(env, Napi::Object::New(env), Napi::String::New(env, "camera_events"),
			    &asyncContext_) != napi_ok) {
		asyncContext_ = nullptr;
		Napi::Error::New(env).ThrowAsJavaScriptException();
		return false;
	}
	return true;
}

void EventChannel::OnEnvironmentCleanup(napi_async_cleanup_hook_handle, void *arg)
{
	auto *waker = static_cast<Waker *>(arg);
	if (waker->channel) {
		waker->channel->close();
		return;
	}
	// Closed already: OnClosed() removes the hook once libuv is done with the handle.
	if (!waker->closing) {
		waker->closing = true;
		uv_close(waker->handle(), OnClosed);
	}
}

void EventChannel::setHandler(Napi::Env env, Napi::Function handler)
{
	// A reference the runtime refused leaves its error pending, and no handler.
	Napi::FunctionReference reference = Napi::Persistent(handler);
	const uint64_t id = ++lastHandlerId_;
	bool installed = false;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		hasHandler_ = false;
		if (!reference.IsEmpty() && !closed_) {
			currentHandler_ = id;
			hasHandler_ = true;
			installed = true;
		}
		roomAvailable_.notify_all();
	}
	if (installed)
		handlers_.emplace(id, std::move(reference));
	tidy();
}

bool EventChannel::hasHandler()
{
	std::lock_guard<std::mutex> lock(mutex_);
	return hasHandler_;
}

void EventChannel::releaseHandler()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		hasHandler_ = false;
		// A capture thread waiting for room gives up its post, which would be dropped
		// anyway.
		roomAvailable_.notify_all();
	}
	tidy();
}

void EventChannel::post(std::unique_ptr<EventData> event)
{
	const bool mayWait = std::this_thread::get_id() != jsThread_;

	// Events not queued (this one, or older frames it replaces) are freed after the lock is
	// let go.
	std::vector<std::unique_ptr<EventData>> dropped;
	std::unique_lock<std::mutex> lock(mutex_);
	const bool mayDrop = droppable(*event);
	if (mayWait && !mayDrop)
		roomAvailable_.wait(lock, [this] {
			return closed_ || stopping_ || !hasHandler_ ||
			       undelivered_ < kMaxUndelivered;
		});
	if (closed_ || stopping_ || !hasHandler_ || !waker_)
		return;

	event->handlerId = currentHandler_;
	waitingPerHandler_[currentHandler_]++;
	undelivered_++;
	queue_.push_back(std::move(event));
	if (mayDrop)
		dropOlderFrames(dropped);
	if (!wakeSent_) {
		wakeSent_ = true;
		uv_async_send(waker_->async());
	}
}

void EventChannel::dropOlderFrames(std::vector<std::unique_ptr<EventData>> &dropped)
{
	// A newer frame of a stream takes the place of the older one waiting: the streams keep
	// their turns, and each sends its newest frame when its turn comes.
	for (auto older = queue_.begin(); older != queue_.end(); ++older) {
		if (!droppable(**older))
			continue;
		const uint32_t stream = (*older)->frame.stream;
		for (auto newer = std::next(older); newer != queue_.end();) {
			if (!droppable(**newer) || (*newer)->frame.stream != stream) {
				++newer;
				continue;
			}
			waitingPerHandler_[(*older)->handlerId]--;
			undelivered_--;
			dropped.push_back(std::move(*older));
			*older = std::move(*newer);
			newer = queue_.erase(newer);
			roomAvailable_.notify_all();
		}
	}
}

bool EventChannel::droppable(const EventData &event) const
{
	return event.kind == EventData::Kind::Frame && event.frame.stream < 64 &&
	       (droppableStreams_ >> event.frame.stream & 1u);
}

void EventChannel::setFrameDrop(uint64_t streams)
{
	std::lock_guard<std::mutex> lock(mutex_);
	droppableStreams_ = streams;
}

void EventChannel::OnWake(uv_async_s *handle)
{
	auto *waker =
		static_cast<Waker *>(uv_handle_get_data(reinterpret_cast<uv_handle_s *>(handle)));
	if (waker->channel)
		waker->channel->deliverQueued();
}

std::unique_ptr<EventData> EventChannel::takeForDelivery(std::unique_ptr<EventData> event,
							 uint64_t epoch)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// close() has dropped the counts with the queue.
	if (closed_)
		return nullptr;
	undelivered_--;
	waitingPerHandler_[event->handlerId]--;
	roomAvailable_.notify_all();
	// stop() since the batch was taken: nothing of it reaches JavaScript.
	if (epoch_ != epoch)
		return nullptr;
	return event;
}

void EventChannel::deliverQueued()
{
	// The handler may let the Camera go; the channel lives until this batch is done.
	std::shared_ptr<EventChannel> self = shared_from_this();

	// What is queued now; what comes while it is delivered waits for the next turn.
	std::deque<std::unique_ptr<EventData>> batch;
	uint64_t epoch;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		batch.swap(queue_);
		wakeSent_ = false;
		epoch = epoch_;
	}

	Napi::Env env(env_);
	const auto turnBegan = std::chrono::steady_clock::now();
	while (!batch.empty()) {
		// A handler slower than the budget has the loop go round after each of its events.
		if (std::chrono::steady_clock::now() - turnBegan > kTurnBudget) {
			putBack(std::move(batch), epoch);
			break;
		}
		std::unique_ptr<EventData> queued = std::move(batch.front());
		batch.pop_front();
		const uint64_t id = queued->handlerId;
		std::unique_ptr<EventData> event = takeForDelivery(std::move(queued), epoch);
		if (!event)
			continue;
		if (event->kind == EventData::Kind::Ended) {
			if (captureEnded_)
				captureEnded_();
			continue;
		}
		auto handler = handlers_.find(id);
		if (handler == handlers_.end())
			continue;
		Napi::HandleScope scope(env);
		DeliverEvent(env, handler->second.Value(), asyncContext_, std::move(event));
	}
	tidy();
}

void EventChannel::putBack(std::deque<std::unique_ptr<EventData>> rest, uint64_t epoch)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Dropped by stop() or close() meanwhile: freed with `rest` once the lock is let go.
	if (closed_)
		return;
	if (epoch_ != epoch) {
		for (const std::unique_ptr<EventData> &event : rest)
			waitingPerHandler_[event->handlerId]--;
		undelivered_ -= unsigned(rest.size());
		roomAvailable_.notify_all();
		return;
	}
	while (!rest.empty()) {
		queue_.push_front(std::move(rest.back()));
		rest.pop_back();
	}
	// Newest frames first: what the last handler call kept waiting may be older than what
	// came meanwhile. The dropped events go with `rest`, after the lock.
	if (droppableStreams_) {
		std::vector<std::unique_ptr<EventData>> dropped;
		dropOlderFrames(dropped);
		for (std::unique_ptr<EventData> &event : dropped)
			rest.push_back(std::move(event));
	}
	if (!wakeSent_) {
		wakeSent_ = true;
		uv_async_send(waker_->async());
	}
}

void EventChannel::tidy()
{
	bool holdLoop;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto it = handlers_.begin(); it != handlers_.end();) {
			const bool current = hasHandler_ && it->first == currentHandler_;
			auto waiting = waitingPerHandler_.find(it->first);
			const bool needed =
				waiting != waitingPerHandler_.end() && waiting->second > 0;
			if (!needed && waiting != waitingPerHandler_.end())
				waitingPerHandler_.erase(waiting);
			if (current || needed)
				++it;
			else
				it = handlers_.erase(it);
		}
		holdLoop = !closed_ && (hasHandler_ || !queue_.empty());
	}
	if (!waker_ || holdLoop == loopHeld_)
		return;
	loopHeld_ = holdLoop;
	if (holdLoop)
		uv_ref(waker_->handle());
	else
		uv_unref(waker_->handle());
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

void EventChannel::discard()
{
	std::deque<std::unique_ptr<EventData>> dropped;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		dropped.swap(queue_);
		for (const std::unique_ptr<EventData> &event : dropped)
			waitingPerHandler_[event->handlerId]--;
		undelivered_ -= unsigned(dropped.size());
		epoch_++;
		roomAvailable_.notify_all();
	}
	dropped.clear();
	tidy();
}

void EventChannel::close()
{
	std::deque<std::unique_ptr<EventData>> dropped;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (closed_)
			return;
		closed_ = true;
		hasHandler_ = false;
		epoch_++;
		dropped.swap(queue_);
		waitingPerHandler_.clear();
		undelivered_ = 0;
		roomAvailable_.notify_all();
	}
	dropped.clear();
	handlers_.clear();
	captureEnded_ = {};
	if (asyncContext_) {
		napi_async_destroy(env_, asyncContext_);
		asyncContext_ = nullptr;
	}
	if (waker_) {
		waker_->channel = nullptr;
		if (!waker_->closing) {
			waker_->closing = true;
			uv_close(waker_->handle(), OnClosed);
		}
		waker_ = nullptr;
	}
}

void EventChannel::abandon()
{
	std::lock_guard<std::mutex> lock(mutex_);
	closed_ = true;
	roomAvailable_.notify_all();
}

void EventChannel::setCaptureEndedHandler(std::function<void()> handler)
{
	captureEnded_ = std::move(handler);
}
