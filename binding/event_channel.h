// EventChannel: the one road from the engine's threads to the JavaScript handler of a Camera.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <napi.h>

#include "binding/event_data.h"

// The thread-safe function's call into JavaScript: runs on the JavaScript thread for every
// posted event (an EventData), and with no environment for events the runtime drops while it
// tears the environment down.
void DeliverEvent(napi_env env, napi_value handler, void *context, void *event);

// Owns the instance's thread-safe function and bounds the events waiting for JavaScript.
//
// Every access to the thread-safe function happens under mutex_, and every post made there is
// non-blocking, so replacing or releasing the handler can never race with a post through it.
// The bound of undelivered events is the channel's own count (incremented by each post,
// decremented as each event leaves the queue), spanning handlers that have been replaced. A
// capture thread that finds the bound reached waits on roomAvailable_, woken by each delivery,
// by stopping and by closing; posts from the JavaScript thread never wait, since only that
// thread can make room.
//
// Shutdown order: beginStopping() (capture threads give up waiting), the engine stops and joins
// its threads, endStopping(). close() is final: it releases the handler and refuses every later
// post, so the owner calls it before it stops the engine during destruction.
class EventChannel : public std::enable_shared_from_this<EventChannel>
{
public:
	static constexpr unsigned kMaxUndelivered = 4;

	EventChannel();

	EventChannel(const EventChannel &) = delete;
	EventChannel &operator=(const EventChannel &) = delete;

	// JavaScript thread. Installs handler in place of the current one: events already posted
	// still reach the old handler. If the runtime refuses, its error is left pending and no
	// handler remains. The handler's thread-safe function holds it strongly and keeps the
	// event loop alive, so the owner installs one only while capture runs.
	void setHandler(Napi::Env env, Napi::Function handler);
	// JavaScript thread. Lets the handler go: events already posted still reach it (and keep
	// the event loop alive until they have), later posts are dropped.
	void releaseHandler();
	bool hasHandler();

	// Any thread. Hands the event on, or drops (frees) it when there is no handler, when the
	// channel is closed, or when a capture thread would have to wait while stopping.
	void post(std::unique_ptr<EventData> event);

	void beginStopping();
	void endStopping();
	void close();
	// close() for the process's exit, when the runtime is gone: refuses every later post and
	// wakes waiting threads, but leaves the thread-safe function alone.
	void abandon();

	// Called by the delivery step as an event leaves the queue.
	void delivered();

private:
	void releaseHandlerLocked();

	const std::thread::id jsThread_;

	std::mutex mutex_;
	std::condition_variable roomAvailable_;
	// Plain Node-API: node-addon-api's untyped wrapper leaks the items the runtime drops at
	// teardown, and its typed one does not build with the sanitizers' null checks.
	napi_threadsafe_function tsfn_ = nullptr;
	bool hasHandler_ = false;
	unsigned undelivered_ = 0;
	bool stopping_ = false;
	bool closed_ = false;
};
