// Camera setup through the simulated camera: stream plan, failures of initialize and start.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <libcamera/camera.h>
#include <libcamera/stream.h>

#include "lcam/camera_manager.h"
#include "lcam/shared_camera_manager.h"

#include "engine_fixture.h"

namespace {

using enginetest::Json;
using lcam::StreamType;

// Drives the engine's initialize, start and stop against the simulated camera and checks each
// outcome from two sides: what the engine answers (return value, lastError, lastFailure,
// callbacks) and what the camera saw, read back from the trace file. Tests that change the
// scenario do so before they build an engine. Where the trace must show the camera given back by
// destruction, the engine lives in an inner block that ends before the events are counted. Two
// parameterised suites walk through the failing steps of initialize and of start, and the
// remaining tests cover the stream plan and the interplay of several engines or repeated calls.
constexpr const char *kAllocateFailed =
	"Failed to allocate buffers. Insufficient memory or invalid configuration.";

class EngineSetup : public enginetest::SimTest
{
protected:
	// Reads the trace and returns the stream list of its configure event. The count is checked
	// with EXPECT because ASSERT cannot be used in a function that returns a value, so an empty
	// trace must yield an empty list here instead of reaching back(). Callers assert the size
	// before they index.
	std::vector<Json> configuredStreams()
	{
		std::vector<Json> configures = events("configure");
		EXPECT_EQ(configures.size(), 1u);
		return configures.empty() ? std::vector<Json>{}
					  : configures.back()["streams"].array;
	}
};

// The raw stream is not among the requests, yet it takes index 0 and pushes the requested streams
// to 1 and 2, in the order they were given.
TEST_F(EngineSetup, RawStreamComesFirstAtItsDefaultSize)
{
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(enginetest::streamsConfig(
		{ { StreamType::Jpeg, 640, 480 }, { StreamType::Rgb, 320, 240 } })));
	EXPECT_EQ(engine.lastError(), "");
	EXPECT_EQ(engine.lastFailure(), lcam::SetupFailure::None);

	std::vector<Json> streams = configuredStreams();
	ASSERT_EQ(streams.size(), 3u);
	struct Expected {
		const char *role;
		const char *format;
		double width, height;
	} expected[] = {
		{ "Raw", "BG10", 2304, 1296 },
		{ "StillCapture", "YU12", 640, 480 },
		{ "StillCapture", "RG24", 320, 240 },
	};
	for (size_t i = 0; i < streams.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(streams[i]["role"].string, expected[i].role);
		EXPECT_EQ(streams[i]["pixelFormat"].string, expected[i].format);
		EXPECT_EQ(streams[i]["width"].number, expected[i].width);
		EXPECT_EQ(streams[i]["height"].number, expected[i].height);
		// Holds for the raw stream as well as for the two requested ones.
		EXPECT_EQ(streams[i]["bufferCount"].number, 6);
	}
}

TEST_F(EngineSetup, GivenRawSizeAndRawEntriesInStreams)
{
	lcam::CameraConfig config = enginetest::streamsConfig(
		{ { StreamType::Raw, 64, 64 }, { StreamType::Rgb, 320, 240 } });
	// This size must win over the 64x64 Raw entry in the list above: stream 0 is expected at
	// 1152x648, and the Rgb request moves up to index 1.
	config.rawStream = lcam::StreamConfig{ StreamType::Raw, 1152, 648 };

	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(config));

	// A Raw entry among the output streams is skipped: the raw stream comes only first.
	std::vector<Json> streams = configuredStreams();
	ASSERT_EQ(streams.size(), 2u);
	EXPECT_EQ(streams[0]["width"].number, 1152);
	EXPECT_EQ(streams[0]["height"].number, 648);
	EXPECT_EQ(streams[1]["pixelFormat"].string, "RG24");
}

TEST_F(EngineSetup, SizesOfZeroKeepTheCameraProposal)
{
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(enginetest::streamsConfig({ { StreamType::Jpeg, 0, 0 } })));

	// Ask the same camera what it proposes for a still-capture stream.
	lcam::SetupFailure failure;
	// A process may hold only one libcamera manager, so the test asks for the shared one while the
	// engine is alive instead of constructing its own.
	std::shared_ptr<libcamera::CameraManager> manager = lcam::sharedCameraManager(failure);
	ASSERT_TRUE(manager);
	std::unique_ptr<libcamera::CameraConfiguration> proposal =
		manager->cameras().front()->generateConfiguration(
			{ libcamera::StreamRole::StillCapture });
	ASSERT_TRUE(proposal);

	std::vector<Json> streams = configuredStreams();
	ASSERT_EQ(streams.size(), 2u);
	// The proposal was generated for one role, so its entry 0 corresponds to configured stream 1,
	// after the raw stream.
	EXPECT_EQ(streams[1]["width"].number, proposal->at(0).size.width);
	EXPECT_EQ(streams[1]["height"].number, proposal->at(0).size.height);
}

TEST_F(EngineSetup, EmptyStreamListConfiguresTheRawStreamAlone)
{
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(lcam::CameraConfig{}));
	EXPECT_EQ(configuredStreams().size(), 1u);
}

TEST_F(EngineSetup, AdjustedValidationIsAcceptedSilently)
{
	// The simulation's forced adjustment halves every size.
	scenario(R"({"faults":{"validate":"adjusted"}})");
	// Capturing begins before the engine exists, so the check below covers everything written
	// during its construction and initialize.
	testing::internal::CaptureStderr();
	lcam::CameraManager engine;
	bool ok = engine.initialize(enginetest::streamsConfig({ { StreamType::Jpeg, 640, 480 } }));
	std::string err = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(ok);
	EXPECT_EQ(err.find("Invalid camera configuration"), std::string::npos) << err;

	std::vector<Json> streams = configuredStreams();
	ASSERT_EQ(streams.size(), 2u);
	// Half of the request: 640x480 becomes 320x240.
	EXPECT_EQ(streams[1]["width"].number, 320);
	EXPECT_EQ(streams[1]["height"].number, 240);

	// Frames are encoded at the adjusted size.
	std::mutex mutex;
	std::condition_variable cv;
	std::shared_ptr<std::vector<uint8_t>> jpeg;
	ASSERT_TRUE(engine.start(
		[&](StreamType, const lcam::Frame &frame) {
			std::lock_guard<std::mutex> lock(mutex);
			// Sharing ownership of the holder keeps the encoded bytes alive after the callback
			// returns. Each new frame replaces the previous one, so the last to arrive is decoded.
			jpeg = frame.holder;
			cv.notify_all();
		},
		{}));
	{
		std::unique_lock<std::mutex> lock(mutex);
		ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
					[&] { return jpeg != nullptr; }));
	}
	// The decoding below reads jpeg without the lock, so it relies on capture having ended here.
	engine.stop();
	tjhandle handle = tjInitDecompress();
	int width = 0, height = 0, subsampling = 0, colourspace = 0;
	// Only the JPEG header is parsed, which is enough to learn the encoded size; 0 means success.
	EXPECT_EQ(tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &width, &height,
				      &subsampling, &colourspace),
		  0);
	tjDestroy(handle);
	EXPECT_EQ(width, 320);
	EXPECT_EQ(height, 240);
}

// Every failing step of initialize: its false result, its cause and its reason, which says
// which step failed and goes to the caller only, never to stderr.
struct InitFailure {
	// Becomes the last part of the test's name, so it must be unique in the suite and made of
	// letters, digits and underscores.
	const char *name;
	const char *scenario;
	const char *reason;
	lcam::SetupFailure cause;
	const char *code;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the struct's
// namespace. Without it a failing case would be printed as raw bytes.
void PrintTo(const InitFailure &failure, std::ostream *os)
{
	*os << failure.name;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EngineInitFailure : public EngineSetup, public testing::WithParamInterface<InitFailure>
{
};

TEST_P(EngineInitFailure, ReturnsFalseWithItsReason)
{
	const InitFailure &failure = GetParam();
	scenario(failure.scenario);

	testing::internal::CaptureStderr();
	bool ok;
	std::string reason;
	lcam::SetupFailure cause;
	{
		lcam::CameraManager engine;
		ok = engine.initialize(
			enginetest::streamsConfig({ { StreamType::Jpeg, 640, 480 } }));
		// The reason and cause are copied out because the engine is destroyed at the end of this
		// block, before the trace is compared. Its destruction also falls within the captured
		// stderr.
		reason = engine.lastError();
		cause = engine.lastFailure();
	}
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_FALSE(ok);
	EXPECT_EQ(reason, failure.reason);
	EXPECT_EQ(cause, failure.cause);
	EXPECT_STREQ(lcam::describe(cause).code, failure.code);
	EXPECT_EQ(err.find(failure.reason), std::string::npos) << err;

	// An acquisition is always given back: as many releases as acquisitions.
	EXPECT_EQ(events("acquire").size(), events("release").size());
}

// The last three cases share one cause and one code, so only the reason text tells which step
// failed.
INSTANTIATE_TEST_SUITE_P(
	Steps, EngineInitFailure,
	testing::Values(
		InitFailure{ "ManagerStart", R"({"faults":{"managerStart":1}})",
			     "Failed to start camera manager. Check if camera service is running.",
			     lcam::SetupFailure::ManagerStart, "LENTORA_CAMERA_MANAGER_FAILED" },
		InitFailure{ "NoCamera", R"({"cameras":[]})",
			     "No cameras found. Verify camera is connected and drivers are loaded.",
			     lcam::SetupFailure::NoCamera, "LENTORA_NO_CAMERA" },
		InitFailure{ "Acquire", R"({"faults":{"acquire":1}})",
			     "Failed to acquire camera. Camera may be in use by another process.",
			     lcam::SetupFailure::CameraBusy, "LENTORA_CAMERA_BUSY" },
		InitFailure{ "Generate", R"({"faults":{"generateConfiguration":1}})",
			     "Failed to generate camera configuration",
			     lcam::SetupFailure::Configuration, "LENTORA_CONFIGURATION_REFUSED" },
		InitFailure{ "Invalid", R"({"faults":{"validate":"invalid"}})",
			     "Invalid camera configuration after validation",
			     lcam::SetupFailure::Configuration, "LENTORA_CONFIGURATION_REFUSED" },
		InitFailure{ "Configure", R"({"faults":{"configure":1}})",
			     "Failed to apply camera configuration: Input/output error",
			     lcam::SetupFailure::Configuration, "LENTORA_CONFIGURATION_REFUSED" }),
	[](const testing::TestParamInfo<InitFailure> &info) { return info.param.name; });

// A camera manager that something else in the process made (another library, a copy of the
// addon from before managers were shared): libcamera would abort at a second one, so the engine
// refuses with its own cause, and takes the manager up once the other one is gone.
TEST_F(EngineSetup, AManagerMadeElsewhereIsRefusedNotDoubled)
{
	// Made directly, not through sharedCameraManager, which is what makes it foreign to the
	// engine.
	auto foreign = std::make_unique<libcamera::CameraManager>();
	ASSERT_EQ(foreign->start(), 0);
	{
		lcam::CameraManager engine;
		EXPECT_FALSE(engine.initialize(
			enginetest::streamsConfig({ { StreamType::Rgb, 64, 48 } })));
		EXPECT_EQ(engine.lastFailure(), lcam::SetupFailure::ManagerInUse);
		EXPECT_STREQ(lcam::describe(engine.lastFailure()).code,
			     "LENTORA_CAMERA_MANAGER_IN_USE");
	}
	// Must come before the next engine is initialized, since the refusal lasts as long as this
	// manager exists.
	foreign.reset();
	lcam::CameraManager engine;
	EXPECT_TRUE(engine.initialize(enginetest::streamsConfig({ { StreamType::Rgb, 64, 48 } })))
		<< engine.lastError();
}

TEST_F(EngineSetup, TooManyStreamsAreRefusedNotMisread)
{
	// The simulated camera offers two processed streams and drops a third in validation;
	// the engine must not then match the remaining entries to the wrong requests.
	testing::internal::CaptureStderr();
	lcam::CameraManager engine;
	bool ok = engine.initialize(enginetest::streamsConfig({ { StreamType::Jpeg, 64, 64 },
								{ StreamType::Rgb, 64, 64 },
								{ StreamType::Rgb, 32, 32 } }));
	std::string err = testing::internal::GetCapturedStderr();
	// No fault is set in the scenario: the surplus third request alone leads to the same reason as
	// a validation that reports the configuration invalid.
	EXPECT_FALSE(ok);
	EXPECT_EQ(engine.lastError(), "Invalid camera configuration after validation");
	EXPECT_EQ(err.find("Invalid camera configuration"), std::string::npos) << err;
}

TEST_F(EngineSetup, ManagerStartIsRetriedByTheNextEngine)
{
	scenario(R"({"faults":{"managerStart":1}})");
	{
		lcam::CameraManager engine;
		EXPECT_FALSE(engine.initialize(lcam::CameraConfig{}));
	}
	// Removes the fault before the second engine tries, so its success shows that the earlier
	// failed start was not remembered.
	unsetenv("LENTORA_SIM_CONFIG");
	lcam::CameraManager engine;
	EXPECT_TRUE(engine.initialize(lcam::CameraConfig{}));
}

// Failing steps of start: the error callback's message, the pool's line before it.
struct StartFailure {
	const char *name;
	const char *scenario;
	// Null when no stderr line is expected; the test then skips that check.
	const char *poolLine;
	const char *message;
};

void PrintTo(const StartFailure &failure, std::ostream *os)
{
	*os << failure.name;
}

class EngineStartFailure : public EngineSetup, public testing::WithParamInterface<StartFailure>
{
};

TEST_P(EngineStartFailure, ReportsThroughTheErrorCallback)
{
	const StartFailure &failure = GetParam();
	scenario(failure.scenario);

	enginetest::FrameSink sink;
	testing::internal::CaptureStderr();
	bool started;
	{
		lcam::CameraManager engine;
		ASSERT_TRUE(engine.initialize(enginetest::streamsConfig(
			{ { StreamType::Jpeg, 64, 64 }, { StreamType::Rgb, 64, 64 } })));
		started = engine.start(sink.callback(), sink.errorCallback());
		EXPECT_FALSE(started);
		engine.stop(); // does nothing: capture never ran
	}
	std::string err = testing::internal::GetCapturedStderr();

	// Comparing the whole list also proves that the failure was reported exactly once.
	EXPECT_EQ(sink.errors(), std::vector<std::string>{ failure.message });
	if (failure.poolLine) {
		// The appended newline requires the text to end its line: "Failed to map buffer" followed
		// by further detail would not match.
		EXPECT_NE(err.find(std::string(failure.poolLine) + "\n"), std::string::npos) << err;
	}
	EXPECT_TRUE(sink.all().empty());

	// Destroying the engine gives the camera back.
	EXPECT_EQ(events("acquire").size(), 1u);
	// The stop call above had nothing to stop, so this one release comes from the engine's
	// destruction.
	EXPECT_EQ(events("release").size(), 1u);
}

// The first three cases give the caller the same message, and only the line on stderr tells them
// apart.
INSTANTIATE_TEST_SUITE_P(
	Steps, EngineStartFailure,
	testing::Values(StartFailure{ "Allocate", R"({"faults":{"allocate":1}})",
				      "Failed to allocate buffers for stream", kAllocateFailed },
			StartFailure{ "NoPlanes", R"({"faults":{"noPlanes":1}})",
				      "Failed to map buffer", kAllocateFailed },
			StartFailure{ "CreateRequest", R"({"faults":{"createRequest":1}})",
				      "Failed to create capture request", kAllocateFailed },
			StartFailure{
				"CameraStart", R"({"faults":{"start":1}})", nullptr,
				"Failed to start camera capture. Check camera permissions." }),
	[](const testing::TestParamInfo<StartFailure> &info) { return info.param.name; });

TEST_F(EngineSetup, SecondEngineFailsAtAcquisitionWhileTheFirstCaptures)
{
	enginetest::FrameSink sink;
	lcam::CameraManager first;
	ASSERT_TRUE(first.initialize(enginetest::streamsConfig({ { StreamType::Rgb, 64, 64 } })));
	ASSERT_TRUE(first.start(sink.callback(), sink.errorCallback()));

	{
		lcam::CameraManager second;
		EXPECT_FALSE(second.initialize(
			enginetest::streamsConfig({ { StreamType::Rgb, 64, 64 } })));
		// The camera is held by an engine of this process, which the reason says.
		EXPECT_EQ(second.lastFailure(), lcam::SetupFailure::CameraBusy);
		EXPECT_NE(second.lastError().find("is open in another Camera of this program"),
			  std::string::npos)
			<< second.lastError();
	}

	// The failed engine took nothing from the first one.
	size_t before = sink.frames(StreamType::Rgb).size();
	// waitFor counts all frames since the sink was made, so the target is set relative to those
	// already there: with 5 collected it waits for 8. A fixed number could be met by frames from
	// before the second engine failed.
	EXPECT_TRUE(sink.waitFor(StreamType::Rgb, before + 3));
	first.stop();

	// Once the first has stopped, the camera is free for another engine.
	lcam::CameraManager third;
	// The first engine is stopped but still in scope, so it is stop, not destruction, that frees
	// the camera.
	EXPECT_TRUE(third.initialize(enginetest::streamsConfig({ { StreamType::Rgb, 64, 64 } })));
}

TEST_F(EngineSetup, StartAfterStopFailsAtAllocation)
{
	enginetest::FrameSink sink;
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(enginetest::streamsConfig({ { StreamType::Rgb, 64, 64 } })));
	ASSERT_TRUE(engine.start(sink.callback(), sink.errorCallback()));
	ASSERT_TRUE(sink.waitFor(StreamType::Rgb, 2));
	engine.stop();

	// Stop ended what initialize had set up, and a start without a new initialize reports the same
	// message as a failed allocation.
	EXPECT_FALSE(engine.start(sink.callback(), sink.errorCallback()));
	EXPECT_EQ(sink.errors(), std::vector<std::string>{ kAllocateFailed });
	engine.stop();
	// Two stops have run by now, yet the camera was released once: the second stop must not
	// release it again.
	EXPECT_EQ(events("release").size(), 1u);
}

TEST_F(EngineSetup, StartWhileRunningLeavesTheCaptureAlone)
{
	enginetest::FrameSink sink;
	// A separate sink for the refused start, so a frame or error delivered to the wrong callbacks
	// would show up.
	enginetest::FrameSink other;
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(enginetest::streamsConfig({ { StreamType::Rgb, 64, 64 } })));
	ASSERT_TRUE(engine.start(sink.callback(), sink.errorCallback()));
	ASSERT_TRUE(sink.waitFor(StreamType::Rgb, 1));

	EXPECT_FALSE(engine.start(other.callback(), other.errorCallback()));
	EXPECT_EQ(other.errors(), std::vector<std::string>{ "Capture already running" });

	// Frames keep reaching the callbacks given to the first start.
	size_t before = sink.frames(StreamType::Rgb).size();
	// The count was taken after the refused start, so these three frames prove that the capture
	// went on past it.
	EXPECT_TRUE(sink.waitFor(StreamType::Rgb, before + 3));
	engine.stop();
	EXPECT_TRUE(other.all().empty());
	EXPECT_TRUE(sink.errors().empty());
	// The refused start never got as far as starting the camera again.
	EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(EngineSetup, UninitializedAndFailedEnginesAnswerQueriesEmpty)
{
	scenario(R"({"cameras":[]})");
	// Keeps whatever the failing initialize prints out of the test output; the text is dropped
	// unchecked.
	testing::internal::CaptureStderr();
	lcam::CameraManager engine;
	EXPECT_FALSE(engine.initialize(lcam::CameraConfig{}));
	testing::internal::GetCapturedStderr();
	EXPECT_FALSE(engine.getControls().targetFps.has_value());
	EXPECT_TRUE(engine.getCapabilities().afModes.empty());
	// Setting an empty set of controls reports success even though this engine has no camera.
	EXPECT_TRUE(engine.setControls({}));
}

} // namespace
