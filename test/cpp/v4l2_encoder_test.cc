// Tests of the V4L2 memory-to-memory encoder against the simulated encoder device (linked into
// this binary, so its open(), ioctl(), mmap() and close() stand in for the C library's): the
// documented ioctl sequence, the stream it gives, and its faults.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/h264_encoder.h"
#include "test/cpp/h264_stream.h"

using lcam::Frame;
using lcam::H264Encoder;
using lcam::H264Profile;
using lcam::H264Settings;
using lcam::StreamType;
using lcam::YuvPlanes;

using h264test::picture;
using h264test::planesOf;
using h264test::settingsOf;
using h264test::Unit;
using h264test::UnitSink;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(30);

// A scenario for the simulated device and a trace file, for one test.
class SimulatedDevice
{
public:
	explicit SimulatedDevice(const std::string &device)
	{
		char name[] = "/tmp/lentora-v4l2-trace-XXXXXX";
		const int fd = mkstemp(name);
		if (fd >= 0)
			::close(fd);
		trace_ = name;
		setenv("LENTORA_SIM_V4L2", ("{\"devices\":[" + device + "]}").c_str(), 1);
		setenv("LENTORA_SIM_V4L2_TRACE", trace_.c_str(), 1);
	}
	~SimulatedDevice()
	{
		unsetenv("LENTORA_SIM_V4L2");
		unsetenv("LENTORA_SIM_V4L2_TRACE");
		unlink(trace_.c_str());
	}
	// The calls the device saw, as "VIDIOC_S_FMT CAPTURE" (with " -22" for a refused one).
	std::vector<std::string> calls() const
	{
		std::vector<std::string> calls;
		std::ifstream in(trace_);
		for (std::string line; std::getline(in, line);) {
			auto field = [&line](const std::string &key) -> std::string {
				const std::string tag = "\"" + key + "\":";
				size_t at = line.find(tag);
				if (at == std::string::npos)
					return {};
				at += tag.size();
				if (line[at] == '"')
					return line.substr(at + 1, line.find('"', at + 1) - at - 1);
				return line.substr(at, line.find_first_of(",}", at) - at);
			};
			std::string call = field("call");
			if (!field("queue").empty())
				call += " " + field("queue");
			if (field("result") != "0")
				call += " " + field("result");
			calls.push_back(call);
		}
		return calls;
	}

private:
	std::string trace_;
};

// Encodes count frames through the session (and the fallback's, once it takes over); the units
// the encoder delivered.
std::vector<Unit> encodeFrames(std::unique_ptr<lcam::H264Codec> codec, const H264Settings &settings,
			       unsigned count, std::vector<std::vector<uint8_t>> &sources,
			       H264Encoder::Fallback fallback = {})
{
	H264Encoder encoder(std::move(codec), settings, H264Encoder::kQueueSize,
			    std::move(fallback));
	UnitSink sink;
	encoder.start();
	for (unsigned n = 0; n < count; n++) {
		sources.push_back(picture(settings.width, settings.height, n));
		encoder.enqueue(planesOf(sources.back(), settings.width, settings.height),
				uint64_t(n) * 33333333, n, sink.callback());
	}
	// An empty queue: the worker has taken every frame, and stop() waits for the one it holds.
	const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
	while (encoder.heldBytes() > 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	EXPECT_EQ(encoder.heldBytes(), 0u);
	encoder.stop();
	return sink.units();
}

} // namespace

TEST(V4l2Encoder, FollowsTheStatefulEncoderSequenceAndGivesADecodableStream)
{
	SimulatedDevice device("{\"path\": \"/dev/video11\"}");
	const H264Settings settings = settingsOf(320, 240, 10);
	std::string error;
	std::unique_ptr<lcam::H264Codec> codec = lcam::createV4l2Codec(settings, error);
	ASSERT_TRUE(codec) << error;
	EXPECT_STREQ(codec->name(), "v4l2");
	EXPECT_EQ(codec->device(), "/dev/video11");

	std::vector<std::vector<uint8_t>> sources;
	const std::vector<Unit> units = encodeFrames(std::move(codec), settings, 25, sources);
	ASSERT_EQ(units.size(), 25u);
	h264test::Decoder decoder;
	for (size_t n = 0; n < units.size(); n++) {
		SCOPED_TRACE("frame " + std::to_string(n));
		EXPECT_EQ(units[n].sequence, n);
		EXPECT_EQ(units[n].keyframe, n % 10 == 0);
		const std::vector<int> types =
			h264test::nalTypes(units[n].bytes.data(), units[n].bytes.size());
		ASSERT_FALSE(types.empty());
		if (units[n].keyframe) {
			EXPECT_EQ((std::vector<int>{ types[0], types[1] }),
				  (std::vector<int>{ 7, 8 }));
		}
		std::vector<uint8_t> decoded;
		int w, h;
		ASSERT_TRUE(decoder.decode(units[n].bytes.data(), units[n].bytes.size(), decoded, w,
					   h));
		EXPECT_GT(h264test::psnr(decoded.data(), sources[n].data(), 320 * 240), 30.0);
	}

	// Coded format first, raw format, frame interval, controls, buffers on both queues,
	// CAPTURE buffers queued, streaming on both; at the end streaming off and buffers freed.
	std::vector<std::string> calls = device.calls();
	const std::vector<std::string> opening(calls.begin(), calls.begin() + 20);
	EXPECT_EQ(opening, (std::vector<std::string>{ "open",
						      "VIDIOC_QUERYCAP",
						      "VIDIOC_S_FMT CAPTURE",
						      "VIDIOC_S_FMT OUTPUT",
						      "VIDIOC_S_PARM OUTPUT",
						      "VIDIOC_S_EXT_CTRLS",
						      "VIDIOC_S_EXT_CTRLS",
						      "VIDIOC_S_EXT_CTRLS",
						      "VIDIOC_S_EXT_CTRLS",
						      "VIDIOC_S_EXT_CTRLS",
						      "VIDIOC_REQBUFS OUTPUT",
						      "VIDIOC_REQBUFS CAPTURE",
						      "VIDIOC_QBUF CAPTURE",
						      "VIDIOC_QBUF CAPTURE",
						      "VIDIOC_QBUF CAPTURE",
						      "VIDIOC_QBUF CAPTURE",
						      "VIDIOC_STREAMON OUTPUT",
						      "VIDIOC_STREAMON CAPTURE",
						      "VIDIOC_S_EXT_CTRLS",
						      "VIDIOC_QBUF OUTPUT" }));
	const std::vector<std::string> closing(calls.end() - 5, calls.end());
	EXPECT_EQ(closing, (std::vector<std::string>{
				   "VIDIOC_STREAMOFF OUTPUT", "VIDIOC_STREAMOFF CAPTURE",
				   "VIDIOC_REQBUFS OUTPUT", "VIDIOC_REQBUFS CAPTURE", "close" }));
}

TEST(V4l2Encoder, ParameterSetsComeBeforeEveryKeyframeWhateverTheDeviceDoes)
{
	// A device that gives the parameter sets once, and one that gives them in a buffer of
	// their own: every keyframe still starts with them.
	for (const char *description :
	     { "{\"repeatSequenceHeader\": false}", "{\"separateHeader\": true}",
	       "{\"outputFormats\": [\"NV12\"]}" }) {
		SCOPED_TRACE(description);
		SimulatedDevice device(description);
		const H264Settings settings = settingsOf(160, 96, 5);
		std::string error;
		auto codec = lcam::createV4l2Codec(settings, error);
		ASSERT_TRUE(codec) << error;
		std::vector<std::vector<uint8_t>> sources;
		const std::vector<Unit> units =
			encodeFrames(std::move(codec), settings, 12, sources);
		ASSERT_EQ(units.size(), 12u);
		h264test::Decoder decoder;
		for (size_t n = 0; n < units.size(); n++) {
			const std::vector<int> types =
				h264test::nalTypes(units[n].bytes.data(), units[n].bytes.size());
			EXPECT_EQ(units[n].keyframe, n % 5 == 0) << n;
			if (units[n].keyframe) {
				ASSERT_GE(types.size(), 3u);
				EXPECT_EQ(types[0], 7) << n;
				EXPECT_EQ(types[1], 8) << n;
			}
			// Every keyframe starts a new decoder.
			if (units[n].keyframe) {
				h264test::Decoder fresh;
				std::vector<uint8_t> decoded;
				int w, h;
				EXPECT_TRUE(fresh.decode(units[n].bytes.data(),
							 units[n].bytes.size(), decoded, w, h))
					<< n;
			}
			std::vector<uint8_t> decoded;
			int w, h;
			ASSERT_TRUE(decoder.decode(units[n].bytes.data(), units[n].bytes.size(),
						   decoded, w, h));
			EXPECT_GT(h264test::psnr(decoded.data(), sources[n].data(), 160 * 96),
				  30.0);
		}
	}
}

TEST(V4l2Encoder, ADeviceThatCannotTakeTheStreamIsRefusedWithItsReason)
{
	struct Case {
		const char *device;
		H264Settings settings;
		const char *reason;
	};
	const Case cases[] = {
		{ "{\"faults\": {\"busy\": true}}", settingsOf(320, 240),
		  "/dev/video11: device busy" },
		{ "{\"faults\": {\"formatRefused\": true}}", settingsOf(320, 240),
		  "/dev/video11: format refused: YUV420 320x240: Invalid argument" },
		{ "{\"maxWidth\": 1280, \"maxHeight\": 720}", settingsOf(1920, 1080),
		  "/dev/video11: format refused: asked for YUV420 1920x1080, the device gives "
		  "YUV420 1280x720 in 1 plane(s)" },
		{ "{\"profiles\": [\"baseline\", \"constrained-baseline\"]}",
		  settingsOf(320, 240, 10, H264Profile::High),
		  "/dev/video11: the device refuses profile" },
		{ "{\"path\": \"/dev/video99\"}", settingsOf(320, 240),
		  "no V4L2 memory-to-memory H.264 encoder device found" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.device);
		SimulatedDevice device(c.device);
		std::string error;
		EXPECT_EQ(lcam::createV4l2Codec(c.settings, error), nullptr);
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
		// Whatever was opened was closed again.
		const std::vector<std::string> calls = device.calls();
		const size_t opened = std::count(calls.begin(), calls.end(), std::string("open"));
		EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("close")),
			  long(opened));
	}
}

TEST(V4l2Encoder, AFrameTheDeviceFailsIsLeftOutAndTheNextIsAKeyframe)
{
	SimulatedDevice device("{\"faults\": {\"dequeueErrors\": [3]}}");
	const H264Settings settings = settingsOf(160, 96, 1000);
	std::string error;
	auto codec = lcam::createV4l2Codec(settings, error);
	ASSERT_TRUE(codec) << error;
	std::vector<std::vector<uint8_t>> sources;
	const std::vector<Unit> units = encodeFrames(std::move(codec), settings, 8, sources);
	std::vector<uint32_t> sequences;
	for (const Unit &unit : units)
		sequences.push_back(unit.sequence);
	EXPECT_EQ(sequences, (std::vector<uint32_t>{ 0, 1, 2, 4, 5, 6, 7 }));
	ASSERT_EQ(units.size(), 7u);
	EXPECT_TRUE(units[0].keyframe);
	EXPECT_FALSE(units[2].keyframe);
	EXPECT_TRUE(units[3].keyframe) << "the frame after the failed one starts the stream again";
}

TEST(V4l2Encoder, ADeviceThatGoesAwayHandsTheStreamToTheFallback)
{
	const H264Settings settings = settingsOf(160, 96, 1000);
	for (const bool withFallback : { true, false }) {
		SCOPED_TRACE(withFallback ? "with openh264 to go on with" : "without");
		SimulatedDevice device("{\"faults\": {\"goneAfter\": 4}}");
		std::string error;
		auto codec = lcam::createV4l2Codec(settings, error);
		ASSERT_TRUE(codec) << error;
		H264Encoder::Fallback fallback;
		if (withFallback)
			fallback = [settings](std::string &reason) {
				return lcam::createOpenh264Codec(settings, reason);
			};
		std::vector<std::vector<uint8_t>> sources;
		const std::vector<Unit> units =
			encodeFrames(std::move(codec), settings, 10, sources, fallback);
		if (!withFallback) {
			EXPECT_EQ(units.size(), 4u);
			continue;
		}
		// Frames 0 to 3 from the device, 4 lost with it, 5 on from openh264, which starts
		// with a keyframe that decodes on its own.
		ASSERT_EQ(units.size(), 9u);
		EXPECT_EQ(units[4].sequence, 5u);
		EXPECT_TRUE(units[4].keyframe);
		h264test::Decoder fresh;
		std::vector<uint8_t> decoded;
		int w, h;
		EXPECT_TRUE(
			fresh.decode(units[4].bytes.data(), units[4].bytes.size(), decoded, w, h));
	}
}
