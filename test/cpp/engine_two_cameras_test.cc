// Two cameras of one camera manager, whose requests libcamera completes on its one thread: a
// frame callback that holds up one camera must not hold up the other.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/camera_manager.h"

#include "engine_fixture.h"

namespace {

using lcam::StreamType;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr uint64_t kNominalNs = 1000000000ull / kFps;

uint64_t nowNs()
{
	// steady_clock is CLOCK_MONOTONIC, the clock of the sensor timestamps.
	return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
				Clock::now().time_since_epoch())
				.count());
}

class EngineTwoCameras : public enginetest::SimTest
{
};

// Camera A's frame callback busy-waits 2 s on its third frame; camera B's frames keep the sensor's
// cadence throughout: no interval between two of B's frames captured meanwhile exceeds 1.5 times
// the nominal one.
TEST_F(EngineTwoCameras, ABusyCallbackOnOneCameraLeavesTheOtherAtItsFrameRate)
{
	// Frames drawn once at allocation: the sensor's timing is then the engine's to keep, not
	// the drawing's (a raw frame drawn whole, as while exposure settles, outlasted a frame
	// interval under ThreadSanitizer and made B wait 350 ms with no engine at fault).
	scenario(R"({"static":true,"cameras":[{},{}]})");

	std::atomic<uint64_t> blockBegan{ 0 }, blockEnded{ 0 };
	std::atomic<unsigned> framesA{ 0 };
	auto onFrameA = [&](StreamType, const lcam::Frame &) {
		if (++framesA != 3)
			return;
		blockBegan = nowNs();
		const auto until = Clock::now() + std::chrono::seconds(2);
		while (Clock::now() < until) {
		}
		blockEnded = nowNs();
	};
	std::mutex mutex;
	std::vector<uint64_t> timestampsB;
	auto onFrameB = [&](StreamType, const lcam::Frame &frame) {
		std::lock_guard<std::mutex> lock(mutex);
		timestampsB.push_back(frame.timestamp);
	};

	auto config = [](uint32_t camera) {
		lcam::CameraConfig c = enginetest::streamsConfig({ { StreamType::Rgb, 64, 48 } });
		c.camera = camera;
		c.controls.targetFps = kFps;
		return c;
	};
	lcam::CameraManager a, b;
	ASSERT_TRUE(a.initialize(config(0)));
	ASSERT_TRUE(b.initialize(config(1)));
	ASSERT_TRUE(b.start(onFrameB, {}));
	ASSERT_TRUE(a.start(onFrameA, {}));

	// Until A's callback has returned and B has captured a few frames more.
	const auto deadline = Clock::now() + std::chrono::seconds(30);
	while (Clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (blockEnded.load() == 0)
			continue;
		std::lock_guard<std::mutex> lock(mutex);
		if (!timestampsB.empty() && timestampsB.back() > blockEnded.load() + 3 * kNominalNs)
			break;
	}
	a.stop();
	b.stop();
	ASSERT_NE(blockEnded.load(), 0u) << "camera A never reached its third frame";

	std::lock_guard<std::mutex> lock(mutex);
	// B's frames span A's whole block, and no interval between two of them exceeds 1.5 times
	// the nominal one.
	ASSERT_FALSE(timestampsB.empty());
	EXPECT_LE(timestampsB.front(), blockBegan.load());
	EXPECT_GE(timestampsB.back(), blockEnded.load());
	uint64_t longest = 0;
	for (size_t i = 1; i < timestampsB.size(); i++) {
		if (timestampsB[i] < blockBegan.load() || timestampsB[i - 1] > blockEnded.load())
			continue;
		longest = std::max(longest, timestampsB[i] - timestampsB[i - 1]);
	}
	EXPECT_LE(longest, kNominalNs * 3 / 2) << "camera B waited " << longest / 1000000
					       << " ms for a frame while A's callback ran";
}

} // namespace
