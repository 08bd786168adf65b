// The simulated camera's frame buffers and requests: memfd buffers with their planes, the
// allocator's refusals, one buffer per stream per request, and reuse.
#include <cerrno>
#include <sys/stat.h>

#include <libcamera/formats.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

using BuffersTest = SimTest;

// Checks the memory layout of a three-plane YUV buffer. The last chroma plane starts at 5120 +
// 1280 = 6400 and ends at 7680, and the file behind the descriptor must be exactly frameSize long.
TEST_F(BuffersTest, YuvBufferHoldsItsPlanesInOneMemfd)
{
	start(R"({"cameras":[{"rowAlignment":32}]})");
	auto config = camera_->generateConfiguration({ StreamRole::StillCapture });
	ASSERT_TRUE(config);
	config->at(0).size = Size(100, 40);
	config->at(0).bufferCount = 3;
	// Anything but Valid means validate() adjusted the request, and the offsets below, worked out
	// for 100x40 and three buffers, would no longer apply.
	ASSERT_EQ(config->validate(), CameraConfiguration::Valid);
	ASSERT_EQ(camera_->acquire(), 0);
	ASSERT_EQ(camera_->configure(config.get()), 0);

	FrameBufferAllocator allocator(camera_);
	// Read the stream only after configure(), which ties the configuration entry to one of the
	// camera's streams.
	Stream *stream = config->at(0).stream();
	ASSERT_EQ(allocator.allocate(stream), 3);
	ASSERT_EQ(allocator.buffers(stream).size(), 3u);
	const FrameBuffer &buffer = *allocator.buffers(stream)[0];
	ASSERT_EQ(buffer.planes().size(), 3u);
	/* Y rows of 100 bytes padded to 128; chroma rows of 50 padded to 64. */
	const unsigned int offsets[] = { 0, 128 * 40, 128 * 40 + 64 * 20 };
	const unsigned int lengths[] = { 128 * 40, 64 * 20, 64 * 20 };
	for (unsigned int i = 0; i < 3; i++) {
		// The planes hold copies of one SharedFD, so the descriptor numbers match and the offset
		// alone tells the planes apart.
		EXPECT_EQ(buffer.planes()[i].fd.get(), buffer.planes()[0].fd.get());
		EXPECT_EQ(buffer.planes()[i].offset, offsets[i]);
		EXPECT_EQ(buffer.planes()[i].length, lengths[i]);
	}
	struct stat st;
	ASSERT_EQ(fstat(buffer.planes()[0].fd.get(), &st), 0);
	EXPECT_EQ(static_cast<unsigned int>(st.st_size), config->at(0).frameSize);
	// Both buffers are alive here, so different numbers mean that each has a descriptor of its
	// own.
	EXPECT_NE(allocator.buffers(stream)[1]->planes()[0].fd.get(), buffer.planes()[0].fd.get());
	// One trace line per allocate() call, not one for each of the three buffers.
	EXPECT_EQ(trace("allocate").size(), 1u);
}

// Walks the allocator through each camera state and then compares the whole trace, which shows
// that refused calls leave no line in it.
TEST_F(BuffersTest, AllocatorRefusesWhatLibcameraRefuses)
{
	// With two processed streams and one configured role, at least one stream stays out of the
	// configuration and can serve as the inactive one.
	start(R"({"cameras":[{"processedStreams":2}]})");
	auto config = configure({ StreamRole::StillCapture });
	ASSERT_TRUE(config);
	FrameBufferAllocator allocator(camera_);
	Stream *stream = config->at(0).stream();
	Stream *inactive = nullptr;
	for (Stream *s : camera_->streams())
		if (s != stream)
			inactive = s;
	ASSERT_NE(inactive, nullptr);

	// A stream outside the active configuration gets -EINVAL, and the failure leaves no buffers
	// behind.
	EXPECT_EQ(allocator.allocate(inactive), -EINVAL);
	EXPECT_TRUE(allocator.buffers(inactive).empty());
	EXPECT_EQ(allocator.allocate(stream), 4);
	// A stream that already has buffers must be freed before it is allocated again; the refusal
	// keeps the first four.
	EXPECT_EQ(allocator.allocate(stream), -EBUSY);
	EXPECT_EQ(allocator.buffers(stream).size(), 4u);

	ASSERT_EQ(camera_->start(), 0);
	// Buffers can't be freed while the camera runs. After stop() the first free succeeds, and a
	// second finds nothing to free.
	EXPECT_EQ(allocator.free(stream), -EBUSY);
	ASSERT_EQ(camera_->stop(), 0);
	EXPECT_EQ(allocator.free(stream), 0);
	EXPECT_EQ(allocator.free(stream), -EINVAL);
	EXPECT_TRUE(allocator.buffers(stream).empty());

	/* A released camera refuses buffers, as after the engine's stop. */
	ASSERT_EQ(camera_->release(), 0);
	EXPECT_EQ(allocator.allocate(stream), -EACCES);

	const std::string id = "\"camera\":\"" + camera_->id() + "\"";
	auto lines = trace();
	// Four allocate() and three free() calls were made, but one of each succeeded, so one line of
	// each is expected. The empty string marks a line that must exist between acquire and allocate
	// but whose text is not compared.
	std::vector<std::string> expected = {
		R"({"event":"managerStart","cameras":[")" + camera_->id() + "\"]}",
		R"({"event":"acquire",)" + id + "}",
		"",
		R"({"event":"allocate",)" + id + R"(,"stream":0,"count":4})",
		R"({"event":"start",)" + id + R"(,"controls":{}})",
		R"({"event":"stop",)" + id + "}",
		R"({"event":"free",)" + id + R"(,"stream":0,"count":4})",
		R"({"event":"release",)" + id + "}",
	};
	// Must be an ASSERT: the loop runs over lines and indexes expected with the same i.
	ASSERT_EQ(lines.size(), expected.size());
	for (size_t i = 0; i < lines.size(); i++) {
		if (expected[i].empty())
			continue;
		EXPECT_EQ(lines[i], expected[i]);
	}
}

// Each request pairs the buffers of equal index from both streams: request 0 holds raw buffer 0
// and still buffer 0, and the cookie repeats the index.
TEST_F(BuffersTest, RequestTakesOneBufferPerStream)
{
	start();
	auto config = configure({ StreamRole::Raw, StreamRole::StillCapture });
	ASSERT_TRUE(config);
	FrameBufferAllocator allocator(camera_);
	auto requests = makeRequests(config.get(), &allocator);
	ASSERT_EQ(requests.size(), 4u);
	Request *request = requests[0].get();
	Stream *raw = config->at(0).stream();
	EXPECT_EQ(request->buffers().size(), 2u);
	// A different buffer is passed on purpose: the refusal comes from the stream already having
	// one in this request, not from adding the same buffer twice.
	EXPECT_EQ(request->addBuffer(raw, allocator.buffers(raw)[1].get()), -EEXIST);
	EXPECT_EQ(request->addBuffer(nullptr, allocator.buffers(raw)[1].get()), -EINVAL);
	EXPECT_EQ(request->findBuffer(raw), allocator.buffers(raw)[0].get());
	// Adding a buffer also sets its link back to the request.
	EXPECT_EQ(allocator.buffers(raw)[0]->request(), request);
	// A buffer counts as pending from the moment it is added, before the request is ever queued.
	EXPECT_TRUE(request->hasPendingBuffers());
	EXPECT_EQ(request->cookie(), 0u);
	EXPECT_EQ(requests[3]->cookie(), 3u);
}

// Both forms of reuse() are tried on one request. A caller that wants to queue it again either
// passes ReuseBuffers or adds buffers anew, since a request without any is refused by
// queueRequest().
TEST_F(BuffersTest, ReuseKeepsOrDropsBuffersAndClearsControls)
{
	start();
	auto config = configure({ StreamRole::StillCapture });
	ASSERT_TRUE(config);
	FrameBufferAllocator allocator(camera_);
	auto requests = makeRequests(config.get(), &allocator);
	Request *request = requests[0].get();

	request->controls().set(controls::Brightness, 0.5f);
	// Makes sure the control was there, so that the empty list further down proves reuse() cleared
	// it.
	ASSERT_TRUE(request->controls().contains(controls::BRIGHTNESS));
	request->reuse(Request::ReuseBuffers);
	EXPECT_EQ(request->buffers().size(), 1u);
	EXPECT_TRUE(request->hasPendingBuffers());
	// Controls don't survive reuse even when buffers do: whatever the next frame should carry has
	// to be set after this call.
	EXPECT_TRUE(request->controls().empty());
	EXPECT_EQ(request->status(), Request::RequestPending);

	request->reuse();
	EXPECT_TRUE(request->buffers().empty());
	EXPECT_FALSE(request->hasPendingBuffers());
}

// A request's control list checks each control against those its camera lists. set() returns
// nothing, so an unlisted control is dropped without an error to the caller, and contains() is how
// the test notices.
TEST_F(BuffersTest, ControlListRefusesControlsTheCameraDoesNotList)
{
	struct Case {
		const char *scenario;
		bool lens;
	} cases[] = {
		{ "", true },
		{ R"({"cameras":[{"lens":false}]})", false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.scenario);
		start(c.scenario);
		// Looks up one control by numeric id and the other by ControlId pointer, as the map
		// accepts both.
		EXPECT_EQ(camera_->controls().count(controls::AF_MODE), c.lens ? 1u : 0u);
		EXPECT_EQ(camera_->controls().count(&controls::LensPosition), c.lens ? 1u : 0u);
		auto config = configure({ StreamRole::StillCapture });
		ASSERT_TRUE(config);
		auto request = camera_->createRequest();
		ASSERT_TRUE(request);
		request->controls().set(controls::AfMode, controls::AfModeAuto);
		request->controls().set(controls::LensPosition, 2.5f);
		request->controls().set(controls::AfTrigger, controls::AfTriggerStart);
		request->controls().set(controls::Brightness, 0.25f);
		/* Listed by no simulated camera. */
		request->controls().set(controls::Gamma, 2.2f);
		EXPECT_EQ(request->controls().contains(controls::AF_MODE), c.lens);
		EXPECT_EQ(request->controls().contains(controls::LENS_POSITION), c.lens);
		EXPECT_EQ(request->controls().contains(controls::AF_TRIGGER), c.lens);
		EXPECT_TRUE(request->controls().contains(controls::BRIGHTNESS));
		EXPECT_FALSE(request->controls().contains(controls::GAMMA));
		// The request goes first, then the camera, then the manager. The manager must be gone
		// before the next pass calls start(), because a second one in the same process aborts.
		request.reset();
		camera_.reset();
		manager_.reset();
	}
}

TEST_F(BuffersTest, CameraControlRangesComeFromTheScenario)
{
	// An object overrides a control's range and null removes the control.
	start(R"({"cameras":[{"controls":{"ExposureTime":{"min":100,"max":5000,"default":200},)"
	      R"("AnalogueGain":{"min":1.5,"max":8,"default":2},"Sharpness":null}}]})");
	const ControlInfoMap &info = camera_->controls();
	const ControlInfo &exposure = info.at(controls::EXPOSURE_TIME);
	EXPECT_EQ(exposure.min().get<int32_t>(), 100);
	EXPECT_EQ(exposure.max().get<int32_t>(), 5000);
	EXPECT_EQ(exposure.def().get<int32_t>(), 200);
	// The scenario writes the default gain as the integer 2, but it must come out as a float: the
	// value's type follows the control, not the JSON number.
	EXPECT_EQ(info.at(&controls::AnalogueGain).min().get<float>(), 1.5f);
	EXPECT_EQ(info.at(&controls::AnalogueGain).def().get<float>(), 2.0f);
	EXPECT_EQ(info.count(controls::SHARPNESS), 0u);
	EXPECT_EQ(info.find(controls::SHARPNESS), info.end());
	// Controls the scenario doesn't mention stay listed, so the overrides are merged into the
	// defaults instead of replacing them.
	EXPECT_EQ(info.count(controls::AF_TRIGGER), 1u);
}

TEST_F(BuffersTest, EnumeratedControlsListTheirValues)
{
	// Only AwbMode is narrowed; AfMode and AeExposureMode below show the unrestricted lists.
	start(R"({"cameras":[{"controls":{"AwbMode":{"min":1,"max":3,"default":2}}}]})");
	const ControlInfoMap &info = camera_->controls();
	auto ints = [](const ControlInfo &i) {
		std::vector<int32_t> values;
		for (const ControlValue &v : i.values())
			values.push_back(v.get<int32_t>());
		return values;
	};
	EXPECT_EQ(ints(info.at(controls::AF_MODE)), (std::vector<int32_t>{ 0, 1, 2 }));
	EXPECT_EQ(ints(info.at(controls::AE_EXPOSURE_MODE)), (std::vector<int32_t>{ 0, 1, 2, 3 }));
	/* A narrowed range lists the values inside it. */
	const ControlInfo &awb = info.at(controls::AWB_MODE);
	EXPECT_EQ(ints(awb), (std::vector<int32_t>{ 1, 2, 3 }));
	EXPECT_EQ(awb.min().get<int32_t>(), 1);
	EXPECT_EQ(awb.max().get<int32_t>(), 3);
	EXPECT_EQ(awb.def().get<int32_t>(), 2);
	/* Booleans are a range false..true with no values, as pipelines list them; so are numbers.
	 */
	EXPECT_TRUE(info.at(controls::AE_ENABLE).values().empty());
	EXPECT_EQ(info.at(controls::AE_ENABLE).min().get<bool>(), false);
	EXPECT_EQ(info.at(controls::AE_ENABLE).max().get<bool>(), true);
	EXPECT_TRUE(info.at(controls::EXPOSURE_TIME).values().empty());
}

TEST(ControlValueTest, ValuesCopyAndCompareByContent)
{
	ControlValue single(int32_t(7));
	ControlValue copy = single;
	EXPECT_EQ(copy, single);
	EXPECT_EQ(copy.get<int32_t>(), 7);

	const float gains[] = { 1.5f, 2.5f };
	// The braces matter: with parentheses this line would declare a function named pair taking a
	// parameter named gains.
	ControlValue pair{ Span<const float>(gains) };
	EXPECT_TRUE(pair.isArray());
	EXPECT_EQ(pair.numElements(), 2u);
	EXPECT_EQ(pair.get<Span<const float>>()[1], 2.5f);

	/* Larger than the inline storage. */
	const int64_t many[] = { 1, 2, 3, 4 };
	ControlValue big{ Span<const int64_t>(many) };
	ControlValue bigCopy;
	bigCopy = big;
	EXPECT_EQ(bigCopy, big);
	// Self-assignment with storage outside the object: an operator that released its data before
	// copying would read freed memory, so the last element is checked afterwards.
	bigCopy = bigCopy;
	EXPECT_EQ(bigCopy.get<Span<const int64_t>>()[3], 4);
	// The two differ in both element type and element count.
	EXPECT_NE(bigCopy, pair);
	EXPECT_EQ(ControlValue(std::string("imx708")).get<std::string>(), "imx708");
	/* As libcamera writes floats: std::to_string. */
	EXPECT_EQ(pair.toString(), "[ 1.500000, 2.500000 ]");
}

} /* namespace */
} /* namespace simtest */
