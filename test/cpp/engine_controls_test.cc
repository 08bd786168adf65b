// Control values through the simulated camera: what each request carries, what getControls
// reports, JPEG quality, and the capability query.
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/camera_manager.h"
#include "lcam/control_fields.h"

#include "engine_fixture.h"

namespace {

using enginetest::Json;
using lcam::ControlSettings;
using lcam::StreamType;

template<typename T> void printValue(std::ostream &out, const T &value)
{
	out << value;
}

template<typename T, size_t N> void printValue(std::ostream &out, const std::array<T, N> &values)
{
	for (size_t i = 0; i < N; i++)
		out << (i ? "," : "") << values[i];
}

// The present fields of a record, in record order, for comparisons that read well. It walks the
// same field list as the engine, so a new control shows here without a line of its own.
std::string describe(const ControlSettings &s)
{
	std::ostringstream out;
	lcam::forEachControlField([&](const char *key, auto member, auto, lcam::ControlWrite) {
		if (const auto &value = s.*member) {
			out << key << "=";
			printValue(out, *value);
			out << " ";
		}
	});
	return out.str();
}

// Holds libcamera's completion thread inside one Rgb frame callback, so that the test can call
// setControls knowing which request completes next: the held one, once let go. The stopping
// callback lets go too, so a failing test cannot hang in stop().
class CompletionHold
{
public:
	lcam::FrameCallback wrap(lcam::FrameCallback inner)
	{
		return [this, inner](StreamType type, const lcam::Frame &frame) {
			inner(type, frame);
			if (type != StreamType::Rgb)
				return;
			std::unique_lock<std::mutex> lock(mutex_);
			if (!armed_)
				return;
			armed_ = false;
			held_ = true;
			sequence_ = frame.sequence;
			cv_.notify_all();
			cv_.wait(lock, [this] { return !held_; });
		};
	}

	lcam::StoppingCallback stopping()
	{
		return [this] {
			release();
		};
	}

	// Waits until the next Rgb frame callback is held; returns its sequence number.
	uint32_t hold()
	{
		std::unique_lock<std::mutex> lock(mutex_);
		armed_ = true;
		bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
		EXPECT_TRUE(ok);
		return sequence_;
	}

	void release()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			held_ = false;
			armed_ = false;
		}
		cv_.notify_all();
	}

private:
	std::mutex mutex_;
	std::condition_variable cv_;
	bool armed_ = false;
	bool held_ = false;
	uint32_t sequence_ = 0;
};

class EngineControls : public enginetest::SimTest
{
protected:
	void startEngine(lcam::CameraConfig config)
	{
		ASSERT_TRUE(engine_.initialize(config));
		initial_ = engine_.getControls();
		ASSERT_TRUE(engine_.start(hold_.wrap(sink_.callback()), sink_.errorCallback(),
					  hold_.stopping()));
	}

	// Holds a completion, runs change while it is held, lets go and waits for more frames.
	uint32_t whileHeld(const std::function<void()> &change)
	{
		uint32_t sequence = hold_.hold();
		change();
		hold_.release();
		size_t seen = sink_.frames(StreamType::Rgb).size();
		EXPECT_TRUE(sink_.waitFor(StreamType::Rgb, seen + 3));
		return sequence;
	}

	void waitFrames(size_t count) { EXPECT_TRUE(sink_.waitFor(StreamType::Rgb, count)); }

	// Controls of every queued request in queueing order.
	std::vector<Json> queuedControls()
	{
		std::vector<Json> out;
		for (const Json &event : events("queue"))
			out.push_back(event["controls"]);
		return out;
	}

	// Waits until the Jpeg frame of the given sequence number has been delivered; the encoder
	// hands frames on in capture order.
	void waitForJpegSequence(uint32_t sequence)
	{
		for (int i = 0; i < 100; ++i) {
			std::vector<enginetest::CapturedFrame> jpegs =
				sink_.frames(StreamType::Jpeg);
			if (!jpegs.empty() && jpegs.back().sequence >= sequence)
				return;
			if (!sink_.waitFor(StreamType::Jpeg, jpegs.size() + 1))
				break;
		}
		ADD_FAILURE() << "no Jpeg frame " << sequence;
	}

	size_t queuedWith(const char *control)
	{
		size_t n = 0;
		for (const Json &controls : queuedControls())
			n += controls.find(control) != nullptr;
		return n;
	}

	enginetest::FrameSink sink_;
	CompletionHold hold_;
	lcam::CameraManager engine_;
	ControlSettings initial_;
};

lcam::CameraConfig rgbConfig()
{
	return enginetest::streamsConfig({ { StreamType::Rgb, 32, 32 } });
}

TEST_F(EngineControls, DefaultsReachTheSixFirstRequestsAndNothingElse)
{
	startEngine(rgbConfig());
	waitFrames(3);
	EXPECT_EQ(describe(initial_), "");
	EXPECT_EQ(describe(engine_.getControls()), "targetFps=30 jpegQuality=85 ");
	engine_.stop();

	std::vector<Json> queued = queuedControls();
	ASSERT_GT(queued.size(), 6u);
	for (size_t i = 0; i < queued.size(); ++i) {
		SCOPED_TRACE(i);
		if (i < 6) {
			ASSERT_EQ(queued[i].object.size(), 1u);
			const Json &limits = queued[i]["FrameDurationLimits"];
			ASSERT_EQ(limits.array.size(), 2u);
			EXPECT_EQ(limits[0].number, 33333);
			EXPECT_EQ(limits[1].number, 33333);
		} else {
			// Nothing pending: completed requests go back with an empty list.
			EXPECT_TRUE(queued[i].object.empty());
		}
	}
	// The camera is started with them too, so that they are in force from the first frame.
	ASSERT_EQ(events("start").size(), 1u);
	EXPECT_EQ(events("start")[0]["controls"]["FrameDurationLimits"][0].number, 33333);
	// stop leaves the applied values in place.
	EXPECT_EQ(describe(engine_.getControls()), "targetFps=30 jpegQuality=85 ");
}

TEST_F(EngineControls, PendingValuesTravelWithExactlyTheNextCompletedRequest)
{
	startEngine(rgbConfig());
	ControlSettings brighter;
	brighter.brightness = 0.5f;
	uint32_t held = whileHeld([&] {
		EXPECT_TRUE(engine_.setControls(brighter));
		// Reported only once a request has taken the values.
		EXPECT_EQ(describe(engine_.getControls()), "targetFps=30 jpegQuality=85 ");
	});
	EXPECT_EQ(describe(engine_.getControls()), "brightness=0.5 targetFps=30 jpegQuality=85 ");
	engine_.stop();

	EXPECT_EQ(queuedWith("Brightness"), 1u);
	// It is the held request that took them, back in the queue right after its completion:
	// the next event of that request (the camera completes others meanwhile, while the
	// delivery thread hands it back).
	std::vector<Json> all = trace();
	for (size_t i = 0; i < all.size(); ++i) {
		if (all[i]["event"].string != "complete" || all[i]["sequence"].number != held)
			continue;
		auto ofRequest = [&](const Json &event) {
			return (event["event"].string == "queue" ||
				event["event"].string == "complete") &&
			       event["request"].number == all[i]["request"].number;
		};
		size_t n = i + 1;
		while (n < all.size() && !ofRequest(all[n]))
			n++;
		ASSERT_LT(n, all.size());
		const Json &next = all[n];
		EXPECT_EQ(next["event"].string, "queue");
		EXPECT_EQ(next["controls"]["Brightness"].number, 0.5);
		EXPECT_EQ(next["controls"]["FrameDurationLimits"][0].number, 33333);
		EXPECT_EQ(next["controls"].object.size(), 2u);
	}
}

TEST_F(EngineControls, UntakenRecordsMergeWithTheLaterValueWinning)
{
	lcam::CameraConfig config = rgbConfig();
	config.controls.brightness = 0.25f;
	startEngine(config);
	whileHeld([&] {
		ControlSettings first, second, third;
		first.contrast = 2.0f;
		first.saturation = 1.0f;
		first.afTrigger = 1;
		second.saturation = 1.5f;
		second.exposureTime = 20000;
		third.exposureTime = 30000;
		EXPECT_TRUE(engine_.setControls(first));
		EXPECT_TRUE(engine_.setControls(second));
		EXPECT_TRUE(engine_.setControls(third));
	});
	EXPECT_EQ(describe(engine_.getControls()), "exposureTime=30000 brightness=0.25 contrast=2 "
						   "saturation=1.5 targetFps=30 jpegQuality=85 ");
	engine_.stop();

	// One request carries the three calls together, and the earlier values travel nowhere else.
	EXPECT_EQ(queuedWith("Contrast"), 1u);
	EXPECT_EQ(queuedWith("Saturation"), 1u);
	EXPECT_EQ(queuedWith("AfTrigger"), 1u);
	for (const Json &controls : queuedControls()) {
		if (controls.find("Contrast") == nullptr)
			continue;
		EXPECT_EQ(controls["Contrast"].number, 2.0);
		EXPECT_EQ(controls["Saturation"].number, 1.5);
		EXPECT_EQ(controls["ExposureTime"].number, 30000);
		EXPECT_EQ(controls["AfTrigger"].number, 1);
		EXPECT_EQ(controls["Brightness"].number, 0.25);
	}
}

TEST_F(EngineControls, AfTriggerIsWrittenOnceAndNeverReported)
{
	lcam::CameraConfig config = rgbConfig();
	config.controls.afTrigger = 0;
	startEngine(config);
	waitFrames(2);
	ControlSettings trigger;
	trigger.afTrigger = 1;
	whileHeld([&] { engine_.setControls(trigger); });
	ControlSettings reported = engine_.getControls();
	engine_.stop();

	EXPECT_FALSE(reported.afTrigger.has_value());
	// The configured trigger goes into each of the six first requests, the later one into one.
	std::vector<Json> queued = queuedControls();
	ASSERT_GT(queued.size(), 6u);
	for (size_t i = 0; i < 6; ++i)
		EXPECT_EQ(queued[i]["AfTrigger"].number, 0) << i;
	EXPECT_EQ(queuedWith("AfTrigger"), 7u);
	size_t later = 0;
	for (size_t i = 6; i < queued.size(); ++i)
		later += queued[i]["AfTrigger"].number == 1;
	EXPECT_EQ(later, 1u);
}

TEST_F(EngineControls, ControlsTheCameraLacksAreLeftOutYetReported)
{
	scenario(R"({"cameras":[{"lens":false}]})");
	startEngine(rgbConfig());
	ControlSettings focus;
	focus.afMode = 2;
	focus.lensPosition = 3.5f;
	focus.exposureTime = 20000;
	whileHeld([&] { engine_.setControls(focus); });
	EXPECT_EQ(describe(engine_.getControls()),
		  "exposureTime=20000 afMode=2 lensPosition=3.5 targetFps=30 jpegQuality=85 ");
	engine_.stop();

	EXPECT_EQ(queuedWith("AfMode"), 0u);
	EXPECT_EQ(queuedWith("LensPosition"), 0u);
	EXPECT_EQ(queuedWith("ExposureTime"), 1u); // the supported one of the same record
}

TEST_F(EngineControls, AnEmptyRecordChangesNothing)
{
	lcam::CameraConfig config = rgbConfig();
	config.controls.brightness = 0.25f;
	config.controls.colourGains = std::array<float, 2>{ 1.5f, 2.0f };
	startEngine(config);
	waitFrames(2);
	ControlSettings before = engine_.getControls();
	whileHeld([&] { EXPECT_TRUE(engine_.setControls(ControlSettings{})); });
	EXPECT_EQ(describe(engine_.getControls()), describe(before));
	// An empty record joins a pending one without changing it.
	ControlSettings sharper;
	sharper.sharpness = 3.0f;
	whileHeld([&] {
		EXPECT_TRUE(engine_.setControls(sharper));
		EXPECT_TRUE(engine_.setControls(ControlSettings{}));
	});
	EXPECT_EQ(describe(before),
		  "colourGains=1.5,2 brightness=0.25 targetFps=30 jpegQuality=85 ");
	EXPECT_EQ(describe(engine_.getControls()),
		  "colourGains=1.5,2 brightness=0.25 sharpness=3 targetFps=30 jpegQuality=85 ");
	engine_.stop();

	// The six first requests, then only the one that took the sharpness.
	EXPECT_EQ(queuedWith("Brightness"), 7u);
	EXPECT_EQ(queuedWith("Sharpness"), 1u);
	std::vector<Json> queued = queuedControls();
	const Json &gains = queued[0]["ColourGains"];
	ASSERT_EQ(gains.array.size(), 2u);
	EXPECT_EQ(gains[0].number, 1.5);
	EXPECT_EQ(gains[1].number, 2.0);
}

// Frame durations for a configured frame rate; 0 must not fault and fixes no rate.
struct FrameRate {
	int32_t fps;
	double duration;
};

void PrintTo(const FrameRate &rate, std::ostream *os)
{
	*os << rate.fps << " fps";
}

class EngineFrameRate : public EngineControls, public testing::WithParamInterface<FrameRate>
{
};

TEST_P(EngineFrameRate, FixesBothFrameDurationLimits)
{
	lcam::CameraConfig config = rgbConfig();
	config.controls.targetFps = GetParam().fps;
	startEngine(config);
	waitFrames(2);
	engine_.stop();
	std::vector<Json> queued = queuedControls();
	ASSERT_GE(queued.size(), 6u);
	for (size_t i = 0; i < 6; ++i) {
		EXPECT_EQ(queued[i]["FrameDurationLimits"][0].number, GetParam().duration);
		EXPECT_EQ(queued[i]["FrameDurationLimits"][1].number, GetParam().duration);
	}
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineFrameRate,
			 testing::Values(FrameRate{ 30, 33333 }, FrameRate{ 60, 16666 },
					 FrameRate{ 0, 0 }, FrameRate{ 7, 142857 }),
			 [](const testing::TestParamInfo<FrameRate> &info) {
				 return "Fps" + std::to_string(info.param.fps);
			 });

lcam::CameraConfig jpegConfig()
{
	return enginetest::streamsConfig(
		{ { StreamType::Jpeg, 64, 48 }, { StreamType::Rgb, 32, 32 } });
}

// Luminance DC quantiser of a JPEG: libjpeg scales the standard table (16) by the quality.
int lumaDcQuantiser(const std::vector<uint8_t> &jpeg)
{
	for (size_t i = 2; i + 5 < jpeg.size(); ++i)
		if (jpeg[i] == 0xff && jpeg[i + 1] == 0xdb)
			return jpeg[i + 5];
	return -1;
}

int expectedQuantiser(int quality)
{
	int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
	return std::clamp((16 * scale + 50) / 100, 1, 255);
}

TEST_F(EngineControls, JpegQualityChangesAtOnceAndIsReportedLater)
{
	startEngine(jpegConfig());
	waitFrames(2);
	uint32_t held = whileHeld([&] {
		ControlSettings quality;
		quality.jpegQuality = 50;
		engine_.setControls(quality);
		EXPECT_EQ(engine_.getControls().jpegQuality, 85);
	});
	EXPECT_EQ(engine_.getControls().jpegQuality, 50);
	size_t jpegs = sink_.frames(StreamType::Jpeg).size();
	EXPECT_TRUE(sink_.waitFor(StreamType::Jpeg, jpegs + 2));
	engine_.stop();

	size_t before = 0, after = 0;
	for (const enginetest::CapturedFrame &frame : sink_.frames(StreamType::Jpeg)) {
		// The held request's own Jpeg frame may have been queued before or after the call.
		if (frame.sequence == held)
			continue;
		const int expected = expectedQuantiser(frame.sequence < held ? 85 : 50);
		EXPECT_EQ(lumaDcQuantiser(frame.bytes), expected) << frame.sequence;
		(frame.sequence < held ? before : after)++;
	}
	EXPECT_GE(before, 1u);
	EXPECT_GE(after, 2u);
	// The quality is the encoder's: no request carries anything for it.
	for (const Json &controls : queuedControls())
		for (const auto &[name, value] : controls.object)
			EXPECT_EQ(name, "FrameDurationLimits");
}

TEST_F(EngineControls, JpegQualityGivenBeforeStartIsThatOfTheFirstFrames)
{
	lcam::CameraConfig config = jpegConfig();
	config.controls.jpegQuality = 50;
	ASSERT_TRUE(engine_.initialize(config));
	ControlSettings quality;
	quality.jpegQuality = 10;
	EXPECT_TRUE(engine_.setControls(quality));
	ASSERT_TRUE(engine_.start(sink_.callback(), sink_.errorCallback()));
	// The first requests carry the quality in force, so it is reported from the start.
	EXPECT_EQ(engine_.getControls().jpegQuality, 10);
	EXPECT_TRUE(sink_.waitFor(StreamType::Jpeg, 3));
	engine_.stop();

	std::vector<enginetest::CapturedFrame> frames = sink_.frames(StreamType::Jpeg);
	ASSERT_GE(frames.size(), 3u);
	EXPECT_EQ(frames[0].sequence, 0u);
	for (const enginetest::CapturedFrame &frame : frames)
		EXPECT_EQ(lumaDcQuantiser(frame.bytes), expectedQuantiser(10)) << frame.sequence;
	EXPECT_EQ(engine_.getControls().jpegQuality, 10);
}

// TurboJPEG takes qualities 1 to 100 only; outside that range the nearest end is used and
// reported, whether the quality comes with the configuration or with setControls.
TEST_F(EngineControls, JpegQualityOutsideItsRangeIsTheNearestEnd)
{
	lcam::CameraConfig config = jpegConfig();
	config.controls.jpegQuality = 101;
	startEngine(config);
	EXPECT_EQ(engine_.getControls().jpegQuality, 100);
	waitFrames(2);

	struct Step {
		int32_t given;
		int32_t used;
	};
	for (const Step &step : { Step{ 0, 1 }, Step{ 250, 100 }, Step{ -7, 1 },
				  Step{ std::numeric_limits<int32_t>::max(), 100 } }) {
		SCOPED_TRACE(step.given);
		ControlSettings quality;
		quality.jpegQuality = step.given;
		uint32_t held = whileHeld([&] { engine_.setControls(quality); });
		EXPECT_EQ(engine_.getControls().jpegQuality, step.used);
		waitForJpegSequence(held + 2);
		size_t later = 0;
		for (const enginetest::CapturedFrame &frame : sink_.frames(StreamType::Jpeg)) {
			if (frame.sequence <= held || frame.sequence > held + 2)
				continue;
			EXPECT_EQ(lumaDcQuantiser(frame.bytes), expectedQuantiser(step.used))
				<< frame.sequence;
			++later;
		}
		// Every frame is encoded: none is lost to a quality TurboJPEG refuses.
		EXPECT_EQ(later, 2u);
	}
	engine_.stop();

	// The first frames, before any setControls, were encoded at 100.
	std::vector<enginetest::CapturedFrame> frames = sink_.frames(StreamType::Jpeg);
	ASSERT_FALSE(frames.empty());
	EXPECT_EQ(lumaDcQuantiser(frames[0].bytes), expectedQuantiser(100));
}

class EngineCapabilities : public enginetest::SimTest
{
};

TEST_F(EngineCapabilities, RangesOfTheCameraAndTheFixedModeNames)
{
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(rgbConfig()));
	lcam::Capabilities caps = engine.getCapabilities();

	ASSERT_TRUE(caps.exposureTime);
	EXPECT_EQ(caps.exposureTime->min, 100.0);
	EXPECT_EQ(caps.exposureTime->max, 1000000.0);
	// The camera lists no default exposure, as a Raspberry Pi lists none: 0, automatic.
	EXPECT_EQ(caps.exposureTime->defaultValue, 0.0);
	ASSERT_TRUE(caps.analogueGain);
	EXPECT_EQ(caps.analogueGain->min, 1.0);
	EXPECT_EQ(caps.analogueGain->max, 16.0);
	ASSERT_TRUE(caps.lensPosition);
	EXPECT_EQ(caps.lensPosition->max, 15.0);
	EXPECT_EQ(caps.afModes, (std::vector<std::string>{ "manual", "auto", "continuous" }));
	EXPECT_EQ(caps.awbModes,
		  (std::vector<std::string>{ "auto", "incandescent", "tungsten", "fluorescent",
					     "indoor", "daylight", "cloudy", "custom" }));

	// The same answer again, and after a capture has come and gone.
	enginetest::FrameSink sink;
	ASSERT_TRUE(engine.start(sink.callback(), sink.errorCallback()));
	ASSERT_TRUE(sink.waitFor(StreamType::Rgb, 1));
	engine.stop();
	lcam::Capabilities again = engine.getCapabilities();
	ASSERT_TRUE(again.analogueGain && again.exposureTime && again.lensPosition);
	EXPECT_EQ(again.analogueGain->max, caps.analogueGain->max);
	EXPECT_EQ(again.exposureTime->defaultValue, caps.exposureTime->defaultValue);
	EXPECT_EQ(again.afModes, caps.afModes);
}

TEST_F(EngineCapabilities, NoLensNoLensRange)
{
	scenario(R"({"cameras":[{"lens":false}]})");
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(rgbConfig()));
	lcam::Capabilities caps = engine.getCapabilities();
	EXPECT_FALSE(caps.lensPosition);
	EXPECT_TRUE(caps.exposureTime);
	EXPECT_TRUE(caps.afModes.empty());
	EXPECT_EQ(caps.awbModes.size(), 8u);
}

TEST_F(EngineCapabilities, FloatLimitsWidenExactly)
{
	scenario(R"({"cameras":[{"controls":{"AnalogueGain":{"min":0.1,"max":8.5,"default":1.2},
		"ExposureTime":null}}]})");
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(rgbConfig()));
	lcam::Capabilities caps = engine.getCapabilities();
	ASSERT_TRUE(caps.analogueGain);
	EXPECT_EQ(caps.analogueGain->min, double(0.1f));
	EXPECT_NE(caps.analogueGain->min, 0.1);
	EXPECT_EQ(caps.analogueGain->max, 8.5);
	EXPECT_EQ(caps.analogueGain->defaultValue, double(1.2f));
	EXPECT_FALSE(caps.exposureTime);
}

} // namespace
