// The simulated camera's scenario: each injected fault makes its step fail (from the Nth call
// on where a number is given), and an invalid scenario fails the manager's start naming the key.
#include <cerrno>

#include "sim_fixture.h"

namespace simtest {
namespace {

// The path is walked in the order an application would use, and each step returns its own name as
// soon as it fails. A test can therefore tell which fault fired by comparing one string. The
// camera must be freshly started, since an early return may leave it acquired.
class FaultsTest : public SimTest
{
protected:
	/* Runs the whole capture path once and reports the first step that failed. */
	std::string runPath()
	{
		if (camera_->acquire())
			return "acquire";
		auto config = camera_->generateConfiguration(
			{ StreamRole::Raw, StreamRole::StillCapture });
		if (!config)
			return "generateConfiguration";
		CameraConfiguration::Status status = config->validate();
		if (status == CameraConfiguration::Invalid)
			return "validate:invalid";
		if (status == CameraConfiguration::Adjusted)
			return "validate:adjusted";
		if (camera_->configure(config.get()))
			return "configure";
		// The allocator is local, so its buffers and its reference to the camera are gone when the
		// function returns, before the caller resets the camera and the manager.
		FrameBufferAllocator allocator(camera_);
		for (StreamConfiguration &cfg : *config) {
			// This runs once per stream, first Raw and then StillCapture. A fault on the second
			// allocate call therefore hits the still stream, and one on the third is not reached.
			if (allocator.allocate(cfg.stream()) < 0)
				return "allocate";
			if (allocator.buffers(cfg.stream())[0]->planes().empty())
				return "noPlanes";
		}
		auto request = camera_->createRequest();
		if (!request)
			return "createRequest";
		for (StreamConfiguration &cfg : *config)
			request->addBuffer(cfg.stream(), allocator.buffers(cfg.stream())[0].get());
		ControlList fast(controls::controls);
		// Handed to start() rather than set on the request, so the limits hold from the first
		// frame.
		fast.set(controls::FrameDurationLimits, { INT64_C(0), INT64_C(0) });
		if (camera_->start(&fast))
			return "start";
		// The recorder exists before the request is queued, so the completion cannot slip by
		// before anyone listens.
		Recorder recorder(camera_.get());
		int queued = camera_->queueRequest(request.get());
		// The wait is skipped when queueing failed, as such a request would not complete. The
		// result is kept instead of returned so that the camera is stopped first in both cases.
		bool completed = !queued && recorder.waitFor(1);
		camera_->stop();
		if (queued)
			return "queueRequest";
		if (!completed)
			return "no completion";
		if (!recorder.completions()[0].hasTimestamp)
			return "noTimestamp";
		/* The request completes; its buffers say the frame is spoilt. */
		if (request->status() == Request::RequestComplete &&
		    request->buffers().begin()->second->metadata().status ==
			    FrameMetadata::FrameError)
			return "frameError";
		return "ok";
	}
};

// Numbers in a scenario count calls from 1. The path makes one frame, so frameError at 2 stays
// silent, while allocate at 2 fires because there are two streams and at 3 does not. A count
// without a starting call begins with the first, and false leaves a step alone.
TEST_F(FaultsTest, EachFaultFailsItsStep)
{
	const std::pair<const char *, const char *> cases[] = {
		{ "{}", "ok" },
		{ R"({"faults":{"acquire":true}})", "acquire" },
		{ R"({"faults":{"generateConfiguration":true}})", "generateConfiguration" },
		{ R"({"faults":{"validate":"invalid"}})", "validate:invalid" },
		{ R"({"faults":{"validate":"adjusted"}})", "validate:adjusted" },
		{ R"({"faults":{"configure":true}})", "configure" },
		{ R"({"faults":{"allocate":true}})", "allocate" },
		{ R"({"faults":{"noPlanes":true}})", "noPlanes" },
		{ R"({"faults":{"createRequest":true}})", "createRequest" },
		{ R"({"faults":{"start":true}})", "start" },
		{ R"({"faults":{"queueRequest":true}})", "queueRequest" },
		{ R"({"faults":{"noTimestamp":true}})", "noTimestamp" },
		{ R"({"faults":{"frameError":true}})", "frameError" },
		{ R"({"faults":{"frameError":2}})", "ok" },
		{ R"({"faults":{"frameError":{"from":1,"count":1}}})", "frameError" },
		{ R"({"faults":{"allocate":{"count":1}}})", "allocate" },
		{ R"({"faults":{"frameError":{"from":2,"count":1}}})", "ok" },
		{ R"({"faults":{"acquire":false,"allocate":2}})", "allocate" },
		{ R"({"faults":{"allocate":3}})", "ok" },
	};
	for (const auto &[scenario, failing] : cases) {
		SCOPED_TRACE(scenario);
		start(scenario);
		EXPECT_EQ(runPath(), failing);
		camera_.reset();
		manager_.reset();
	}
}

// Only the fault that fired leaves a line, although several steps ran before it. The match stops
// after the camera key, so the test does not depend on the camera's id.
TEST_F(FaultsTest, FiredFaultsAreTraced)
{
	start(R"({"faults":{"start":true}})");
	EXPECT_EQ(runPath(), "start");
	auto faults = trace("fault");
	ASSERT_EQ(faults.size(), 1u);
	EXPECT_EQ(faults[0].find(R"({"event":"fault","step":"start","camera":)"), 0u) << faults[0];
}

TEST_F(FaultsTest, ManagerStartFault)
{
	// A local manager is used so that the failing return value can be checked directly. This fault
	// gives -ENODEV, which sets it apart from the -EINVAL of an unusable scenario.
	setenv("LENTORA_SIM_CONFIG", R"({"faults":{"managerStart":true}})", 1);
	CameraManager manager;
	EXPECT_EQ(manager.start(), -ENODEV);
	EXPECT_TRUE(manager.cameras().empty());
}

TEST_F(FaultsTest, AdjustedValidationHalvesSizesOnce)
{
	// 640x480 becomes 320x240 on the first validation. Had configure() injected the fault again,
	// the size would drop to 160x120 and the configuration would be refused.
	start(R"({"faults":{"validate":"adjusted"}})");
	auto config = camera_->generateConfiguration({ StreamRole::StillCapture });
	ASSERT_TRUE(config);
	config->at(0).size = Size(640, 480);
	EXPECT_EQ(config->validate(), CameraConfiguration::Adjusted);
	EXPECT_EQ(config->at(0).size, Size(320, 240));
	/* configure() validates again without injecting: the adjusted values stand. */
	ASSERT_EQ(camera_->acquire(), 0);
	EXPECT_EQ(camera_->configure(config.get()), 0);
	EXPECT_EQ(config->at(0).size, Size(320, 240));
}

TEST_F(FaultsTest, InvalidScenarioFailsTheStartNamingTheKey)
{
	// The second string is a part of the expected message, usually the full path of the offending
	// key. Indices count from 0, so a bad value in the second camera is reported under cameras[1],
	// and of two equal ids the later one is blamed.
	const std::pair<const char *, const char *> cases[] = {
		{ "{", "invalid JSON" },
		{ "[]", "(top level)" },
		{ R"({"camera":[]})", "\"camera\" is not a known key" },
		{ R"({"modeLimits":0})", "\"modeLimits\"" },
		{ R"({"cameras":[{"sensor":{"width":0,"height":10}}]})",
		  "\"cameras[0].sensor.width\"" },
		{ R"({"cameras":[{"sensor":{"width":641,"height":480}}]})",
		  "\"cameras[0].sensor\"" },
		{ R"({"cameras":[{"sensor":{"modes":[{"width":641,"height":480}]}}]})",
		  "\"cameras[0].sensor.modes[0]\"" },
		{ R"({"cameras":[{"sensor":{"width":640,"height":480,"modes":[{"width":1280,"height":960}]}}]})",
		  "\"cameras[0].sensor.modes[0].width\"" },
		{ R"({"cameras":[{"sensor":{"modes":[{"width":640,"height":480,"frameDurationLimits":[9000,8000]}]}}]})",
		  "\"cameras[0].sensor.modes[0].frameDurationLimits\"" },
		{ R"({"cameras":[{"sensor":{"modes":[{"width":640,"height":480,"gain":[1,2]}]}}]})",
		  "\"cameras[0].sensor.modes[0].gain\" is not a known key" },
		{ R"({"cameras":[{"lens":"yes"}]})", "\"cameras[0].lens\"" },
		{ R"({"cameras":[{},{"rowAlignment":-4}]})", "\"cameras[1].rowAlignment\"" },
		{ R"({"cameras":[{"controls":{"Exposure":{}}}]})",
		  "\"cameras[0].controls.Exposure\"" },
		{ R"({"cameras":[{"controls":{"AnalogueGain":{"min":4,"max":2,"default":3}}}]})",
		  "\"cameras[0].controls.AnalogueGain\"" },
		{ R"({"cameras":[{"id":"a"},{"id":"a"}]})", "\"cameras[1].id\"" },
		{ R"({"static":1})", "\"static\"" },
		{ R"({"faults":{"acquires":true}})", "\"faults.acquires\"" },
		{ R"({"faults":{"validate":"maybe"}})", "\"faults.validate\"" },
		{ R"({"faults":{"start":-1}})", "\"faults.start\"" },
	};
	for (const auto &[scenario, message] : cases) {
		SCOPED_TRACE(scenario);
		setenv("LENTORA_SIM_CONFIG", scenario, 1);
		CameraManager manager;
		// Capturing has to begin before start() and end before the checks; otherwise their own
		// failure messages would be swallowed with the manager's output.
		testing::internal::CaptureStderr();
		int ret = manager.start();
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(ret, -EINVAL);
		EXPECT_NE(err.find("LENTORA_SIM_CONFIG"), std::string::npos) << err;
		EXPECT_NE(err.find(message), std::string::npos) << err;
		EXPECT_TRUE(manager.cameras().empty());
	}
}

TEST_F(FaultsTest, ScenarioMayComeFromAFile)
{
	char path[] = "/tmp/lentora-sim-scenario-XXXXXX";
	// mkstemp() creates the file and writes its unique name over the X characters, which is why
	// the path is a writable array.
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	const std::string text = R"({"cameras":[{"id":"from-file","lens":false}]})";
	ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	close(fd);
	// A leading @ marks the rest of the value as a path to read the scenario from instead of the
	// JSON text itself.
	start(std::string("@") + path);
	EXPECT_EQ(camera_->id(), "from-file");
	EXPECT_EQ(camera_->controls().count(controls::LENS_POSITION), 0u);
	unlink(path);

	// The fixture's camera and manager have to go before a second manager is created, as libcamera
	// allows one at a time.
	camera_.reset();
	manager_.reset();
	setenv("LENTORA_SIM_CONFIG", "@/nonexistent/scenario.json", 1);
	CameraManager manager;
	EXPECT_EQ(manager.start(), -EINVAL);
}

TEST_F(FaultsTest, UnopenableTraceFailsTheStart)
{
	// The directory does not exist, so the trace file cannot be created. The start fails with -EIO
	// instead of running untraced, and the code differs from that of a bad scenario.
	setenv("LENTORA_SIM_TRACE", "/nonexistent/dir/trace.jsonl", 1);
	CameraManager manager;
	EXPECT_EQ(manager.start(), -EIO);
}

} /* namespace */
} /* namespace simtest */
