// Tests of the V4L2 memory-to-memory encoder against the simulated encoder device (linked into
// this binary, so its open(), ioctl(), mmap() and close() stand in for the C library's): the
// documented ioctl sequence, the stream it gives, and its faults.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "lcam/h264_encoder.h"
#include "test/cpp/h264_stream.h"
#include "test/cpp/simulated_v4l2.h"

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
using v4l2test::SimulatedDevice;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(30);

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

namespace {

// The simulated device driven by hand with the caller's buffers on the OUTPUT queue (DMABUF),
// as a program that shares the camera's buffers does: a 320x240 YUV420 stream, one buffer on
// each queue. The device's own rows are 320 bytes, 240 rows: a packed frame fits as it is.
class DmabufSession
{
public:
	static constexpr uint32_t kWidth = 320, kHeight = 240;
	static constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;

	DmabufSession() : fd_(::open("/dev/video11", O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
	~DmabufSession()
	{
		if (captureData_)
			munmap(captureData_, captureLength_);
		if (fd_ >= 0)
			::close(fd_);
	}

	// S_FMT on both queues and REQBUFS on OUTPUT with memory; 0 or the errno it failed with.
	int setUp(uint32_t memory)
	{
		v4l2_format format{};
		format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		format.fmt.pix_mp.width = kWidth;
		format.fmt.pix_mp.height = kHeight;
		format.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_H264;
		format.fmt.pix_mp.num_planes = 1;
		if (ioctl(fd_, VIDIOC_S_FMT, &format) < 0)
			return errno;
		format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
		format.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_YUV420;
		if (ioctl(fd_, VIDIOC_S_FMT, &format) < 0)
			return errno;
		EXPECT_EQ(format.fmt.pix_mp.plane_fmt[0].bytesperline, kWidth);
		EXPECT_EQ(format.fmt.pix_mp.plane_fmt[0].sizeimage, kFrameBytes);
		v4l2_requestbuffers request{};
		request.count = 1;
		request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
		request.memory = memory;
		if (ioctl(fd_, VIDIOC_REQBUFS, &request) < 0)
			return errno;
		return 0;
	}

	// CAPTURE buffer mapped and queued, both queues streaming.
	void start()
	{
		v4l2_requestbuffers request{};
		request.count = 1;
		request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		request.memory = V4L2_MEMORY_MMAP;
		ASSERT_EQ(ioctl(fd_, VIDIOC_REQBUFS, &request), 0);
		v4l2_plane plane{};
		v4l2_buffer buffer =
			bufferOf(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_MEMORY_MMAP, plane);
		ASSERT_EQ(ioctl(fd_, VIDIOC_QUERYBUF, &buffer), 0);
		captureLength_ = plane.length;
		void *data = mmap(nullptr, plane.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
				  plane.m.mem_offset);
		ASSERT_NE(data, MAP_FAILED);
		captureData_ = static_cast<uint8_t *>(data);
		ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &buffer), 0);
		for (int type :
		     { V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE })
			ASSERT_EQ(ioctl(fd_, VIDIOC_STREAMON, &type), 0);
	}

	// QBUF of the OUTPUT buffer as DMABUF; 0 or the errno.
	int queue(int dmabuf, uint32_t dataOffset, uint32_t length = 0)
	{
		v4l2_plane plane{};
		v4l2_buffer buffer =
			bufferOf(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_MEMORY_DMABUF, plane);
		plane.m.fd = dmabuf;
		plane.data_offset = dataOffset;
		plane.bytesused = uint32_t(dataOffset + kFrameBytes);
		plane.length = length;
		return ioctl(fd_, VIDIOC_QBUF, &buffer) < 0 ? errno : 0;
	}

	// The coded frame, after the OUTPUT buffer came back with the descriptor it was queued
	// with; the CAPTURE buffer is queued again.
	std::vector<uint8_t> dequeue(int dmabuf)
	{
		v4l2_plane plane{};
		v4l2_buffer buffer =
			bufferOf(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_MEMORY_DMABUF, plane);
		EXPECT_EQ(ioctl(fd_, VIDIOC_DQBUF, &buffer), 0) << strerror(errno);
		EXPECT_EQ(plane.m.fd, dmabuf);
		buffer = bufferOf(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_MEMORY_MMAP, plane);
		EXPECT_EQ(ioctl(fd_, VIDIOC_DQBUF, &buffer), 0) << strerror(errno);
		std::vector<uint8_t> unit(captureData_, captureData_ + plane.bytesused);
		EXPECT_EQ(ioctl(fd_, VIDIOC_QBUF, &buffer), 0);
		return unit;
	}

private:
	static v4l2_buffer bufferOf(uint32_t type, uint32_t memory, v4l2_plane &plane)
	{
		v4l2_buffer buffer{};
		buffer.type = type;
		buffer.memory = memory;
		buffer.length = 1;
		buffer.m.planes = &plane;
		return buffer;
	}

	const int fd_;
	uint8_t *captureData_ = nullptr;
	size_t captureLength_ = 0;
};

// A shareable buffer of size bytes holding frame at offset, as a camera's buffer is (a memfd
// stands in for the dma-buf: both map the same way).
int sharedBuffer(size_t size, size_t offset, const std::vector<uint8_t> &frame)
{
	const int fd = memfd_create("lentora-test-dmabuf", MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, off_t(size)) < 0 ||
	    pwrite(fd, frame.data(), frame.size(), off_t(offset)) != ssize_t(frame.size()))
		ADD_FAILURE() << "no shared buffer: " << strerror(errno);
	return fd;
}

} // namespace

TEST(V4l2EncoderDmabuf, TheDeviceEncodesTheFrameWhereTheCallerPutIt)
{
	SimulatedDevice device("{}");
	DmabufSession session;
	ASSERT_EQ(session.setUp(V4L2_MEMORY_DMABUF), 0);
	session.start();
	// The frame a page into its buffer, as a camera's second plane set may be.
	const size_t offset = 4096;
	h264test::Decoder decoder;
	for (unsigned n = 0; n < 3; n++) {
		SCOPED_TRACE("frame " + std::to_string(n));
		const std::vector<uint8_t> source =
			picture(DmabufSession::kWidth, DmabufSession::kHeight, n);
		const int fd = sharedBuffer(offset + source.size(), offset, source);
		ASSERT_EQ(session.queue(fd, offset), 0);
		const std::vector<uint8_t> unit = session.dequeue(fd);
		::close(fd);
		std::vector<uint8_t> decoded;
		int w, h;
		ASSERT_TRUE(decoder.decode(unit.data(), unit.size(), decoded, w, h));
		EXPECT_GT(h264test::psnr(decoded.data(), source.data(), source.size() * 2 / 3),
			  30.0);
	}
	std::vector<std::string> queued;
	for (const std::string &call : device.calls())
		if (call.rfind("VIDIOC_QBUF OUTPUT", 0) == 0 ||
		    call.rfind("VIDIOC_REQBUFS", 0) == 0)
			queued.push_back(call);
	EXPECT_EQ(queued, (std::vector<std::string>{ "VIDIOC_REQBUFS OUTPUT",
						     "VIDIOC_REQBUFS CAPTURE", "VIDIOC_QBUF OUTPUT",
						     "VIDIOC_QBUF OUTPUT", "VIDIOC_QBUF OUTPUT" }));
}

TEST(V4l2EncoderDmabuf, ABufferTheDeviceCannotReadIsRefused)
{
	SimulatedDevice device("{}");
	DmabufSession session;
	ASSERT_EQ(session.setUp(V4L2_MEMORY_DMABUF), 0);
	session.start();
	const std::vector<uint8_t> source =
		picture(DmabufSession::kWidth, DmabufSession::kHeight, 0);
	struct Case {
		const char *what;
		size_t size, offset;
		uint32_t length;
		bool closed;
	};
	const size_t frame = DmabufSession::kFrameBytes;
	const Case cases[] = {
		{ "a descriptor that is not open", frame, 0, 0, true },
		{ "a buffer smaller than a frame", frame - 1, 0, 0, false },
		{ "a frame that runs past the buffer's end", frame + 100, 200, 0, false },
		{ "a length beyond the buffer", frame, 0, uint32_t(frame + 4096), false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const int fd = sharedBuffer(
			c.size, 0, std::vector<uint8_t>(source.begin(), source.begin() + 64));
		if (c.closed)
			::close(fd);
		EXPECT_EQ(session.queue(fd, uint32_t(c.offset), c.length), EINVAL);
		if (!c.closed)
			::close(fd);
	}
	// Still usable after the refusals.
	const int fd = sharedBuffer(frame, 0, source);
	ASSERT_EQ(session.queue(fd, 0), 0);
	EXPECT_FALSE(session.dequeue(fd).empty());
	::close(fd);
}

TEST(V4l2EncoderDmabuf, ADeviceWithoutDmabufRefusesTheCallersBuffersAndTakesItsOwn)
{
	SimulatedDevice device("{\"faults\": {\"dmabufRefused\": true}}");
	{
		DmabufSession session;
		EXPECT_EQ(session.setUp(V4L2_MEMORY_DMABUF), EINVAL);
	}
	DmabufSession session;
	EXPECT_EQ(session.setUp(V4L2_MEMORY_MMAP), 0);
	const std::vector<std::string> calls = device.calls();
	EXPECT_NE(std::find(calls.begin(), calls.end(), "VIDIOC_REQBUFS OUTPUT -22"), calls.end());
}
