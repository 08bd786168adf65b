// How frames reach the V4L2 encoder device: the camera's own buffer by DMABUF when the device
// reads the frame there as it is, a copy in a staging dma-buf when it cannot, the device's own
// buffers when it takes no dma-bufs; and that every camera buffer is the camera's again once its
// frame is done, the device's faults included. The simulated device and DMA heap are linked into
// this binary; memfds stand in for the camera's dma-bufs, as in the simulated camera.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "lcam/h264_encoder.h"
#include "lcam/v4l2_raw_layout.h"
#include "test/cpp/h264_stream.h"
#include "test/cpp/simulated_v4l2.h"

using h264test::picture;
using h264test::settingsOf;
using h264test::Unit;
using h264test::UnitSink;
using lcam::H264Encoder;
using lcam::H264Settings;
using v4l2test::SimulatedDevice;
using v4l2test::TracedCall;

namespace {

// How a camera lays a planar 4:2:0 frame out in its buffer.
struct CameraLayout {
	uint32_t stride;	     // bytes per luma row; chroma rows are half
	uint32_t lumaRows;	     // rows of the luma plane before the Cb plane
	bool separateChroma = false; // Cb and Cr in a buffer of their own
	size_t missingBytes = 0; // the buffer ends this many bytes (< a page) short of the frame
	int descriptor = -1;	 // a descriptor to report in place of the buffer's own
};

// One camera buffer holding a frame: a memfd mapped into the process, the planes as the engine
// sees them, and the descriptors it would hand the device.
class CameraBuffer
{
public:
	CameraBuffer(const std::vector<uint8_t> &packed, uint32_t w, uint32_t h,
		     const CameraLayout &layout)
	{
		const size_t luma = size_t(layout.stride) * layout.lumaRows;
		const size_t chroma = size_t(layout.stride / 2) * (layout.lumaRows / 2);
		lumaBuffer_ = makeBuffer(layout.separateChroma ? luma : luma + 2 * chroma);
		chromaBuffer_ = layout.separateChroma ? makeBuffer(2 * chroma) : lumaBuffer_;
		const size_t chromaOffset = layout.separateChroma ? 0 : luma;
		uint8_t *y = lumaBuffer_.data;
		uint8_t *cb = chromaBuffer_.data + chromaOffset;
		uint8_t *cr = cb + chroma;
		const uint8_t *in = packed.data();
		for (uint32_t row = 0; row < h; row++)
			std::memcpy(y + size_t(row) * layout.stride, in + size_t(row) * w, w);
		in += size_t(w) * h;
		for (uint8_t *plane : { cb, cr })
			for (uint32_t row = 0; row < h / 2; row++, in += w / 2)
				std::memcpy(plane + size_t(row) * (layout.stride / 2), in, w / 2);
		// The mapping stays whole; the descriptor's object ends short of it (within the
		// last page, which stays readable).
		if (layout.missingBytes &&
		    ftruncate(lumaBuffer_.fd, off_t(lumaBuffer_.size - layout.missingBytes)) == 0)
			lumaBuffer_.size -= layout.missingBytes;
		if (!layout.separateChroma)
			chromaBuffer_.size = lumaBuffer_.size;

		planes = lcam::YuvPlanes{ { y, cb, cr },
					  { layout.stride, layout.stride / 2, layout.stride / 2 } };
		dmabuf.planes = 3;
		const int fds[3] = { lumaBuffer_.fd, chromaBuffer_.fd, chromaBuffer_.fd };
		const uint64_t offsets[3] = { 0, chromaOffset, chromaOffset + chroma };
		for (int i = 0; i < 3; i++) {
			dmabuf.fd[i] = layout.descriptor >= 0 ? layout.descriptor : fds[i];
			dmabuf.offset[i] = offsets[i];
			dmabuf.size[i] = i == 0 ? lumaBuffer_.size : chromaBuffer_.size;
		}
		planes.dmabuf = &dmabuf;
	}
	~CameraBuffer()
	{
		for (const Buffer *buffer : { &lumaBuffer_, &chromaBuffer_ }) {
			if (buffer->fd < 0 ||
			    (buffer == &chromaBuffer_ && buffer->fd == lumaBuffer_.fd))
				continue;
			munmap(buffer->data, buffer->size);
			::close(buffer->fd);
		}
	}
	CameraBuffer(const CameraBuffer &) = delete;
	CameraBuffer &operator=(const CameraBuffer &) = delete;

	int fd() const { return lumaBuffer_.fd; }

	lcam::YuvPlanes planes;
	lcam::DmabufFrame dmabuf;

private:
	struct Buffer {
		int fd = -1;
		uint8_t *data = nullptr;
		size_t size = 0;
	};
	static Buffer makeBuffer(size_t bytes)
	{
		Buffer buffer;
		buffer.fd = memfd_create("lentora-test-camera", MFD_CLOEXEC);
		buffer.size = bytes;
		if (buffer.fd < 0 || ftruncate(buffer.fd, off_t(bytes)) < 0) {
			ADD_FAILURE() << "no camera buffer: " << strerror(errno);
			return buffer;
		}
		void *data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
		buffer.data = data == MAP_FAILED ? nullptr : static_cast<uint8_t *>(data);
		return buffer;
	}

	Buffer lumaBuffer_;
	Buffer chromaBuffer_;
};

// Frames given to an encoder by enqueueInPlace() as the engine gives a held request's, each with
// a holder that counts when it is let go; what came out and what the device saw.
struct InPlaceRun {
	std::vector<Unit> units;
	std::vector<std::vector<uint8_t>> sources;
	std::vector<int> cameraFds;
	size_t released = 0;
	std::vector<TracedCall> outputQueued; // QBUF calls of the OUTPUT queue
	size_t heapAllocations = 0;
	std::vector<std::string> calls;
};

InPlaceRun encodeInPlace(const SimulatedDevice &device, const H264Settings &settings,
			 const CameraLayout &layout, unsigned count,
			 H264Encoder::Fallback fallback = {})
{
	InPlaceRun run;
	std::string error;
	std::unique_ptr<lcam::H264Codec> codec = lcam::createV4l2Codec(settings, error);
	EXPECT_TRUE(codec) << error;
	if (!codec)
		return run;
	auto released = std::make_shared<std::atomic<size_t>>(0);
	std::vector<std::unique_ptr<CameraBuffer>> buffers;
	{
		H264Encoder encoder(std::move(codec), settings, H264Encoder::kQueueSize,
				    std::move(fallback));
		UnitSink sink;
		encoder.start();
		for (unsigned n = 0; n < count; n++) {
			run.sources.push_back(picture(settings.width, settings.height, n));
			buffers.push_back(std::make_unique<CameraBuffer>(
				run.sources.back(), settings.width, settings.height, layout));
			run.cameraFds.push_back(buffers.back()->fd());
			std::shared_ptr<const void> holder(
				buffers.back().get(), [released](const void *) { ++*released; });
			EXPECT_TRUE(encoder.enqueueInPlace(buffers.back()->planes,
							   uint64_t(n) * 33333333, n,
							   sink.callback(), std::move(holder)));
		}
		encoder.waitUntilDelivered();
		encoder.stop();
		run.units = sink.units();
	}
	run.released = released->load();
	for (const TracedCall &call : device.trace()) {
		if (call.call == "VIDIOC_QBUF" && call.queue == "OUTPUT")
			run.outputQueued.push_back(call);
		if (call.call == "DMA_HEAP_IOCTL_ALLOC" && call.result == "0")
			run.heapAllocations++;
	}
	run.calls = device.calls();
	return run;
}

bool isCameraFd(const InPlaceRun &run, int fd)
{
	return std::find(run.cameraFds.begin(), run.cameraFds.end(), fd) != run.cameraFds.end();
}

// Every unit decodes, in order, close to its source.
void expectDecodes(const InPlaceRun &run, const H264Settings &settings)
{
	h264test::Decoder decoder;
	for (const Unit &unit : run.units) {
		SCOPED_TRACE("frame " + std::to_string(unit.sequence));
		std::vector<uint8_t> decoded;
		int w, h;
		ASSERT_TRUE(decoder.decode(unit.bytes.data(), unit.bytes.size(), decoded, w, h));
		EXPECT_GT(h264test::psnr(decoded.data(), run.sources[unit.sequence].data(),
					 size_t(settings.width) * settings.height),
			  30.0);
	}
}

// Every one of count frames came out, decodes close to its source, and gave its buffer back.
void expectEveryFrame(const InPlaceRun &run, const H264Settings &settings, size_t count)
{
	ASSERT_EQ(run.units.size(), count);
	expectDecodes(run, settings);
	EXPECT_EQ(run.released, count);
}

std::vector<uint32_t> sequencesOf(const InPlaceRun &run)
{
	std::vector<uint32_t> sequences;
	for (const Unit &unit : run.units)
		sequences.push_back(unit.sequence);
	return sequences;
}

// The simulated device's rows: 32-byte strides, 16-row luma planes.
constexpr CameraLayout kDeviceLayout{ 320, 240 };

} // namespace

TEST(V4l2DmabufInput, AFrameInTheDevicesLayoutIsQueuedAsTheCamerasOwnBuffer)
{
	SimulatedDevice device("{}");
	const H264Settings settings = settingsOf(320, 240, 5);
	const InPlaceRun run = encodeInPlace(device, settings, kDeviceLayout, 12);

	expectEveryFrame(run, settings, 12);
	EXPECT_TRUE(run.units[5].keyframe);
	ASSERT_EQ(run.outputQueued.size(), 12u);
	for (size_t n = 0; n < run.outputQueued.size(); n++) {
		EXPECT_EQ(run.outputQueued[n].memory, "DMABUF");
		EXPECT_EQ(run.outputQueued[n].fd, run.cameraFds[n]) << "frame " << n;
	}
}

TEST(V4l2DmabufInput, AFrameTheDeviceCannotReadInPlaceGoesThroughAStagingDmabuf)
{
	struct Case {
		const char *name;
		uint32_t height;
		CameraLayout layout;
		bool refusedAtQueue; // the device itself refuses the camera's descriptor once
	};
	const Case cases[] = {
		// 232 rows: the device reads chroma after 240, as a board's encoder pads to 16.
		{ "rows not a multiple of 16", 232, { 320, 232 }, false },
		{ "padded rows", 240, { 384, 240 }, false },
		{ "chroma in a buffer of its own", 240, { 320, 240, true }, false },
		{ "a buffer shorter than the device's frame", 240, { 320, 240, false, 1 }, false },
		{ "a descriptor the device cannot import",
		  240,
		  { 320, 240, false, 0, 100000 },
		  true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SimulatedDevice device("{}");
		const H264Settings settings = settingsOf(320, c.height, 30);
		const InPlaceRun run = encodeInPlace(device, settings, c.layout, 6);

		expectEveryFrame(run, settings, 6);
		size_t refused = 0, staged = 0;
		for (const TracedCall &call : run.outputQueued) {
			EXPECT_EQ(call.memory, "DMABUF");
			EXPECT_FALSE(isCameraFd(run, call.fd)) << "fd " << call.fd;
			if (call.result != "0") {
				refused++;
				EXPECT_EQ(call.fd, c.layout.descriptor);
			} else {
				staged++;
			}
		}
		EXPECT_EQ(refused, c.refusedAtQueue ? 1u : 0u);
		EXPECT_EQ(staged, 6u);
		EXPECT_GE(run.heapAllocations, 1u);
	}
}

TEST(V4l2DmabufInput, WithoutDmabufImportOrAHeapFramesAreCopiedIntoTheDevicesBuffers)
{
	struct Case {
		const char *name;
		const char *device;
		const char *scenario;
		bool asked; // REQBUFS with DMABUF tried (and refused)
	};
	const Case cases[] = {
		{ "a device without dma-buf import", "{\"faults\": {\"dmabufRefused\": true}}", "",
		  true },
		{ "no DMA heap", "{}", "\"dmaHeaps\": [],", false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SimulatedDevice device(c.device, c.scenario);
		const H264Settings settings = settingsOf(320, 240, 30);
		const InPlaceRun run = encodeInPlace(device, settings, kDeviceLayout, 6);

		expectEveryFrame(run, settings, 6);
		ASSERT_EQ(run.outputQueued.size(), 6u);
		for (const TracedCall &call : run.outputQueued)
			EXPECT_EQ(call.memory, "");
		const bool refused = std::find(run.calls.begin(), run.calls.end(),
					       "VIDIOC_REQBUFS OUTPUT -22") != run.calls.end();
		EXPECT_EQ(refused, c.asked);
		// The staging buffers of a refused session are not kept.
		EXPECT_EQ(run.heapAllocations, c.asked ? 4u : 0u);
	}
}

TEST(V4l2DmabufInput, ADeviceThatImportsNoDmabufGoesOverToItsOwnBuffersWithoutLosingAFrame)
{
	SimulatedDevice device("{\"faults\": {\"dmabufImportRefused\": true}}");
	const H264Settings settings = settingsOf(320, 240, 1000);
	const InPlaceRun run = encodeInPlace(device, settings, kDeviceLayout, 6);

	expectEveryFrame(run, settings, 6);
	// The camera's buffer, then a staging dma-buf, refused once each; then the device's own.
	std::vector<std::string> queued;
	for (const TracedCall &call : run.outputQueued)
		queued.push_back(call.memory + " " + call.result);
	EXPECT_EQ(queued, (std::vector<std::string>{ "DMABUF -22", "DMABUF -22", " 0", " 0", " 0",
						     " 0", " 0", " 0" }));
	EXPECT_EQ(run.outputQueued[0].fd, run.cameraFds[0]);
	EXPECT_NE(run.outputQueued[1].fd, run.cameraFds[0]);
	const auto off = std::find(run.calls.begin(), run.calls.end(), "VIDIOC_STREAMOFF OUTPUT");
	ASSERT_NE(off, run.calls.end());
	EXPECT_EQ(*(off + 1), "VIDIOC_REQBUFS OUTPUT");
	EXPECT_EQ(*(off + 2), "VIDIOC_REQBUFS OUTPUT");
	EXPECT_EQ(*(off + 3), "VIDIOC_STREAMON OUTPUT");
}

TEST(V4l2DmabufInput, TheDevicesFaultsGiveEveryCameraBufferBack)
{
	const H264Settings settings = settingsOf(320, 240, 1000);
	{
		SCOPED_TRACE("a dequeue error");
		SimulatedDevice device("{\"faults\": {\"dequeueErrors\": [2]}}");
		const InPlaceRun run = encodeInPlace(device, settings, kDeviceLayout, 6);
		EXPECT_EQ(sequencesOf(run), (std::vector<uint32_t>{ 0, 1, 3, 4, 5 }));
		ASSERT_EQ(run.units.size(), 5u);
		EXPECT_TRUE(run.units[2].keyframe);
		EXPECT_EQ(run.released, 6u);
		// The frames after the failed one are still read where the camera put them.
		ASSERT_EQ(run.outputQueued.size(), 6u);
		EXPECT_EQ(run.outputQueued[5].fd, run.cameraFds[5]);
	}
	{
		SCOPED_TRACE("the device going away");
		SimulatedDevice device("{\"faults\": {\"goneAfter\": 3}}");
		const InPlaceRun run = encodeInPlace(
			device, settings, kDeviceLayout, 8, [settings](std::string &reason) {
				return lcam::createOpenh264Codec(settings, reason);
			});
		// 0 to 2 from the device, 3 lost with it, 4 on from openh264.
		EXPECT_EQ(sequencesOf(run), (std::vector<uint32_t>{ 0, 1, 2, 4, 5, 6, 7 }));
		EXPECT_EQ(run.released, 8u);
	}
}

TEST(V4l2DmabufInput, ADeviceThatPadsItsRowsEncodesTheStreamsSizeAndReadsAPaddedCameraFrame)
{
	// As bcm2835-codec: S_FMT gives 240 rows for 232, and the crop makes the picture 232 rows.
	struct Case {
		const char *name;
		CameraLayout layout;
		bool inPlace;
	};
	const Case cases[] = {
		{ "a camera that pads as much", { 320, 240 }, true },
		{ "a camera that does not pad", { 320, 232 }, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SimulatedDevice device("{\"alignedFormatHeight\": true}");
		const H264Settings settings = settingsOf(320, 232, 30);
		const InPlaceRun run = encodeInPlace(device, settings, c.layout, 4);

		expectEveryFrame(run, settings, 4);
		h264test::Decoder decoder;
		std::vector<uint8_t> decoded;
		int w = 0, h = 0;
		ASSERT_TRUE(decoder.decode(run.units[0].bytes.data(), run.units[0].bytes.size(),
					   decoded, w, h));
		EXPECT_EQ(w, 320);
		EXPECT_EQ(h, 232);
		EXPECT_NE(
			std::find(run.calls.begin(), run.calls.end(), "VIDIOC_S_SELECTION OUTPUT"),
			run.calls.end());
		for (const TracedCall &call : run.outputQueued)
			EXPECT_EQ(isCameraFd(run, call.fd), c.inPlace) << "fd " << call.fd;
	}
}

TEST(V4l2RawLayout, ACameraFrameIsReadInPlaceOnlyWhereItsPlanesAreTheDevicesLayout)
{
	// The simulated device's 320x240 YUV420: 320-byte rows, chroma after 240 rows.
	lcam::V4l2RawLayout device;
	device.format = V4L2_PIX_FMT_YUV420;
	device.width = 320;
	device.height = 240;
	device.stride = 320;
	device.lumaRows = 240;
	device.frameBytes = 320 * 240 * 3 / 2;
	const std::vector<uint8_t> packed = picture(320, 240, 0);
	struct Case {
		const char *name;
		CameraLayout layout;
		lcam::ChromaLayout chroma;
		uint32_t deviceFormat;
		const char *problem; // empty: read in place
	};
	const Case cases[] = {
		{ "the device's layout", kDeviceLayout, lcam::ChromaLayout::Planar,
		  V4L2_PIX_FMT_YUV420, "" },
		{ "rows of another stride",
		  { 384, 240 },
		  lcam::ChromaLayout::Planar,
		  V4L2_PIX_FMT_YUV420,
		  "the camera's rows are 384 bytes apart, the device's 320" },
		{ "chroma after more rows",
		  { 320, 256 },
		  lcam::ChromaLayout::Planar,
		  V4L2_PIX_FMT_YUV420,
		  "the camera's chroma follows 256 rows of luma, the device reads it after 240" },
		{ "separate buffers",
		  { 320, 240, true },
		  lcam::ChromaLayout::Planar,
		  V4L2_PIX_FMT_YUV420,
		  "the camera's planes are in separate buffers" },
		{ "a short buffer",
		  { 320, 240, false, 1 },
		  lcam::ChromaLayout::Planar,
		  V4L2_PIX_FMT_YUV420,
		  "the camera's buffer of 115199 bytes is shorter than the device's frame of 115200 "
		  "from byte 0" },
		{ "a device of NV12", kDeviceLayout, lcam::ChromaLayout::Planar, V4L2_PIX_FMT_NV12,
		  "the device reads NV12, the camera gives planar YUV420" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		CameraBuffer buffer(packed, 320, 240, c.layout);
		buffer.planes.chroma = c.chroma;
		lcam::V4l2RawLayout layout = device;
		layout.format = c.deviceFormat;
		const lcam::DmabufPlacement placement = lcam::placeInDmabuf(buffer.planes, layout);
		EXPECT_EQ(placement.problem, c.problem);
		if (*c.problem) {
			EXPECT_EQ(placement.fd, -1);
			continue;
		}
		EXPECT_EQ(placement.fd, buffer.fd());
		EXPECT_EQ(placement.offset, 0u);
		EXPECT_EQ(placement.bytes, device.frameBytes);
	}

	// A frame in the process's own memory has no dma-buf to give.
	lcam::YuvPlanes copy = lcam::packedYuv420Planes(packed.data(), 320, 240);
	EXPECT_EQ(lcam::placeInDmabuf(copy, device).problem, "the frame is not in a dma-buf");
}
