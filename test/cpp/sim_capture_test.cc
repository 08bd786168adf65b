// The simulated camera's capture: completions in order with sequence numbers from 0 at each
// start, SensorTimestamp in CLOCK_MONOTONIC, pacing by FrameDurationLimits, controls taking
// effect from their own frame, frame content, and cancellation of every pending request at stop.
#include <cmath>
#include <optional>
#include <set>
#include <time.h>

#include <libcamera/formats.h>

#include "sim_fixture.h"
#include "sim_picture.h"

namespace simtest {
namespace {

/*
 * Frame seq of the 64x48 RGB888 stream the tests capture, drawn with tones of the given scale
 * (exposure / 10000 x gain), brightness offset (x 255) and red and blue gains.
 */
std::vector<uint8_t> picture(uint32_t seq, double scale, double offset, double red = 1,
			     double blue = 1)
{
	sim::ContentControls controls = defaultLook();
	controls.exposureTime = static_cast<int32_t>(std::lround(scale * 10000));
	controls.brightness = static_cast<float>(offset / 255);
	controls.redGain = static_cast<float>(red);
	controls.blueGain = static_cast<float>(blue);
	return rgb888Picture(64, 48, seq, controls);
}

class CaptureTest : public SimTest
{
protected:
	/* Configures one RGB888 stream of 64x48 with n buffers and makes the requests. */
	void prepare(unsigned int n = 4)
	{
		ASSERT_EQ(camera_->acquire(), 0);
		config_ = camera_->generateConfiguration({ StreamRole::Viewfinder });
		ASSERT_TRUE(config_);
		config_->at(0).size = Size(64, 48);
		config_->at(0).bufferCount = n;
		ASSERT_EQ(config_->validate(), CameraConfiguration::Valid);
		ASSERT_EQ(camera_->configure(config_.get()), 0);
		allocator_ = std::make_unique<FrameBufferAllocator>(camera_);
		requests_ = makeRequests(config_.get(), allocator_.get());
		ASSERT_EQ(requests_.size(), n);
	}

	void watchAll(Recorder *recorder)
	{
		/* The whole 64x48 RGB888 frame (rows of 192 bytes need no padding). */
		for (const auto &buffer : allocator_->buffers(config_->at(0).stream()))
			recorder->watch(buffer.get(), 64 * 48 * 3);
	}

	/* Starts unpaced, queues every request, waits for n completions, then stops. */
	void captureUnpaced(Recorder *recorder, unsigned int n)
	{
		ControlList fast(controls::controls);
		fast.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
		ASSERT_EQ(camera_->start(&fast), 0);
		for (auto &request : requests_)
			ASSERT_EQ(camera_->queueRequest(request.get()), 0);
		ASSERT_TRUE(recorder->waitFor(n));
		ASSERT_EQ(camera_->stop(), 0);
	}

	/* Lets the camera and its manager go, so that the next case starts another. */
	void closeCamera()
	{
		requests_.clear();
		allocator_.reset();
		config_.reset();
		camera_->release();
		camera_.reset();
		manager_.reset();
	}

	/* Frames of a capture whose frame 7 asks for new ISP and sensor controls. */
	void checkControlFrames(unsigned int delay);

	void TearDown() override
	{
		if (camera_)
			camera_->stop();
		requests_.clear();
		allocator_.reset();
		config_.reset();
		SimTest::TearDown();
	}

	std::unique_ptr<CameraConfiguration> config_;
	std::unique_ptr<FrameBufferAllocator> allocator_;
	std::vector<std::unique_ptr<Request>> requests_;
};

TEST_F(CaptureTest, CompletesInOrderWithSequenceFromZeroAtEachStart)
{
	start();
	prepare();
	/*
	 * Paced, so that the four requests are all queued before the first one completes and the
	 * recorder queues it again behind them.
	 */
	ControlList fast(controls::controls);
	fast.set(controls::FrameDurationLimits, { INT64_C(5000), INT64_C(5000) });
	for (int run = 0; run < 2; run++) {
		SCOPED_TRACE(run);
		Recorder recorder(camera_.get(), 12);
		ASSERT_EQ(camera_->start(&fast), 0);
		for (auto &request : requests_) {
			request->reuse(Request::ReuseBuffers);
			ASSERT_EQ(camera_->queueRequest(request.get()), 0);
		}
		ASSERT_TRUE(recorder.waitFor(12));
		ASSERT_EQ(camera_->stop(), 0);
		auto done = recorder.completions();
		for (size_t i = 0; i < 12; i++) {
			EXPECT_EQ(done[i].sequence, i);
			EXPECT_EQ(done[i].status, Request::RequestComplete);
			EXPECT_EQ(done[i].request, requests_[i % 4].get());
		}
	}
}

TEST_F(CaptureTest, StopCancelsEveryPendingRequestBeforeItReturns)
{
	start();
	prepare(6);
	Recorder recorder(camera_.get());
	/* Ten seconds per frame: nothing completes before stop. */
	ControlList slow(controls::controls);
	slow.set(controls::FrameDurationLimits, { INT64_C(10000000), INT64_C(10000000) });
	ASSERT_EQ(camera_->start(&slow), 0);
	for (auto &request : requests_)
		ASSERT_EQ(camera_->queueRequest(request.get()), 0);
	ASSERT_EQ(camera_->stop(), 0);

	auto done = recorder.completions();
	ASSERT_EQ(done.size(), 6u);
	for (size_t i = 0; i < done.size(); i++) {
		EXPECT_EQ(done[i].status, Request::RequestCancelled);
		EXPECT_EQ(done[i].request, requests_[i].get());
		for (const auto &[stream, buffer] : done[i].request->buffers())
			EXPECT_EQ(buffer->metadata().status, FrameMetadata::FrameCancelled);
	}
	auto lines = trace("complete");
	ASSERT_EQ(lines.size(), 6u);
	EXPECT_NE(lines[0].find(R"("request":0,"sequence":0,"status":"cancelled")"),
		  std::string::npos)
		<< lines[0];
	EXPECT_EQ(trace().back().find(R"({"event":"stop")"), 0u);
	/* Queueing after stop is refused. */
	requests_[0]->reuse(Request::ReuseBuffers);
	EXPECT_EQ(camera_->queueRequest(requests_[0].get()), -EACCES);
}

TEST_F(CaptureTest, FramesArePacedByTheFrameDurationInForce)
{
	start();
	prepare();
	Recorder recorder(camera_.get(), 8);
	/* Frames 0-3 at 20 ms; the request of frame 4 asks for 50 ms from its own frame on. */
	recorder.beforeRequeue = [](Request *request, unsigned int count) {
		if (count == 1)
			request->controls().set(controls::FrameDurationLimits,
						{ INT64_C(50000), INT64_C(50000) });
	};
	ControlList start(controls::controls);
	start.set(controls::FrameDurationLimits, { INT64_C(20000), INT64_C(20000) });
	int64_t before = monotonicNow();
	ASSERT_EQ(camera_->start(&start), 0);
	for (auto &request : requests_)
		ASSERT_EQ(camera_->queueRequest(request.get()), 0);
	ASSERT_TRUE(recorder.waitFor(8));
	auto done = recorder.completions();
	ASSERT_TRUE(done[0].hasTimestamp);
	EXPECT_GE(done[0].timestamp, before + 20000000);
	for (size_t i = 1; i < 8; i++) {
		int64_t gap = done[i].timestamp - done[i - 1].timestamp;
		int64_t expected = i < 4 ? 20000000 : 50000000;
		EXPECT_GE(gap, expected) << "frame " << i;
	}
	EXPECT_LE(done[7].timestamp, monotonicNow());
	ASSERT_EQ(camera_->stop(), 0);
}

/*
 * ISP controls (brightness, colour gains) change the image from their own frame; exposure and
 * gain reach the sensor exposureDelay frames later (two by default, as on a Raspberry Pi), and
 * AeLocked is false while they are on their way. Metadata reports what the frame had.
 */
TEST_F(CaptureTest, ControlsChangeTheImageFromTheirOwnFrameExposureFromLater)
{
	for (unsigned int delay : { 2u, 0u, 3u }) {
		SCOPED_TRACE(delay);
		start(delay == 2 ? kFastModes
				 : R"({"modeLimits":false,"cameras":[{"exposureDelay":)" +
					   std::to_string(delay) + "}]}");
		prepare();
		checkControlFrames(delay);
		TearDown();
		SetUp();
	}
}

void CaptureTest::checkControlFrames(unsigned int delay)
{
	Recorder recorder(camera_.get(), 12);
	watchAll(&recorder);
	/* The request that goes back after the fourth completion becomes frame 7. */
	recorder.beforeRequeue = [](Request *request, unsigned int count) {
		if (count == 4) {
			request->controls().set(controls::Brightness, 0.25f);
			request->controls().set(controls::ExposureTime, 20000);
			request->controls().set(controls::AnalogueGain, 1.5f);
			request->controls().set(controls::ColourGains, { 0.5f, 2.0f });
		}
	};
	ControlList fast(controls::controls);
	fast.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
	ASSERT_EQ(camera_->start(&fast), 0);
	for (auto &request : requests_)
		ASSERT_EQ(camera_->queueRequest(request.get()), 0);
	ASSERT_TRUE(recorder.waitFor(12));
	ASSERT_EQ(camera_->stop(), 0);
	auto done = recorder.completions();
	for (size_t i = 0; i < 12; i++) {
		SCOPED_TRACE(i);
		const bool isp = i >= 7;
		const bool sensor = i >= 7 + delay;
		EXPECT_EQ(done[i].firstBytes, !isp     ? picture(i, 1.0, 0.0)
					      : sensor ? picture(i, 3.0, 0.25 * 255, 0.5, 2.0)
						       : picture(i, 1.0, 0.25 * 255, 0.5, 2.0));
		EXPECT_EQ(done[i].exposureTime, sensor ? 20000 : 10000);
		EXPECT_EQ(done[i].analogueGain, sensor ? 1.5f : 1.0f);
		/* Not locked before the first exposure has gone through the delay either. */
		EXPECT_EQ(done[i].metadata.get(controls::AeLocked), i >= delay && (!isp || sensor));
	}
	auto queued = trace("queue");
	ASSERT_EQ(queued.size(), 15u);
	EXPECT_NE(queued[7].find(
			  R"("sequence":7,"controls":{"ExposureTime":20000,"AnalogueGain":1.5,)"
			  R"("Brightness":0.25,"ColourGains":[0.5,2]})"),
		  std::string::npos)
		<< queued[7];
}

/*
 * ExposureTime and AnalogueGain under the rules of the camera's libcamera version: 0.3 (no mode
 * controls: a value fixes it, 0 gives it back to AE) and 0.5 (ExposureTimeMode and
 * AnalogueGainMode: values act only in Manual and are dropped, not kept, in Auto). AE settles
 * on the neutral 10000 us and gain 1. Step i goes into the request that becomes frame i + 3.
 */
TEST_F(CaptureTest, ExposureAndGainFollowTheRulesOfTheCamerasVersion)
{
	struct Step {
		std::optional<int32_t> exposureMode;
		std::optional<int32_t> exposure;
		std::optional<int32_t> gainMode;
		std::optional<float> gain;
		int32_t exposureInForce;
		float gainInForce;
	};
	constexpr int32_t kAuto = 0;
	constexpr int32_t kManual = 1;
	const struct {
		const char *name;
		const char *scenario;
		std::vector<Step> steps;
	} cases[] = {
		{ "0.3",
		  R"({"modeLimits":false,"cameras":[{"exposureDelay":0}]})",
		  {
			  { {}, 20000, {}, 2.0f, 20000, 2.0f },
			  { {}, {}, {}, {}, 20000, 2.0f },
			  { {}, 0, {}, 0.0f, 10000, 1.0f },
			  { {}, 30000, {}, {}, 30000, 1.0f },
		  } },
		{ "0.5",
		  R"({"modeLimits":false,"cameras":[{"controlVersion":"0.5","exposureDelay":0}]})",
		  {
			  /* In Auto the values are ignored... */
			  { {}, 20000, {}, 2.0f, 10000, 1.0f },
			  /* ...and not retained: Manual alone keeps what AE computed. */
			  { kManual, {}, kManual, {}, 10000, 1.0f },
			  { kManual, 30000, kManual, 3.0f, 30000, 3.0f },
			  { {}, 40000, {}, 4.0f, 40000, 4.0f },
			  { kAuto, {}, kAuto, {}, 10000, 1.0f },
			  { {}, 50000, {}, 5.0f, 10000, 1.0f },
		  } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		start(c.scenario);
		prepare();
		const std::vector<Step> &steps = c.steps;
		const unsigned int frames = steps.size() + 4;
		{
			Recorder recorder(camera_.get(), frames);
			watchAll(&recorder);
			const ControlIdMap &ids = camera_->controls().idmap();
			auto idOf = [&ids](const char *name) {
				for (const auto &[number, id] : ids)
					if (id->name() == name)
						return number;
				return 0u;
			};
			const unsigned int exposureMode = idOf("ExposureTimeMode");
			const unsigned int gainMode = idOf("AnalogueGainMode");
			recorder.beforeRequeue = [&](Request *request, unsigned int count) {
				if (count > steps.size())
					return;
				const Step &step = steps[count - 1];
				ControlList &list = request->controls();
				if (step.exposureMode)
					list.set(exposureMode, ControlValue(*step.exposureMode));
				if (step.exposure)
					list.set(controls::ExposureTime, *step.exposure);
				if (step.gainMode)
					list.set(gainMode, ControlValue(*step.gainMode));
				if (step.gain)
					list.set(controls::AnalogueGain, *step.gain);
			};
			ControlList fast(controls::controls);
			fast.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
			ASSERT_EQ(camera_->start(&fast), 0);
			for (auto &request : requests_)
				ASSERT_EQ(camera_->queueRequest(request.get()), 0);
			ASSERT_TRUE(recorder.waitFor(frames));
			ASSERT_EQ(camera_->stop(), 0);
			auto done = recorder.completions();
			for (unsigned int i = 0; i < frames; i++) {
				SCOPED_TRACE(i);
				int32_t exposure = 10000;
				float gain = 1.0f;
				if (i >= 4) {
					exposure = steps[std::min<size_t>(i - 4, steps.size() - 1)]
							   .exposureInForce;
					gain = steps[std::min<size_t>(i - 4, steps.size() - 1)]
						       .gainInForce;
				}
				EXPECT_EQ(done[i].exposureTime, exposure);
				EXPECT_EQ(done[i].analogueGain, gain);
				EXPECT_EQ(done[i].firstBytes,
					  picture(i, exposure / 10000.0 * gain, 0.0));
			}
		}
		/* The trace shows what the camera did with them, beside what the requests asked. */
		auto completed = trace("complete");
		ASSERT_GE(completed.size(), 5u);
		EXPECT_NE(completed[4].find(c.name == std::string("0.3")
						    ? R"("ExposureTime":20000,"AnalogueGain":2)"
						    : R"("ExposureTime":10000,"AnalogueGain":1)"),
			  std::string::npos)
			<< completed[4];
		closeCamera();
		traceFile_.remove();
		ASSERT_TRUE(traceFile_.create("/tmp/lentora-sim-trace-XXXXXX"));
	}
}

TEST_F(CaptureTest, ControlsTheCameraDoesNotListLeaveTheImageAlone)
{
	/* A start list has no validator, so the unlisted control reaches the camera. */
	start(R"({"cameras":[{"controls":{"Brightness":null}}]})");
	prepare();
	Recorder recorder(camera_.get());
	watchAll(&recorder);
	ControlList startControls(controls::controls);
	startControls.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
	startControls.set(controls::Brightness, 0.5f);
	ASSERT_EQ(camera_->start(&startControls), 0);
	ASSERT_EQ(camera_->queueRequest(requests_[0].get()), 0);
	ASSERT_TRUE(recorder.waitFor(1));
	ASSERT_EQ(camera_->stop(), 0);
	EXPECT_EQ(recorder.completions()[0].firstBytes, picture(0, 1.0, 0.0));
	EXPECT_NE(trace("start")[0].find(R"("Brightness":0.5)"), std::string::npos);
}

TEST_F(CaptureTest, StaticModeDrawsOnceAndIgnoresSequenceAndControls)
{
	start(R"({"static":true})");
	prepare();
	Recorder recorder(camera_.get(), 8);
	watchAll(&recorder);
	recorder.beforeRequeue = [](Request *request, unsigned int count) {
		request->controls().set(controls::Brightness, 1.0f);
	};
	captureUnpaced(&recorder, 8);
	for (const auto &c : recorder.completions())
		EXPECT_EQ(c.firstBytes, picture(0, 1.0, 0.0));
}

TEST_F(CaptureTest, MetadataCarriesTheTimestampAndFrameDuration)
{
	start(kFastModes);
	prepare();
	Recorder recorder(camera_.get(), 3);
	ControlList fast(controls::controls);
	fast.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
	ASSERT_EQ(camera_->start(&fast), 0);
	ASSERT_EQ(camera_->queueRequest(requests_[0].get()), 0);
	ASSERT_TRUE(recorder.waitFor(3));
	ASSERT_EQ(camera_->stop(), 0);
	auto done = recorder.completions();
	EXPECT_LT(done[0].timestamp, done[1].timestamp);
	EXPECT_EQ(requests_[0]->metadata().get(controls::FrameDuration), 0);
	const FrameBuffer *buffer = requests_[0]->buffers().begin()->second;
	EXPECT_EQ(buffer->metadata().status, FrameMetadata::FrameSuccess);
	EXPECT_EQ(buffer->metadata().timestamp, static_cast<uint64_t>(done[2].timestamp));
	EXPECT_EQ(buffer->metadata().planes()[0].bytesused, config_->at(0).frameSize);
}

} /* namespace */
} /* namespace simtest */

namespace simtest {
namespace {

/* One frame captured with the given start controls; its completion, metadata included. */
class FrameTest : public CaptureTest
{
protected:
	Recorder::Completion oneFrame(const ControlList &startControls)
	{
		Recorder recorder(camera_.get());
		watchAll(&recorder);
		EXPECT_EQ(camera_->start(&startControls), 0);
		EXPECT_EQ(camera_->queueRequest(requests_[0].get()), 0);
		EXPECT_TRUE(recorder.waitFor(1));
		EXPECT_EQ(camera_->stop(), 0);
		auto done = recorder.completions();
		return done.empty() ? Recorder::Completion{} : done[0];
	}
};

TEST_F(FrameTest, ValuesAreClampedToTheirRangesAndTheFrameDuration)
{
	struct Case {
		const char *name;
		std::function<void(ControlList &)> set;
		int32_t exposure; /* in force, as metadata reports it */
		int64_t frameDuration;
		float gain;
		std::vector<uint8_t> firstPixel;
	} cases[] = {
		{ "exposure above its range",
		  [](ControlList &l) {
			  l.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
			  l.set(controls::ExposureTime, 5000000);
		  },
		  1000000, 0, 1.0f, picture(0, 100.0, 0.0) },
		{ "exposure cut to a fixed frame duration",
		  [](ControlList &l) {
			  l.set(controls::FrameDurationLimits, { INT64_C(20000), INT64_C(20000) });
			  l.set(controls::ExposureTime, 50000);
		  },
		  20000, 20000, 1.0f, picture(0, 2.0, 0.0) },
		{ "automatic exposure cut by a short frame gains what it lost",
		  [](ControlList &l) {
			  l.set(controls::FrameDurationLimits, { INT64_C(5000), INT64_C(5000) });
		  },
		  5000, 5000, 2.0f, picture(0, 1.0, 0.0) },
		{ "exposure lengthens the frame within the limits",
		  [](ControlList &l) {
			  l.set(controls::FrameDurationLimits, { INT64_C(20000), INT64_C(60000) });
			  l.set(controls::ExposureTime, 50000);
		  },
		  50000, 50000, 1.0f, picture(0, 5.0, 0.0) },
		{ "gains and brightness bounded",
		  [](ControlList &l) {
			  l.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
			  l.set(controls::AnalogueGain, 100.0f);
			  l.set(controls::Brightness, -5.0f);
			  l.set(controls::ColourGains, { 40.0f, -1.0f });
		  },
		  10000, 0, 16.0f, picture(0, 16.0, -255.0, 32.0, 0.0) },
	};
	start(kFastModes);
	prepare();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ControlList list(controls::controls);
		c.set(list);
		Recorder::Completion done = oneFrame(list);
		const ControlList &metadata = done.metadata;
		EXPECT_EQ(metadata.get(controls::ExposureTime), c.exposure);
		EXPECT_EQ(metadata.get(controls::FrameDuration), c.frameDuration);
		EXPECT_EQ(metadata.get(controls::AnalogueGain), c.gain);
		EXPECT_EQ(done.firstBytes, c.firstPixel);
		for (auto &request : requests_)
			request->reuse(Request::ReuseBuffers);
	}
}

TEST_F(FrameTest, MetadataHoldsWhatBoardsReport)
{
	start();
	prepare();
	ControlList list(controls::controls);
	list.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
	list.set(controls::ColourGains, { 1.5f, 2.0f });
	list.set(controls::AwbMode, controls::AwbDaylight);
	list.set(controls::AfMode, controls::AfModeManual);
	list.set(controls::LensPosition, 3.5f);
	const ControlList metadata = oneFrame(list).metadata;
	EXPECT_TRUE(metadata.get(controls::SensorTimestamp));
	EXPECT_EQ(metadata.get(controls::DigitalGain), 1.0f);
	EXPECT_TRUE(metadata.get(controls::Lux));
	EXPECT_TRUE(metadata.get(controls::AeLocked));
	EXPECT_TRUE(metadata.get(controls::SensorBlackLevels));
	EXPECT_EQ(metadata.get(controls::ColourTemperature), 5500);
	auto gains = metadata.get(controls::ColourGains);
	ASSERT_TRUE(gains);
	EXPECT_EQ((*gains)[0], 1.5f);
	EXPECT_EQ((*gains)[1], 2.0f);
	EXPECT_EQ(metadata.get(controls::AfState), controls::AfStateIdle);
	EXPECT_EQ(metadata.get(controls::LensPosition), 3.5f);
}

TEST_F(FrameTest, AwbEnableHandsGainsBackUnlessGainsComeWithIt)
{
	start();
	prepare();
	const struct {
		const char *name;
		bool gains;
		bool awbEnable;
		float red;
	} cases[] = {
		{ "gains fix white balance", true, false, 1.5f },
		{ "gains beside AwbEnable count", true, true, 1.5f },
		{ "AwbEnable alone returns to neutral gains", false, true, 1.0f },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ControlList list(controls::controls);
		list.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
		if (c.gains)
			list.set(controls::ColourGains, { 1.5f, 2.0f });
		if (c.awbEnable)
			list.set(controls::AwbEnable, true);
		/* The gains are a view into the completion's metadata: it must outlive them. */
		const Recorder::Completion done = oneFrame(list);
		auto gains = done.metadata.get(controls::ColourGains);
		ASSERT_TRUE(gains);
		EXPECT_EQ((*gains)[0], c.red);
		for (auto &request : requests_)
			request->reuse(Request::ReuseBuffers);
	}
}

TEST_F(FrameTest, AutofocusScansWhenTriggeredThenReportsFocused)
{
	/* The card stands 0.4 m away: in focus at 2.5 dioptres. */
	start(R"({"cameras":[{"sceneDistance":0.4}]})");
	prepare();
	constexpr unsigned int kFrames = 48;
	Recorder recorder(camera_.get(), kFrames);
	/*
	 * The request that goes back after the second completion carries the trigger. Which frame
	 * it becomes depends on how many requests the sensor already holds then, so the states are
	 * checked from its own completion on.
	 */
	Request *triggered = nullptr;
	recorder.beforeRequeue = [&triggered](Request *request, unsigned int count) {
		if (count == 2) {
			request->controls().set(controls::AfTrigger, controls::AfTriggerStart);
			triggered = request;
		}
	};
	ControlList list(controls::controls);
	list.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
	list.set(controls::AfMode, controls::AfModeAuto);
	/* Not in manual focus: the lens stays at its default until the scan moves it. */
	list.set(controls::LensPosition, 7.0f);
	ASSERT_EQ(camera_->start(&list), 0);
	for (auto &request : requests_)
		ASSERT_EQ(camera_->queueRequest(request.get()), 0);
	ASSERT_TRUE(recorder.waitFor(kFrames));
	ASSERT_EQ(camera_->stop(), 0);
	/* The frames captured; those the stop cancelled have no metadata. */
	auto done = recorder.completions();
	done.resize(kFrames);
	size_t first = 2;
	while (first < done.size() && done[first].request != triggered)
		first++;
	ASSERT_LT(first, done.size());
	/* Idle with the lens at its default, then scanning, then focused for good. */
	size_t focused = first;
	while (focused < done.size() &&
	       done[focused].metadata.get(controls::AfState) == controls::AfStateScanning)
		focused++;
	ASSERT_LT(focused, done.size()) << "the scan did not end within " << kFrames << " frames";
	EXPECT_GT(focused, first + 4) << "a scan takes a frame per lens position it tries";
	std::set<float> tried;
	int32_t bestFom = 0;
	for (size_t i = 0; i < done.size(); i++) {
		SCOPED_TRACE(i);
		const ControlList &m = done[i].metadata;
		const int32_t expected = i < first     ? controls::AfStateIdle
					 : i < focused ? controls::AfStateScanning
						       : controls::AfStateFocused;
		EXPECT_EQ(m.get(controls::AfState), expected);
		if (i < first)
			EXPECT_EQ(m.get(controls::LensPosition), 1.0f);
		else if (i < focused)
			tried.insert(*m.get(controls::LensPosition));
		ASSERT_TRUE(m.get(controls::FocusFoM));
		bestFom = std::max(bestFom, *m.get(controls::FocusFoM));
	}
	EXPECT_GT(tried.size(), 4u);
	/* It rests where the figure of merit peaked: the scene's focus, the sharpest frame. */
	const ControlList &last = done.back().metadata;
	EXPECT_NEAR(*last.get(controls::LensPosition), 2.5f, 1.0f / 64);
	EXPECT_EQ(last.get(controls::FocusFoM), bestFom);
	EXPECT_GT(bestFom, 10 * *done[0].metadata.get(controls::FocusFoM));
}

} /* namespace */
} /* namespace simtest */

namespace simtest {
namespace {

TEST_F(CaptureTest, FlippedConfigurationsMirrorThePicture)
{
	/* A 64x48 frame shows the picture mirrored as the orientation says. */
	const struct {
		Orientation orientation;
		sim::Flips flips;
	} cases[] = {
		{ Orientation::Rotate0, { false, false } },
		{ Orientation::Rotate0Mirror, { true, false } },
		{ Orientation::Rotate180Mirror, { false, true } },
		{ Orientation::Rotate180, { true, true } },
	};
	start();
	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.orientation));
		ASSERT_EQ(camera_->acquire(), 0);
		config_ = camera_->generateConfiguration({ StreamRole::Viewfinder });
		ASSERT_TRUE(config_);
		config_->at(0).size = Size(64, 48);
		config_->orientation = c.orientation;
		ASSERT_EQ(config_->validate(), CameraConfiguration::Valid);
		ASSERT_EQ(camera_->configure(config_.get()), 0);
		allocator_ = std::make_unique<FrameBufferAllocator>(camera_);
		requests_ = makeRequests(config_.get(), allocator_.get());
		Recorder recorder(camera_.get(), 2);
		watchAll(&recorder);
		ControlList fast(controls::controls);
		fast.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
		ASSERT_EQ(camera_->start(&fast), 0);
		ASSERT_EQ(camera_->queueRequest(requests_[0].get()), 0);
		ASSERT_TRUE(recorder.waitFor(2));
		ASSERT_EQ(camera_->stop(), 0);
		for (const auto &done : recorder.completions()) {
			uint32_t s = done.sequence;
			EXPECT_EQ(done.firstBytes, rgb888Picture(64, 48, s, defaultLook(), c.flips))
				<< "frame " << s;
		}
		requests_.clear();
		allocator_.reset();
		ASSERT_EQ(camera_->release(), 0);
	}
}

} /* namespace */
} /* namespace simtest */

namespace simtest {
namespace {

TEST_F(CaptureTest, RawFramesShowTheCardAsAFreshDrawingDoes)
{
	/*
	 * Each frame only redraws what changed since its buffer's last frame: every one must
	 * still be the whole picture, through exposure and lens changes, mirrored, packed with
	 * a last group of two samples (a 322-pixel mode).
	 */
	const struct {
		const char *pipeline;
		Size size;
		Orientation orientation;
		sim::Flips flips;
	} cases[] = {
		{ "generic", Size(644, 484), Orientation::Rotate0, { false, false } },
		{ "raw16", Size(322, 242), Orientation::Rotate180, { true, true } },
		{ "packedRaw", Size(322, 242), Orientation::Rotate0Mirror, { true, false } },
		{ "packedRaw", Size(644, 484), Orientation::Rotate180Mirror, { false, true } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.pipeline) + " " + c.size.toString());
		start(std::string(R"({"modeLimits":false,"cameras":[{"pipeline":")") + c.pipeline +
		      R"(","exposureDelay":0,"sensor":{"width":644,"height":484}}]})");
		ASSERT_EQ(camera_->acquire(), 0);
		config_ = camera_->generateConfiguration({ StreamRole::Raw });
		ASSERT_TRUE(config_);
		config_->at(0).size = c.size;
		config_->orientation = c.orientation;
		ASSERT_EQ(config_->validate(), CameraConfiguration::Valid);
		ASSERT_EQ(camera_->configure(config_.get()), 0);
		const StreamConfiguration &cfg = config_->at(0);
		const sim::RawFormat format{ cfg.size.width, cfg.size.height, cfg.stride,
					     cfg.pixelFormat == formats::SBGGR16 ? 16u : 10u,
					     cfg.pixelFormat == formats::SBGGR10_CSI2P };
		allocator_ = std::make_unique<FrameBufferAllocator>(camera_);
		requests_ = makeRequests(config_.get(), allocator_.get());
		ASSERT_EQ(requests_.size(), 2u);
		Recorder recorder(camera_.get(), 12);
		for (const auto &buffer : allocator_->buffers(cfg.stream()))
			recorder.watch(buffer.get(), cfg.frameSize);
		recorder.beforeRequeue = [](Request *request, unsigned int count) {
			if (count == 4) {
				request->controls().set(controls::ExposureTime, 15000);
				request->controls().set(controls::AnalogueGain, 1.5f);
			}
			if (count == 8)
				request->controls().set(controls::LensPosition, 2.0f);
		};
		captureUnpaced(&recorder, 12);
		bool exposed = false, refocused = false;
		for (const auto &done : recorder.completions()) {
			if (done.status != Request::RequestComplete)
				continue;
			sim::ContentControls look;
			look.exposureTime = done.exposureTime;
			look.analogueGain = done.analogueGain;
			const float lens = *done.metadata.get(controls::LensPosition);
			exposed |= done.exposureTime == 15000;
			refocused |= lens == 2.0f;
			EXPECT_EQ(done.firstBytes,
				  rawPicture(format, Size(644, 484), done.sequence, look, c.flips,
					     sim::TestCard::blurRadius(lens, 1.0, 644)))
				<< "frame " << done.sequence;
		}
		EXPECT_TRUE(exposed && refocused);
		closeCamera();
	}
}

} /* namespace */
} /* namespace simtest */
