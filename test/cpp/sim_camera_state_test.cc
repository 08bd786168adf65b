// The simulated camera's state machine: libcamera's error codes for calls in the wrong state,
// exclusive acquisition, one manager per process, disconnection when the manager stops.
#include <cerrno>

#include "sim_fixture.h"

namespace simtest {
namespace {

using CameraStateTest = SimTest;

// The configuration is validated first, so the -EACCES from configure() can only be about the
// camera's state.
TEST_F(CameraStateTest, CallsBeforeAcquireAreRefused)
{
	start();
	auto config = camera_->generateConfiguration({ StreamRole::StillCapture });
	ASSERT_TRUE(config);
	ASSERT_EQ(config->validate(), CameraConfiguration::Valid);
	EXPECT_EQ(camera_->configure(config.get()), -EACCES);
	EXPECT_EQ(camera_->createRequest(), nullptr);
	EXPECT_EQ(camera_->start(), -EACCES);
	// stop() and release() succeed on a camera that was never acquired, but do nothing, so no
	// release line reaches the trace.
	EXPECT_EQ(camera_->stop(), 0);
	EXPECT_EQ(camera_->release(), 0);
	EXPECT_TRUE(trace("release").empty());
}

TEST_F(CameraStateTest, AcquiredCameraCannotBeAcquiredAgain)
{
	start();
	ASSERT_EQ(camera_->acquire(), 0);
	EXPECT_EQ(camera_->acquire(), -EBUSY);
	EXPECT_EQ(camera_->release(), 0);
	EXPECT_EQ(camera_->acquire(), 0);
	// Three acquire() calls, two lines: the refused one is not traced.
	EXPECT_EQ(trace("acquire").size(), 2u);
	EXPECT_EQ(trace("release").size(), 1u);
}

TEST_F(CameraStateTest, AcquiredButUnconfiguredCameraRefusesCapture)
{
	start();
	ASSERT_EQ(camera_->acquire(), 0);
	EXPECT_EQ(camera_->createRequest(), nullptr);
	EXPECT_EQ(camera_->start(), -EACCES);
	FrameBufferAllocator allocator(camera_);
	// Nothing is configured yet, so any stream will do; the camera's state is what refuses it.
	EXPECT_EQ(allocator.allocate(*camera_->streams().begin()), -EACCES);
}

// The codes differ by call: release() reports a busy camera, while configure() and start() report
// a wrong state. A second stop() is accepted, and release() works once the camera has stopped.
TEST_F(CameraStateTest, RunningCameraRefusesReleaseConfigureAndSecondStart)
{
	start();
	auto config = configure({ StreamRole::StillCapture });
	ASSERT_TRUE(config);
	ASSERT_EQ(camera_->start(), 0);
	EXPECT_EQ(camera_->release(), -EBUSY);
	EXPECT_EQ(camera_->configure(config.get()), -EACCES);
	EXPECT_EQ(camera_->start(), -EACCES);
	EXPECT_EQ(camera_->stop(), 0);
	EXPECT_EQ(camera_->stop(), 0);
	EXPECT_EQ(camera_->release(), 0);
}

TEST_F(CameraStateTest, QueueRequestRulesFollowLibcamera)
{
	start();
	auto config = configure({ StreamRole::StillCapture });
	ASSERT_TRUE(config);
	FrameBufferAllocator allocator(camera_);
	auto requests = makeRequests(config.get(), &allocator);
	ASSERT_FALSE(requests.empty());

	/* Not running yet. */
	EXPECT_EQ(camera_->queueRequest(requests[0].get()), -EACCES);

	// Requests can be created as soon as the camera is configured. This one gets no buffers, which
	// is why it is refused once the camera runs.
	auto empty = camera_->createRequest();
	ASSERT_TRUE(empty);
	/* A long frame duration keeps the queued request with the camera during the checks. */
	ControlList startControls(controls::controls);
	// The limits are in microseconds: 10000000 is ten seconds per frame.
	startControls.set(controls::FrameDurationLimits, { INT64_C(10000000), INT64_C(10000000) });
	ASSERT_EQ(camera_->start(&startControls), 0);
	EXPECT_EQ(camera_->queueRequest(empty.get()), -EINVAL);
	ASSERT_EQ(camera_->queueRequest(requests[0].get()), 0);
	// The request is still with the camera, hence -EBUSY and not the -EINVAL that a completed one
	// gets.
	EXPECT_EQ(camera_->queueRequest(requests[0].get()), -EBUSY);

	// This request has no camera and no buffers either. Getting -EXDEV shows that ownership is
	// checked before the missing buffers, which would give -EINVAL.
	Request foreign(nullptr);
	EXPECT_EQ(camera_->queueRequest(&foreign), -EXDEV);
	EXPECT_EQ(camera_->stop(), 0);

	/* A completed request must be reused before it can go back. */
	ASSERT_EQ(requests[0]->status(), Request::RequestCancelled);
	ASSERT_EQ(camera_->start(&startControls), 0);
	EXPECT_EQ(camera_->queueRequest(requests[0].get()), -EINVAL);
	// ReuseBuffers keeps the buffer; a plain reuse() would leave the request empty and refused
	// again.
	requests[0]->reuse(Request::ReuseBuffers);
	EXPECT_EQ(camera_->queueRequest(requests[0].get()), 0);
	EXPECT_EQ(camera_->stop(), 0);
}

TEST_F(CameraStateTest, StoppedManagerDisconnectsItsCamerasWithoutReportingAnUnplug)
{
	start();
	auto config = configure({ StreamRole::StillCapture });
	ASSERT_TRUE(config);
	ASSERT_EQ(camera_->start(), 0);
	// Both handlers raise the same counter, so a single zero check covers both signals.
	struct Signals {
		void removed(std::shared_ptr<Camera>) { count++; }
		void disconnected() { count++; }
		int count = 0;
	} signals;
	manager_->cameraRemoved.connect(&signals, &Signals::removed);
	camera_->disconnected.connect(&signals, &Signals::disconnected);
	manager_->stop();
	EXPECT_EQ(signals.count, 0);
	// Signals is a plain local struct that the manager and camera outlive, so it has to be
	// disconnected by hand before it goes out of scope.
	manager_->cameraRemoved.disconnect(&signals);
	camera_->disconnected.disconnect(&signals);
	EXPECT_TRUE(manager_->cameras().empty());
	// The test's own shared pointer keeps the camera object alive, so calls on it still return an
	// error code.
	EXPECT_EQ(camera_->acquire(), -ENODEV);
	EXPECT_EQ(camera_->configure(config.get()), -ENODEV);
	EXPECT_EQ(camera_->start(), -ENODEV);
	EXPECT_EQ(camera_->createRequest(), nullptr);
	EXPECT_EQ(camera_->generateConfiguration({ StreamRole::Raw }), nullptr);
	// The test never calls camera_->stop(); this line comes from the manager stopping the running
	// camera.
	EXPECT_EQ(trace("stop").size(), 1u);
}

TEST_F(CameraStateTest, ManagerListsTheScenarioCamerasAndFindsThemById)
{
	start(R"({"cameras":[{"id":"front","model":"m1"},{"id":"rear","model":"m2"}]})");
	auto cameras = manager_->cameras();
	ASSERT_EQ(cameras.size(), 2u);
	EXPECT_EQ(cameras[0]->id(), "front");
	EXPECT_EQ(cameras[1]->properties().get(properties::Model), "m2");
	// get() hands out the same object as the list, and null for an unknown id.
	EXPECT_EQ(manager_->get("rear"), cameras[1]);
	EXPECT_EQ(manager_->get("none"), nullptr);
	// The fixture has already started this manager.
	EXPECT_EQ(manager_->start(), -EBUSY);
	EXPECT_FALSE(CameraManager::version().empty());
}

TEST_F(CameraStateTest, NoCamerasListsNone)
{
	start(R"({"cameras":[]})");
	EXPECT_TRUE(manager_->cameras().empty());
}

TEST(CameraManagerDeathTest, SecondManagerAbortsLikeLibcamera)
{
	// The threadsafe style runs the test binary again for the child instead of only forking, so
	// threads of this process can't disturb it.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			CameraManager first;
			CameraManager second;
		},
		"Multiple CameraManager objects are not allowed");
}

TEST_F(CameraStateTest, ManagersMayFollowOneAnotherWithNewScenarios)
{
	start(R"({"cameras":[{"id":"one"}]})");
	EXPECT_EQ(camera_->id(), "one");
	// Both references must go before the second start(), or two managers would exist at once. The
	// new id shows that each manager takes its own scenario.
	camera_.reset();
	manager_.reset();
	start(R"({"cameras":[{"id":"two"}]})");
	EXPECT_EQ(camera_->id(), "two");
}

} /* namespace */
} /* namespace simtest */
