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
	std::unique_lock<std::mutex> lock(mutex_);
	while (true) {
		wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
		if (stopping_)
			return;
		Job job = std::move(jobs_.front());
		jobs_.pop_front();
		running_ = job.owner;
		lock.unlock();
		job.complete();
		lock.lock();
		running_ = nullptr;
		idle_.notify_all();
	}
}

} /* namespace sim */
