// Simulates libcamera's camera manager thread: the one thread on which every camera of a
// manager completes its requests and emits its signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace libcamera {
class Request;
}

namespace sim {

/*
 * libcamera runs its pipeline handlers, and so every bufferCompleted, requestCompleted and
 * disconnected signal of every camera, on the camera manager's one internal thread. Each
 * simulated camera's sensor thread draws its frames and, shortly before each ends, posts its
 * completion here for the end of the frame; this thread sleeps until the earliest completion is due
 * and runs it, as a board's manager thread wakes when the driver hands back a buffer, so a frame
 * costs one wake-up from its end to its slots. A slot that blocks therefore delays the completions
 * of every camera of the manager, as on a board.
 *
 * Owned by the Session of a started manager. Shutdown order: the manager stops its cameras
 * (each joins its sensor thread, so nothing posts any more, and takes back its completions
 * still waiting here with cancel()), then calls stop(), which lets the thread finish the
 * completion it is running and joins it.
 */
class CompletionThread
{
public:
	CompletionThread();
	~CompletionThread();

	using Clock = std::chrono::steady_clock;

	/*
	 * Queues the completion of owner's request, to run on the thread at `due` (at once when
	 * that has passed), after every completion due before it or at the same time and posted
	 * before it.
	 */
	void post(const void *owner, libcamera::Request *request, Clock::time_point due,
		  std::function<void()> complete);

	/* Runs work of owner's on the thread once delay has passed (a hot-plug, say). */
	void postAfter(const void *owner, std::chrono::milliseconds delay,
		       std::function<void()> work);

	/*
	 * Drops owner's completions and delayed work still waiting and returns the requests in
	 * the order they were due, once no work of owner runs any more (at once when called from
	 * the thread itself).
	 */
	std::vector<libcamera::Request *> cancel(const void *owner);

	/* Whether the caller is this thread running a completion of owner. */
	bool completing(const void *owner) const;

	/* Ends the thread; completions still waiting are dropped. Idempotent. */
	void stop();

private:
	struct Job {
		const void *owner;
		/* Null for delayed work that completes no request. */
		libcamera::Request *request;
		std::function<void()> complete;
	};

	void run();

	mutable std::mutex mutex_;
	std::condition_variable wake_;
	std::condition_variable idle_;
	/* Completions and delayed work by the time each is due; equal times in posting order. */
	std::multimap<Clock::time_point, Job> jobs_;
	const void *running_ = nullptr;
	bool stopping_ = false;
	std::thread thread_;
};

} /* namespace sim */
