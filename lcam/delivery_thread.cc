// The delivery thread of one camera: a queue of completed requests and the thread that takes it.
#include "lcam/delivery_thread.h"

#include <system_error>
#include <utility>

#include "lcam/thread_name.h"

namespace lcam {

DeliveryThread::~DeliveryThread()
{
	// run() returns only once leaving_ is set, so without this the join in stop() would wait for
	// ever.
	beginStop();
	stop();
}

bool DeliveryThread::start(RequestHandler onRequest, RequestHandler onReturned,
			   EventHandler onDisconnected)
{
	// An earlier thread must already have been told to leave by beginStop(), or this join does not
	// return.
	stop();
	onRequest_ = std::move(onRequest);
	onReturned_ = std::move(onReturned);
	onDisconnected_ = std::move(onDisconnected);
	{
		std::lock_guard<std::mutex> lock(mutex_);
		items_.clear();
		accepting_ = true;
		leaving_ = false;
		busy_ = false;
	}
	try {
		thread_ = std::thread(&DeliveryThread::run, this);
		nameThread(thread_, "lcam-delivery");
	} catch (const std::system_error &) {
		std::lock_guard<std::mutex> lock(mutex_);
		accepting_ = false;
		return false;
	}
	return true;
}

bool DeliveryThread::hand(libcamera::Request *request)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (!accepting_)
			return false;
		items_.push_back(Item{ Item::Kind::Completed, request });
	}
	wake_.notify_one();
	return true;
}

bool DeliveryThread::runInstead(const std::function<bool()> &work)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// An item still queued or in a handler was handed over first, and work would overtake it.
		if (!accepting_ || busy_ || !items_.empty())
			return false;
		// Holds run() back through its wait condition while work runs unlocked; hand() can still
		// queue items meanwhile.
		busy_ = true;
	}
	const bool done = work();
	bool more;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		busy_ = false;
		// A wake-up sent by hand() during work found busy_ set and was spent, so it has to be
		// repeated.
		more = !items_.empty();
	}
	// Items handed over meanwhile waited for the work to end.
	if (more)
		wake_.notify_one();
	return done;
}

void DeliveryThread::handBack(libcamera::Request *request)
{
	push(Item{ Item::Kind::Returned, request });
}

void DeliveryThread::handDisconnected()
{
	push(Item{ Item::Kind::Disconnected, nullptr });
}

// After beginStop() the item is dropped and the caller is not told, unlike with hand().
void DeliveryThread::push(Item item)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (!accepting_)
			return;
		items_.push_back(item);
	}
	wake_.notify_one();
}

void DeliveryThread::beginStop()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		accepting_ = false;
		// Set under the mutex, so that run() cannot miss it between testing its condition and
		// going to sleep.
		leaving_ = true;
	}
	wake_.notify_all();
}

void DeliveryThread::stop()
{
	if (thread_.joinable())
		thread_.join();
	std::lock_guard<std::mutex> lock(mutex_);
	items_.clear();
	// The handlers hold the owner's callbacks; a stopped thread keeps none of them.
	onRequest_ = {};
	onReturned_ = {};
	onDisconnected_ = {};
}

size_t DeliveryThread::waiting() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return items_.size();
}

void DeliveryThread::run()
{
	while (true) {
		Item item{ Item::Kind::Disconnected, nullptr };
		{
			std::unique_lock<std::mutex> lock(mutex_);
			wake_.wait(lock,
				   [this] { return leaving_ || (!items_.empty() && !busy_); });
			// Tested before the queue is touched: items still waiting are left for stop() to
			// clear.
			if (leaving_)
				return;
			item = items_.front();
			items_.pop_front();
			busy_ = true;
		}
		switch (item.kind) {
		case Item::Kind::Completed:
			onRequest_(item.request);
			break;
		case Item::Kind::Returned:
			onReturned_(item.request);
			break;
		case Item::Kind::Disconnected:
			onDisconnected_();
			break;
		}
		// No wake-up is needed here, since this same thread tests the queue again at its next
		// wait.
		std::lock_guard<std::mutex> lock(mutex_);
		busy_ = false;
	}
}

} // namespace lcam
