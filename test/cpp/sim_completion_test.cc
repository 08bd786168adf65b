// The simulated camera completes as libcamera does: every camera of a manager on the manager's
// one thread, so a slot that blocks holds back the other cameras too; and a request queued to a
// camera that ran out of requests gets the next frame of the sensor's cadence, not one at once.
#include <atomic>
#include <thread>
#include <time.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

/* One running camera: a Viewfinder stream of 64x48, its requests, and what completed. */
struct Capture {
	struct Done {
		std::thread::id thread;
		int64_t timestamp;
		int64_t deliveredAt;
	};

	explicit Capture(std::shared_ptr<Camera> cam) : camera(std::move(cam))
	{
		EXPECT_EQ(camera->acquire(), 0);
		config = camera->generateConfiguration({ StreamRole::Viewfinder });
		config->at(0).size = Size(64, 48);
		EXPECT_EQ(config->validate(), CameraConfiguration::Valid);
		EXPECT_EQ(camera->configure(config.get()), 0);
		allocator = std::make_unique<FrameBufferAllocator>(camera);
		EXPECT_GT(allocator->allocate(config->at(0).stream()), 0);
		for (const auto &buffer : allocator->buffers(config->at(0).stream())) {
			requests.push_back(camera->createRequest());
			EXPECT_EQ(requests.back()->addBuffer(config->at(0).stream(), buffer.get()),
				  0);
		}
		camera->requestCompleted.connect(this, &Capture::complete);
	}

	~Capture()
	{
		camera->stop();
		camera->requestCompleted.disconnect(this);
		requests.clear();
		allocator.reset();
		camera->release();
	}

	void start(int64_t frameUs)
	{
		ControlList controls(controls::controls);
		controls.set(controls::FrameDurationLimits, { frameUs, frameUs });
		ASSERT_EQ(camera->start(&controls), 0);
	}

	void complete(Request *request)
	{
		if (request->status() != Request::RequestComplete)
			return;
		if (slot)
			slot(request);
		{
			std::lock_guard<std::mutex> lock(mutex);
			done.push_back(
				{ std::this_thread::get_id(),
				  request->metadata().get(controls::SensorTimestamp).value_or(0),
				  monotonicNow() });
		}
		changed.notify_all();
		if (requeue) {
			request->reuse(Request::ReuseBuffers);
			camera->queueRequest(request);
		}
	}

	std::vector<Done> completions()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return done;
	}

	bool waitFor(size_t n)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::seconds(20),
					[&] { return done.size() >= n; });
	}

	std::shared_ptr<Camera> camera;
	std::unique_ptr<CameraConfiguration> config;
	std::unique_ptr<FrameBufferAllocator> allocator;
	std::vector<std::unique_ptr<Request>> requests;
	std::function<void(Request *)> slot;
	std::atomic<bool> requeue{ true };

	std::mutex mutex;
	std::condition_variable changed;
	std::vector<Done> done;
};

class CompletionTest : public SimTest
{
};

TEST_F(CompletionTest, EveryCameraCompletesOnTheManagersOneThread)
{
	start(R"({"cameras":[{},{}]})");
	ASSERT_EQ(manager_->cameras().size(), 2u);
	Capture a(manager_->cameras()[0]);
	Capture b(manager_->cameras()[1]);
	a.start(5000);
	b.start(5000);
	for (auto *capture : { &a, &b })
		for (auto &request : capture->requests)
			ASSERT_EQ(capture->camera->queueRequest(request.get()), 0);
	ASSERT_TRUE(a.waitFor(8));
	ASSERT_TRUE(b.waitFor(8));
	std::thread::id thread = a.completions()[0].thread;
	EXPECT_NE(thread, std::this_thread::get_id());
	for (auto *capture : { &a, &b })
		for (const auto &done : capture->completions())
			EXPECT_EQ(done.thread, thread);
}

/*
 * Each sensor posts its completions ahead, for its frames' ends: the manager's thread runs them
 * by that time, never before it, and a camera with long frames, started first, holds back none
 * of the frames of one with short frames.
 */
TEST_F(CompletionTest, CompletionsComeAtTheirFramesEndInTimeOrderAcrossCameras)
{
	start(R"({"cameras":[{},{}]})");
	Capture slow(manager_->cameras()[0]);
	Capture fast(manager_->cameras()[1]);
	slow.start(300000);
	for (auto &request : slow.requests)
		ASSERT_EQ(slow.camera->queueRequest(request.get()), 0);
	fast.start(10000);
	for (auto &request : fast.requests)
		ASSERT_EQ(fast.camera->queueRequest(request.get()), 0);
	ASSERT_TRUE(slow.waitFor(1));
	int64_t slowFirst = slow.completions()[0].deliveredAt;
	ASSERT_TRUE(fast.waitFor(8));
	auto done = fast.completions();
	EXPECT_LT(done[4].deliveredAt, slowFirst);
	for (auto *capture : { &slow, &fast })
		for (const auto &completion : capture->completions())
			EXPECT_GE(completion.deliveredAt, completion.timestamp);
}

/*
 * Camera A's slot blocks until the test lets it go: meanwhile camera B, which has requests and
 * a sensor that keeps streaming, delivers nothing. Once A's slot returns, B's frames come out,
 * their timestamps those of the frames its sensor took during the block.
 */
TEST_F(CompletionTest, ASlotThatBlocksHoldsBackEveryCameraOfTheManager)
{
	start(R"({"cameras":[{},{}]})");
	Capture a(manager_->cameras()[0]);
	Capture b(manager_->cameras()[1]);

	std::mutex gateMutex;
	std::condition_variable gate;
	bool blocked = false, released = false;
	auto release = [&] {
		{
			std::lock_guard<std::mutex> lock(gateMutex);
			released = true;
		}
		gate.notify_all();
	};
	/* Lets the slot go however the test ends, before the cameras stop. */
	std::unique_ptr<void, std::function<void(void *)>> releaseAtExit(
		&gateMutex, [&](void *) { release(); });
	a.slot = [&](Request *) {
		std::unique_lock<std::mutex> lock(gateMutex);
		if (released)
			return;
		blocked = true;
		gate.notify_all();
		gate.wait(lock, [&] { return released; });
	};
	a.requeue = false;
	b.start(10000);
	for (auto &request : b.requests)
		ASSERT_EQ(b.camera->queueRequest(request.get()), 0);
	ASSERT_TRUE(b.waitFor(2));
	a.start(10000);
	ASSERT_EQ(a.camera->queueRequest(a.requests[0].get()), 0);
	{
		std::unique_lock<std::mutex> lock(gateMutex);
		ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(20), [&] { return blocked; }));
	}
	size_t before = b.completions().size();
	/* B's sensor takes the frames of its four requests while the manager's thread waits. */
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(b.completions().size(), before);
	int64_t releasedAt = monotonicNow();
	release();
	ASSERT_TRUE(b.waitFor(before + 4));
	auto done = b.completions();
	EXPECT_GE(done[before].deliveredAt, releasedAt);
	EXPECT_LT(done[before].timestamp, releasedAt);
}

/*
 * A camera left without requests keeps its sensor's cadence: a request queued then waits for
 * the first frame that starts after it and completes when that frame ends, at least one frame
 * duration after it was queued (libcamerasrc relies on this: it queues a request before it
 * records it).
 */
TEST_F(CompletionTest, ARequestQueuedToAStarvedCameraWaitsForTheNextFrame)
{
	start();
	Capture c(camera_);
	c.requeue = false;
	constexpr int64_t kFrameNs = 20000000;
	c.start(kFrameNs / 1000);
	Request *request = c.requests[0].get();
	ASSERT_EQ(c.camera->queueRequest(request), 0);
	ASSERT_TRUE(c.waitFor(1));
	/* Held for 2.5 frames, as a client that falls behind holds its requests. */
	for (size_t n = 2; n <= 4; n++) {
		SCOPED_TRACE(n);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		request->reuse(Request::ReuseBuffers);
		int64_t queuedAt = monotonicNow();
		ASSERT_EQ(c.camera->queueRequest(request), 0);
		ASSERT_TRUE(c.waitFor(n));
		EXPECT_GE(c.completions()[n - 1].timestamp, queuedAt + kFrameNs);
	}
}

/*
 * The unplug fault as libcamera's manager reports a hot-unplug: disconnected, then the camera
 * leaves cameras() and cameraRemoved is emitted, both on the manager's thread; with "replug"
 * a new Camera of the same id comes back later with cameraAdded, and can be acquired.
 */
TEST_F(CompletionTest, AnUnpluggedCameraLeavesTheListAndAReplugBringsItBack)
{
	start(R"({"faults":{"unplug":3,"replug":100}})");
	struct Watcher {
		void removed(std::shared_ptr<Camera> camera) { record("removed", camera); }
		void added(std::shared_ptr<Camera> camera) { record("added", camera); }
		void record(const char *what, const std::shared_ptr<Camera> &camera)
		{
			std::lock_guard<std::mutex> lock(mutex);
			events.push_back({ what, camera, std::this_thread::get_id() });
			changed.notify_all();
		}
		struct Event {
			std::string what;
			std::shared_ptr<Camera> camera;
			std::thread::id thread;
		};
		std::mutex mutex;
		std::condition_variable changed;
		std::vector<Event> events;
	} watcher;
	manager_->cameraRemoved.connect(&watcher, &Watcher::removed);
	manager_->cameraAdded.connect(&watcher, &Watcher::added);
	std::shared_ptr<Camera> first = camera_;
	{
		Capture c(first);
		c.start(5000);
		for (auto &request : c.requests)
			ASSERT_EQ(c.camera->queueRequest(request.get()), 0);
		std::unique_lock<std::mutex> lock(watcher.mutex);
		ASSERT_TRUE(watcher.changed.wait_for(lock, std::chrono::seconds(20),
						     [&] { return watcher.events.size() >= 2; }));
		EXPECT_EQ(watcher.events[0].what, "removed");
		EXPECT_EQ(watcher.events[0].camera, first);
		EXPECT_EQ(watcher.events[1].what, "added");
		EXPECT_NE(watcher.events[1].camera, first);
		EXPECT_EQ(watcher.events[1].camera->id(), first->id());
		ASSERT_FALSE(c.completions().empty());
		EXPECT_EQ(watcher.events[0].thread, c.completions()[0].thread);
		EXPECT_EQ(watcher.events[1].thread, c.completions()[0].thread);
	}
	/* The old camera refuses calls; the list holds the new one, which works. */
	EXPECT_EQ(first->acquire(), -ENODEV);
	ASSERT_EQ(manager_->cameras().size(), 1u);
	std::shared_ptr<Camera> second = manager_->cameras()[0];
	EXPECT_NE(second, first);
	EXPECT_EQ(second->acquire(), 0);
	EXPECT_EQ(second->release(), 0);
	manager_->cameraRemoved.disconnect(&watcher);
	manager_->cameraAdded.disconnect(&watcher);
	auto removed = trace("cameraRemoved");
	ASSERT_EQ(removed.size(), 1u);
	EXPECT_EQ(trace("cameraAdded").size(), 1u);
}

} /* namespace */
} /* namespace simtest */
