// The delivery thread's order: requests handed over and deliveries made in its place by
// runInstead() come out in the order they were handed, whichever thread makes them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lcam/delivery_thread.h"

namespace {

using namespace std::chrono_literals;

libcamera::Request *requestNumber(uintptr_t n)
{
	return reinterpret_cast<libcamera::Request *>(n);
}

// What the delivery thread's handlers saw, and a gate that holds the handler of one request.
struct Recorder {
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<uintptr_t> delivered;
	uintptr_t holdAt = 0;
	bool holding = false;
	bool released = false;

	void record(uintptr_t n)
	{
		std::unique_lock<std::mutex> lock(mutex);
		if (n == holdAt) {
			holding = true;
			changed.notify_all();
			changed.wait(lock, [this] { return released; });
		}
		delivered.push_back(n);
		changed.notify_all();
	}

	bool waitFor(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, 5s, [&] { return delivered.size() >= count; });
	}
};

class DeliveryThreadTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(thread.start(
			[this](libcamera::Request *r) { recorder.record(uintptr_t(r)); },
			[](libcamera::Request *) {}, [] {}));
	}
	void TearDown() override
	{
		thread.beginStop();
		{
			std::lock_guard<std::mutex> lock(recorder.mutex);
			recorder.released = true;
		}
		recorder.changed.notify_all();
		thread.stop();
	}

	// A delivery made in the thread's place, as the engine makes one on libcamera's thread.
	bool deliverHere(uintptr_t n)
	{
		return thread.runInstead([&] {
			std::lock_guard<std::mutex> lock(recorder.mutex);
			recorder.delivered.push_back(n);
			return true;
		});
	}

	// The same, once the thread has finished what it was doing (within 5 s).
	bool deliverHereOnceIdle(uintptr_t n)
	{
		const auto until = std::chrono::steady_clock::now() + 5s;
		while (!deliverHere(n)) {
			if (std::chrono::steady_clock::now() > until)
				return false;
			std::this_thread::sleep_for(1ms);
		}
		return true;
	}

	Recorder recorder;
	lcam::DeliveryThread thread;
};

TEST_F(DeliveryThreadTest, RunsInItsPlaceOnlyWhenIdle)
{
	// Idle: the work runs on the caller's thread, at once.
	EXPECT_TRUE(deliverHere(1));

	// While a handler runs, and while items wait behind it, nothing runs in its place: a
	// delivery made then would overtake those handed before it.
	recorder.holdAt = 2;
	ASSERT_TRUE(thread.hand(requestNumber(2)));
	{
		std::unique_lock<std::mutex> lock(recorder.mutex);
		ASSERT_TRUE(recorder.changed.wait_for(lock, 5s, [&] { return recorder.holding; }));
	}
	EXPECT_FALSE(deliverHere(3));
	ASSERT_TRUE(thread.hand(requestNumber(3)));
	{
		std::lock_guard<std::mutex> lock(recorder.mutex);
		recorder.released = true;
	}
	recorder.changed.notify_all();
	ASSERT_TRUE(recorder.waitFor(3));

	// Work that declines runs nothing and leaves the request to be handed over.
	EXPECT_FALSE(thread.runInstead([] { return false; }));
	// The thread is idle again once its handler of 3 has returned, which may be a moment after
	// the recorder saw 3.
	EXPECT_TRUE(deliverHereOnceIdle(4));

	std::lock_guard<std::mutex> lock(recorder.mutex);
	EXPECT_EQ(recorder.delivered, (std::vector<uintptr_t>{ 1, 2, 3, 4 }));
}

TEST_F(DeliveryThreadTest, ItemsHandedDuringTheWorkWaitForIt)
{
	// Another thread hands requests over while the work runs in the thread's place: they are
	// taken only once it has returned.
	std::mutex gate;
	std::condition_variable opened;
	bool workBegan = false;
	bool open = false;
	std::thread other([&] {
		std::unique_lock<std::mutex> lock(gate);
		opened.wait(lock, [&] { return workBegan; });
		thread.hand(requestNumber(2));
		thread.hand(requestNumber(3));
		open = true;
		opened.notify_all();
	});
	EXPECT_TRUE(thread.runInstead([&] {
		std::unique_lock<std::mutex> lock(gate);
		workBegan = true;
		opened.notify_all();
		opened.wait(lock, [&] { return open; });
		// The handed requests wait for this work; give the thread every chance to take one.
		lock.unlock();
		std::this_thread::sleep_for(20ms);
		std::lock_guard<std::mutex> record(recorder.mutex);
		recorder.delivered.push_back(1);
		return true;
	}));
	other.join();
	ASSERT_TRUE(recorder.waitFor(3));
	std::lock_guard<std::mutex> lock(recorder.mutex);
	EXPECT_EQ(recorder.delivered, (std::vector<uintptr_t>{ 1, 2, 3 }));
}

TEST_F(DeliveryThreadTest, NothingRunsInItsPlaceAfterBeginStop)
{
	thread.beginStop();
	bool ran = false;
	EXPECT_FALSE(thread.runInstead([&] { return ran = true; }));
	EXPECT_FALSE(ran);
}

} // namespace
