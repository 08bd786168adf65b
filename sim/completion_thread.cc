// Simulates libcamera's camera manager thread: the one thread on which every camera of a
// manager completes its requests and emits its signals.
#include "completion_thread.h"

#include <pthread.h>
#include <sys/prctl.h>

#include "log.h"

namespace sim {

CompletionThread::CompletionThread()
{
	thread_ = std::thread(&CompletionThread::run, this);
	pthread_setname_np(thread_.native_handle(), "lentora-sim-cm");
}

CompletionThread::~CompletionThread()
{
	stop();
}

void CompletionThread::post(const void *owner, libcamera::Request *request, Clock::time_point due,
			    std::function<void()> complete)
{
	bool earliest;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto it = jobs_.emplace(due, Job{ owner, request, std::move(complete) });
		/* Later than what the thread sleeps for: it finds this when it wakes anyway. */
		earliest = it == jobs_.begin();
	}
	if (earliest)
		wake_.notify_one();
}

void CompletionThread::postAfter(const void *owner, std::chrono::milliseconds delay,
				 std::function<void()> work)
{
	post(owner, nullptr, Clock::now() + delay, std::move(work));
}

std::vector<libcamera::Request *> CompletionThread::cancel(const void *owner)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (std::this_thread::get_id() != thread_.get_id())
		idle_.wait(lock, [&] { return running_ != owner; });
	std::vector<libcamera::Request *> cancelled;
	for (auto it = jobs_.begin(); it != jobs_.end();) {
		if (it->second.owner != owner) {
			++it;
			continue;
		}
		if (it->second.request)
			cancelled.push_back(it->second.request);
		it = jobs_.erase(it);
	}
	return cancelled;
}

bool CompletionThread::completing(const void *owner) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return std::this_thread::get_id() == thread_.get_id() && running_ == owner;
}

void CompletionThread::stop()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
	}
	wake_.notify_all();
	if (thread_.joinable()) {
		/* libcamera's manager would wait for itself here and never return. */
		if (std::this_thread::get_id() == thread_.get_id())
			logFatal("Camera", "Cannot stop the camera manager from its own thread");
		thread_.join();
	}
	std::lock_guard<std::mutex> lock(mutex_);
	jobs_.clear();
}

void CompletionThread::run()
{
	/*
	 * The thread stands for one woken by the driver's interrupt: without timer slack its
	 * sleep ends when the frame does, not up to 50 us later as the kernel's default allows.
	 */
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	std::unique_lock<std::mutex> lock(mutex_);
	while (true) {
		if (stopping_)
			return;
		if (jobs_.empty()) {
			wake_.wait(lock);
			continue;
		}
		Clock::time_point due = jobs_.begin()->first;
		if (due > Clock::now()) {
			/* Woken early by an earlier post, a stop or spuriously: look again. */
			wake_.wait_until(lock, due);
			continue;
		}
		Job job = std::move(jobs_.begin()->second);
		jobs_.erase(jobs_.begin());
		running_ = job.owner;
		lock.unlock();
		job.complete();
		lock.lock();
		running_ = nullptr;
		idle_.notify_all();
	}
}

} /* namespace sim */
