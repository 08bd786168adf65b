// Simulates libcamera's camera manager thread: the one thread on which every camera of a
// manager completes its requests and emits its signals.
#include "completion_thread.h"

#include <pthread.h>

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

void CompletionThread::post(const void *owner, libcamera::Request *request,
			    std::function<void()> complete)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		jobs_.push_back({ owner, request, std::move(complete) });
	}
	wake_.notify_one();
}

void CompletionThread::postAfter(const void *owner, std::chrono::milliseconds delay,
				 std::function<void()> work)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		timed_.emplace(std::chrono::steady_clock::now() + delay,
			       Job{ owner, nullptr, std::move(work) });
	}
	wake_.notify_one();
}

std::vector<libcamera::Request *> CompletionThread::cancel(const void *owner)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (std::this_thread::get_id() != thread_.get_id())
		idle_.wait(lock, [&] { return running_ != owner; });
	std::vector<libcamera::Request *> cancelled;
	for (auto it = jobs_.begin(); it != jobs_.end();) {
		if (it->owner == owner) {
			cancelled.push_back(it->request);
			it = jobs_.erase(it);
		} else {
			++it;
		}
	}
	for (auto it = timed_.begin(); it != timed_.end();)
		it = it->second.owner == owner ? timed_.erase(it) : std::next(it);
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
	timed_.clear();
}

void CompletionThread::run()
{
	std::unique_lock<std::mutex> lock(mutex_);
	while (true) {
		auto due = [this] {
			return !timed_.empty() &&
			       timed_.begin()->first <= std::chrono::steady_clock::now();
		};
		if (timed_.empty())
			wake_.wait(lock, [this] {
				return stopping_ || !jobs_.empty() || !timed_.empty();
			});
		else
			wake_.wait_until(lock, timed_.begin()->first,
					 [&] { return stopping_ || !jobs_.empty() || due(); });
		if (stopping_)
			return;
		Job job;
		if (!jobs_.empty()) {
			job = std::move(jobs_.front());
			jobs_.pop_front();
		} else if (due()) {
			job = std::move(timed_.begin()->second);
			timed_.erase(timed_.begin());
		} else {
			continue;
		}
		running_ = job.owner;
		lock.unlock();
		job.complete();
		lock.lock();
		running_ = nullptr;
		idle_.notify_all();
	}
}

} /* namespace sim */
