// EventChannel: the one road from the engine's threads to the JavaScript handler of a Camera.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <napi.h>

#include "binding/event_data.h"

struct uv_async_s;
struct uv_handle_s;

// The delivery step, on the JavaScript thread: builds the event object, calls the handler and
// turns what it throws into an uncaught exception. A frame's record passes to its Buffer.
void DeliverEvent(Napi::Env env, Napi::Function handler, napi_async_context context,
		  std::unique_ptr<EventData> record);

// Hands events from any thread to the JavaScript thread and bounds those waiting there.
//
// Fairness: the channel has its own queue and its own libuv handle on the environment's loop.
// Each time the loop wakes it, the JavaScript thread delivers the events queued at that moment,
// one handler call each, for at most kTurnBudget, and then lets the loop go round: timers, I/O
// and signal handlers run before the rest and before the events posted meanwhile. (A thread-safe
// function would not do: it delivers what is posted while it delivers in the same turn of the loop,
// so a handler slower than the camera would keep the loop from ever going round.) Each handler call
// is a callback into JavaScript of its own, so promise jobs and process.nextTick callbacks run
// after every event.
//
// Bound: at most kMaxUndelivered events wait for the JavaScript thread. A capture thread that
// finds the bound reached waits on roomAvailable_, woken as each event is taken for delivery,
// by stopping and by closing; posts from the JavaScript thread never wait, since only that
// thread can make room.
//
// Handlers: each event goes to the handler installed when it was posted, so events posted
// before a replacement still reach the old handler. The channel holds a handler strongly (and
// holds the event loop) while it is installed and while events posted for it wait.
//
// Threads: post(), beginStopping() and endStopping() from any thread; everything else on the
// JavaScript thread, apart from abandon() at the process's exit. Every member that both sides
// use is guarded by mutex_; uv_async_send() is called under it too, so that it never reaches a
// handle that close() has given to uv_close().
//
// Shutdown order: beginStopping() (capture threads give up waiting, later posts are dropped),
// the engine stops and joins its threads, discard() drops what is still queued, endStopping().
// close() is final: it drops the queue, lets every handler go and closes the loop handle, so the
// owner calls it before it stops the engine during destruction. When the environment ends
// first, the channel's own asynchronous cleanup hook closes it and waits for libuv to let the
// handle go.
class EventChannel : public std::enable_shared_from_this<EventChannel>
{
public:
	static constexpr unsigned kMaxUndelivered = 4;
	// How long one turn of the loop may deliver events for: after a handler call that ends
	// later, the rest wait for the next turn, so that timers, I/O and signal handlers wait at
	// most one handler call and this.
	static constexpr std::chrono::milliseconds kTurnBudget{ 1 };

	EventChannel() = default;
	~EventChannel();

	EventChannel(const EventChannel &) = delete;
	EventChannel &operator=(const EventChannel &) = delete;

	// JavaScript thread, once: makes the loop handle on env's loop. False with the runtime's
	// error pending.
	bool open(Napi::Env env);

	// JavaScript thread. Installs handler in place of the current one: events already posted
	// still reach the old handler. If the runtime refuses, its error is left pending and no
	// handler remains. An installed handler keeps the event loop alive, so the owner installs
	// one only while capture runs.
	void setHandler(Napi::Env env, Napi::Function handler);
	// JavaScript thread. Lets the handler go: events already posted still reach it (and keep
	// the event loop alive until they have), later posts are dropped.
	void releaseHandler();
	bool hasHandler();

	// Any thread. Queues the event, or drops (frees) it when there is no handler, when the
	// channel is closed or stopping.
	void post(std::unique_ptr<EventData> event);

	void beginStopping();
	void endStopping();
	// JavaScript thread: drops every event not yet handed to a handler, those of the batch
	// being delivered included, so that nothing posted before reaches JavaScript.
	void discard();
	void close();
	// close() for the process's exit, when the runtime is gone: refuses every later post and
	// wakes waiting threads, but leaves the runtime's objects alone.
	void abandon();

	// JavaScript thread, before capture starts: newest frames first for the streams whose
	// indices are set in `streams` (JPEG and RGB streams that deliver every frame). At most one
	// frame per such stream waits for JavaScript; a newer one drops the oldest waiting one
	// rather than wait for room, so capture never waits for the handler. Other frames (H.264
	// frames, which depend on each other; stills asked for) and errors are never dropped.
	void setFrameDrop(uint64_t streams);

	// JavaScript thread: called when a capture-ended event (EventData::Kind::Ended) comes up
	// for delivery; cleared by close().
	void setCaptureEndedHandler(std::function<void()> handler);

private:
	struct Waker;

	static void OnWake(uv_async_s *handle);
	static void OnClosed(uv_handle_s *handle);
	static void OnEnvironmentCleanup(napi_async_cleanup_hook_handle hook, void *arg);
	void deliverQueued();
	// JavaScript thread: lets go of the handlers no queued event needs, and holds the event
	// loop exactly while a handler is installed or events wait.
	void tidy();
	std::unique_ptr<EventData> takeForDelivery(std::unique_ptr<EventData> event,
						   uint64_t epoch);
	// Under mutex_: every droppable frame that a newer one of its stream follows is dropped,
	// and the newer one takes its place.
	void dropOlderFrames(std::vector<std::unique_ptr<EventData>> &dropped);
	bool droppable(const EventData &event) const;
	// Events of a batch left for the next turn of the loop, in front of those posted since.
	void putBack(std::deque<std::unique_ptr<EventData>> rest, uint64_t epoch);

	// JavaScript thread only.
	napi_env env_ = nullptr;
	Waker *waker_ = nullptr; // owned by libuv once closed
	napi_async_context asyncContext_ = nullptr;
	std::map<uint64_t, Napi::FunctionReference> handlers_;
	uint64_t lastHandlerId_ = 0;
	bool loopHeld_ = false;
	std::function<void()> captureEnded_;

	std::mutex mutex_;
	std::condition_variable roomAvailable_;
	std::deque<std::unique_ptr<EventData>> queue_;
	std::map<uint64_t, unsigned> waitingPerHandler_; // events queued or being taken, by handler
	uint64_t currentHandler_ = 0;
	bool hasHandler_ = false;
	unsigned undelivered_ = 0;
	bool wakeSent_ = false;		// the loop will wake for what is queued
	uint64_t epoch_ = 0;		// advanced by discard() and close()
	uint64_t droppableStreams_ = 0; // see setFrameDrop()
	bool stopping_ = false;
	bool closed_ = false;
	std::thread::id jsThread_;
};
