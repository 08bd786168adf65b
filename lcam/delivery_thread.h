// The engine's own thread for one camera: completed requests are handed to it by libcamera's
// thread, which goes on at once, and delivered there.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace libcamera {
class Request;
}

namespace lcam {

// libcamera emits requestCompleted and disconnected on the camera manager's one thread, which
// serves every camera of the process and the pipeline's own work: whatever waits there (a full
// event queue, a full encoder queue) stalls every camera. This thread takes that waiting
// instead. Its items are delivered one at a time, in the order they were handed over.
//
// Threads: hand(), runInstead() and handDisconnected() run on libcamera's thread (any thread) and
// only take a short lock; handBack() runs on an encoder worker that is done with a request's
// buffers; the handlers given to start() run on this thread; the owner's thread calls start(),
// beginStop() and stop(). A request handed over after beginStop() is not taken: it stays with
// its owner, as a request libcamera cancels does.
//
// runInstead() lets the caller do a delivery itself, on its own thread, when this thread has
// nothing to do: one wake-up less on a frame's way. It runs only while nothing is queued and no
// handler runs here, and nothing is taken here until it has returned, so that deliveries keep
// the order in which requests were handed over, whichever thread makes them.
//
// Shutdown order: beginStop() refuses further items and asks the thread to leave at its next
// wait; the owner then ends every wait a handler may be in (the event road's and the encoder's);
// stop() joins the thread. The items never taken are dropped.
class DeliveryThread
{
public:
	using RequestHandler = std::function<void(libcamera::Request *)>;
	using EventHandler = std::function<void()>;

	DeliveryThread() = default;
	~DeliveryThread();

	DeliveryThread(const DeliveryThread &) = delete;
	DeliveryThread &operator=(const DeliveryThread &) = delete;

	// Launches the thread. onRequest receives every handed request, onReturned every request
	// handed back, onDisconnected runs once for a disconnection, after the requests handed
	// before it. False when no thread could be made.
	bool start(RequestHandler onRequest, RequestHandler onReturned,
		   EventHandler onDisconnected);
	// Any thread: queues the completed request for the thread. False after beginStop().
	bool hand(libcamera::Request *request);
	// Any thread: when nothing is queued, no handler runs and beginStop() has not been
	// called, runs work on the caller's thread in the place of the next item, and returns what
	// it returns; false, with work not run, otherwise. work must not wait for this thread.
	bool runInstead(const std::function<bool()> &work);
	// Any thread: a request whose buffers someone else still read after its delivery, now
	// free to go back to the camera.
	void handBack(libcamera::Request *request);
	void handDisconnected();

	void beginStop();
	void stop();

	bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
	// Requests handed over and not yet taken (for tests and the engine's decisions).
	size_t waiting() const;

private:
	struct Item {
		enum class Kind { Completed, Returned, Disconnected } kind;
		libcamera::Request *request;
	};

	void push(Item item);

	void run();

	mutable std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<Item> items_;
	bool accepting_ = false;
	bool leaving_ = false;
	// A handler runs here, or runInstead() work on another thread: nothing else is taken.
	bool busy_ = false;
	RequestHandler onRequest_;
	RequestHandler onReturned_;
	EventHandler onDisconnected_;
	std::thread thread_;
};

} // namespace lcam
