// Manual exposure time and gain through the engine on cameras of libcamera 0.3 and 0.5: the
// mode controls a 0.5 camera needs go with every value, and the picture follows.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/camera_manager.h"

#include "engine_fixture.h"

namespace {

using enginetest::Json;
using lcam::StreamType;

class EngineAeModes : public enginetest::SimTest
{
};

// The picture exposed k times the neutral exposure.
std::vector<uint8_t> scaledRgb(uint32_t width, uint32_t height, uint32_t sequence, int k)
{
	sim::ContentControls controls = simtest::defaultLook();
	controls.exposureTime = 10000 * k;
	return simtest::rgb888Picture(width, height, sequence, controls);
}

TEST_F(EngineAeModes, ManualValuesWriteTheirModesAndZeroGivesThemBackToAe)
{
	const struct {
		const char *name;
		const char *scenario;
		bool modes;
	} cameras[] = {
		{ "0.3", R"({"cameras":[{}]})", false },
		{ "0.5", R"({"cameras":[{"controlVersion":"0.5"}]})", true },
	};
	constexpr uint32_t kWidth = 32, kHeight = 16;
	for (const auto &camera : cameras) {
		SCOPED_TRACE(camera.name);
		nextCamera(camera.scenario);
		enginetest::FrameSink sink;
		{
			lcam::CameraManager engine;
			lcam::CameraConfig config =
				enginetest::streamsConfig({ { StreamType::Rgb, kWidth, kHeight } });
			config.controls.exposureTime = 20000;
			config.controls.analogueGain = 2.0f;
			ASSERT_TRUE(engine.initialize(config));
			ASSERT_TRUE(engine.start(sink.callback(), sink.errorCallback(), {}));
			ASSERT_TRUE(sink.waitFor(StreamType::Rgb, 3));

			lcam::ControlSettings automatic;
			automatic.exposureTime = 0;
			automatic.analogueGain = 0.0f;
			engine.setControls(automatic);
			for (int i = 0; i < 400 && engine.getControls().exposureTime != 0; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			lcam::ControlSettings reported = engine.getControls();
			EXPECT_EQ(reported.exposureTime, 0);
			EXPECT_EQ(reported.analogueGain, 0.0f);
			// The request that took the values completes behind the five queued before
			// it.
			size_t seen = sink.frames(StreamType::Rgb).size();
			ASSERT_TRUE(sink.waitFor(StreamType::Rgb, seen + 8));
			engine.stop();
		}

		// What the requests carried: a mode beside every value on the 0.5 camera only.
		std::vector<Json> queued = events("queue");
		ASSERT_GT(queued.size(), 6u);
		size_t automaticRequests = 0;
		for (size_t i = 0; i < queued.size(); ++i) {
			SCOPED_TRACE(i);
			const Json &controls = queued[i]["controls"];
			const Json *exposure = controls.find("ExposureTime");
			EXPECT_EQ(controls.find("ExposureTimeMode") != nullptr,
				  camera.modes && exposure);
			EXPECT_EQ(controls.find("AnalogueGainMode") != nullptr,
				  camera.modes && exposure);
			if (i < 6) {
				ASSERT_TRUE(exposure);
				EXPECT_EQ(exposure->number, 20000);
				EXPECT_EQ(controls["AnalogueGain"].number, 2);
				if (camera.modes) {
					EXPECT_EQ(controls["ExposureTimeMode"].number, 1);
					EXPECT_EQ(controls["AnalogueGainMode"].number, 1);
				}
			} else if (exposure) {
				++automaticRequests;
				EXPECT_EQ(exposure->number, 0);
				if (camera.modes) {
					EXPECT_EQ(controls["ExposureTimeMode"].number, 0);
					EXPECT_EQ(controls["AnalogueGainMode"].number, 0);
				}
			}
		}
		EXPECT_EQ(automaticRequests, 1u);

		// What the camera did: manual values first, AE's own once they were given back.
		std::vector<Json> completed;
		for (Json &event : events("complete"))
			if (event["status"].string == "complete")
				completed.push_back(std::move(event));
		ASSERT_FALSE(completed.empty());
		EXPECT_EQ(completed.front()["metadata"]["ExposureTime"].number, 20000);
		EXPECT_EQ(completed.front()["metadata"]["AnalogueGain"].number, 2);
		EXPECT_EQ(completed.back()["metadata"]["ExposureTime"].number, 10000);
		EXPECT_EQ(completed.back()["metadata"]["AnalogueGain"].number, 1);

		// And the picture: four times the neutral exposure, then neutral.
		std::vector<enginetest::CapturedFrame> frames = sink.frames(StreamType::Rgb);
		ASSERT_GE(frames.size(), 6u);
		EXPECT_EQ(frames.front().bytes,
			  scaledRgb(kWidth, kHeight, frames.front().sequence, 4));
		EXPECT_EQ(frames.back().bytes,
			  enginetest::expectedRgb(kWidth, kHeight, frames.back().sequence));
	}
}

} // namespace
