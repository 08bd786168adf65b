// Tests of the H.264 encoder against real openh264: the stream decodes to the frames queued,
// keyframes carry their parameter sets, order, back-pressure and shutdown.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/diagnostics.h"
#include "lcam/frame_copy.h"
#include "lcam/h264_encoder.h"
#include "test/cpp/h264_stream.h"

using lcam::ChromaLayout;
using lcam::Frame;
using lcam::FrameCallback;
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

std::unique_ptr<H264Encoder> makeEncoder(const H264Settings &settings,
					 size_t queueSize = H264Encoder::kQueueSize)
{
	std::string error;
	std::unique_ptr<lcam::H264Codec> codec = lcam::createOpenh264Codec(settings, error);
	if (!codec) {
		ADD_FAILURE() << error;
		return nullptr;
	}
	return std::make_unique<H264Encoder>(std::move(codec), settings, queueSize);
}

bool isKeyframeUnit(const std::vector<int> &types)
{
	// Parameter sets first, then the IDR slice.
	return types.size() >= 3 && types[0] == 7 && types[1] == 8 &&
	       std::find(types.begin(), types.end(), 5) != types.end();
}

} // namespace

TEST(H264EncoderStream, DecodesFrameForFrameWithKeyframesAtTheInterval)
{
	ASSERT_TRUE(lcam::openh264Available());
	constexpr uint32_t w = 320, h = 240;
	constexpr unsigned kFrames = 25, kInterval = 10;
	auto encoder = makeEncoder(settingsOf(w, h, kInterval));
	ASSERT_TRUE(encoder);
	UnitSink sink;
	encoder->start();
	std::vector<std::vector<uint8_t>> sources;
	for (unsigned n = 0; n < kFrames; n++) {
		sources.push_back(picture(w, h, n));
		encoder->enqueue(planesOf(sources.back(), w, h), 1000000000ull + n * 33333333ull, n,
				 sink.callback());
	}
	ASSERT_TRUE(sink.waitFor(kFrames));
	encoder->stop();

	h264test::Decoder decoder;
	const std::vector<Unit> units = sink.units();
	ASSERT_EQ(units.size(), kFrames);
	for (unsigned n = 0; n < kFrames; n++) {
		SCOPED_TRACE("frame " + std::to_string(n));
		const Unit &unit = units[n];
		EXPECT_EQ(unit.type, StreamType::H264);
		EXPECT_EQ(unit.sequence, n);
		EXPECT_EQ(unit.timestamp, 1000000000ull + n * 33333333ull);
		const bool due = n % kInterval == 0;
		EXPECT_EQ(unit.keyframe, due);
		const std::vector<int> types =
			h264test::nalTypes(unit.bytes.data(), unit.bytes.size());
		if (due)
			EXPECT_TRUE(isKeyframeUnit(types));
		else
			EXPECT_EQ(types, std::vector<int>{ 1 });

		std::vector<uint8_t> decoded;
		int dw = 0, dh = 0;
		ASSERT_TRUE(decoder.decode(unit.bytes.data(), unit.bytes.size(), decoded, dw, dh));
		ASSERT_EQ(dw, int(w));
		ASSERT_EQ(dh, int(h));
		EXPECT_GT(h264test::psnr(decoded.data(), sources[n].data(), size_t(w) * h), 30.0);
		EXPECT_GT(h264test::psnr(decoded.data() + w * h, sources[n].data() + w * h,
					 size_t(w) * h / 2),
			  30.0);
	}
}

TEST(H264EncoderStream, InterleavedAndPaddedPlanesEncodeTheSamePicture)
{
	// An NV12 frame with padded rows, as an ISP gives it, is packed into planar 4:2:0 in the
	// one copy: the decoded picture matches the planar source.
	constexpr uint32_t w = 160, h = 96, stride = 192;
	const std::vector<uint8_t> source = picture(w, h, 3);
	std::vector<uint8_t> nv12(size_t(stride) * h * 3 / 2, 0xee);
	const uint8_t *cb = source.data() + w * h, *cr = cb + (w / 2) * (h / 2);
	for (uint32_t y = 0; y < h; y++)
		std::memcpy(&nv12[size_t(y) * stride], &source[size_t(y) * w], w);
	uint8_t *pairs = nv12.data() + size_t(stride) * h;
	for (uint32_t y = 0; y < h / 2; y++)
		for (uint32_t x = 0; x < w / 2; x++) {
			pairs[size_t(y) * stride + 2 * x] = cb[y * (w / 2) + x];
			pairs[size_t(y) * stride + 2 * x + 1] = cr[y * (w / 2) + x];
		}
	const YuvPlanes planes{ { nv12.data(), pairs, nullptr },
				{ stride, stride, 0 },
				ChromaLayout::CbCr };

	auto encoder = makeEncoder(settingsOf(w, h));
	ASSERT_TRUE(encoder);
	UnitSink sink;
	encoder->start();
	encoder->enqueue(planes, 0, 0, sink.callback());
	ASSERT_TRUE(sink.waitFor(1));
	encoder->stop();

	EXPECT_GT(h264test::decodedPsnr(sink.units()[0].bytes, source), 30.0);
}

TEST(H264EncoderStream, PaddedPlanarPlanesAreEncodedInPlaceAndLetGoBeforeTheCallback)
{
	// A planar frame with padded rows whose chroma stride is not half the luma one, as a
	// camera's buffer gives it: read where it is, and its holder let go once it is encoded, so
	// that the camera has its request back while the consumer still takes the frame.
	constexpr uint32_t w = 160, h = 96, lumaStride = 192, chromaStride = 128;
	const std::vector<uint8_t> source = picture(w, h, 3);
	std::vector<uint8_t> padded(size_t(lumaStride) * h + size_t(chromaStride) * h, 0xee);
	uint8_t *cbOut = padded.data() + size_t(lumaStride) * h;
	uint8_t *crOut = cbOut + size_t(chromaStride) * (h / 2);
	const YuvPlanes packed = planesOf(source, w, h);
	for (uint32_t y = 0; y < h; y++)
		std::memcpy(&padded[size_t(y) * lumaStride], packed.data[0] + size_t(y) * w, w);
	for (uint32_t y = 0; y < h / 2; y++) {
		std::memcpy(cbOut + size_t(y) * chromaStride, packed.data[1] + y * (w / 2), w / 2);
		std::memcpy(crOut + size_t(y) * chromaStride, packed.data[2] + y * (w / 2), w / 2);
	}
	const YuvPlanes planes{ { padded.data(), cbOut, crOut },
				{ lumaStride, chromaStride, chromaStride } };

	auto encoder = makeEncoder(settingsOf(w, h));
	ASSERT_TRUE(encoder);
	std::atomic<bool> held{ true };
	bool heldAtDelivery = true;
	UnitSink sink;
	const FrameCallback collect = sink.callback();
	const FrameCallback callback = [&](StreamType type, const Frame &frame) {
		heldAtDelivery = held.load();
		collect(type, frame);
	};
	encoder->start();
	// Interleaved chroma needs the copy that splits it; so does a frame it cannot read.
	const YuvPlanes interleaved{ { padded.data(), cbOut, nullptr },
				     { lumaStride, lumaStride, 0 },
				     ChromaLayout::CbCr };
	const YuvPlanes shortRows{ { padded.data(), cbOut, crOut }, { w - 2, w / 2, w / 2 } };
	for (const YuvPlanes &refused : { interleaved, shortRows })
		EXPECT_FALSE(
			encoder->enqueueInPlace(refused, 0, 0, callback, std::make_shared<int>(0)));
	std::shared_ptr<const void> holder(nullptr, [&](const void *) { held = false; });
	ASSERT_TRUE(encoder->enqueueInPlace(planes, 0, 0, callback, std::move(holder)));
	ASSERT_TRUE(sink.waitFor(1));
	EXPECT_FALSE(heldAtDelivery);
	EXPECT_EQ(encoder->heldBytes(), 0u) << "nothing copied";
	encoder->stop();
	// A stopped encoder takes nothing in place.
	EXPECT_FALSE(encoder->enqueueInPlace(planes, 1, 1, callback, std::make_shared<int>(0)));

	EXPECT_GT(h264test::decodedPsnr(sink.units()[0].bytes, source), 30.0);
}

TEST(H264EncoderStream, RequestedKeyframeComesNextWithItsParameterSets)
{
	constexpr uint32_t w = 160, h = 96;
	auto encoder = makeEncoder(settingsOf(w, h, 1000));
	ASSERT_TRUE(encoder);
	UnitSink sink;
	encoder->start();
	const std::vector<uint8_t> source = picture(w, h, 0);
	for (unsigned n = 0; n < 3; n++)
		encoder->enqueue(planesOf(source, w, h), n, n, sink.callback());
	ASSERT_TRUE(sink.waitFor(3));
	encoder->requestKeyframe();
	encoder->enqueue(planesOf(source, w, h), 3, 3, sink.callback());
	encoder->enqueue(planesOf(source, w, h), 4, 4, sink.callback());
	ASSERT_TRUE(sink.waitFor(5));
	encoder->stop();

	const std::vector<Unit> units = sink.units();
	const std::vector<bool> keyframes{ units[0].keyframe, units[1].keyframe, units[2].keyframe,
					   units[3].keyframe, units[4].keyframe };
	EXPECT_EQ(keyframes, (std::vector<bool>{ true, false, false, true, false }));
	EXPECT_TRUE(
		isKeyframeUnit(h264test::nalTypes(units[3].bytes.data(), units[3].bytes.size())));

	// A start after a stop begins with a keyframe: a viewer joining there can decode.
	encoder->start();
	encoder->enqueue(planesOf(source, w, h), 5, 5, sink.callback());
	ASSERT_TRUE(sink.waitFor(6));
	encoder->stop();
	EXPECT_TRUE(sink.units()[5].keyframe);
}

struct ProfileCase {
	H264Profile profile;
	int profileIdc;
};

class H264EncoderProfile : public ::testing::TestWithParam<ProfileCase>
{
};

TEST_P(H264EncoderProfile, SequenceParameterSetNamesTheProfile)
{
	constexpr uint32_t w = 160, h = 96;
	auto encoder = makeEncoder(settingsOf(w, h, 30, GetParam().profile));
	ASSERT_TRUE(encoder);
	UnitSink sink;
	encoder->start();
	const std::vector<uint8_t> source = picture(w, h, 0);
	encoder->enqueue(planesOf(source, w, h), 0, 0, sink.callback());
	ASSERT_TRUE(sink.waitFor(1));
	encoder->stop();
	const Unit unit = sink.units()[0];
	EXPECT_EQ(h264test::profileIdc(unit.bytes.data(), unit.bytes.size()),
		  GetParam().profileIdc);
	// openh264's own decoder takes baseline streams only: ffmpeg decodes the others in the
	// JavaScript suite.
	if (GetParam().profile == H264Profile::Baseline) {
		h264test::Decoder decoder;
		std::vector<uint8_t> decoded;
		int dw, dh;
		EXPECT_TRUE(decoder.decode(unit.bytes.data(), unit.bytes.size(), decoded, dw, dh));
	}
}

INSTANTIATE_TEST_SUITE_P(Profiles, H264EncoderProfile,
			 ::testing::Values(ProfileCase{ H264Profile::Baseline, 66 },
					   ProfileCase{ H264Profile::Main, 77 },
					   ProfileCase{ H264Profile::High, 100 }));

TEST(H264EncoderSetup, SizesThatCannotBeEncodedAreRefusedWithTheReason)
{
	struct Case {
		uint32_t width, height;
		const char *reason;
	};
	for (const Case &c : { Case{ 0, 240, "is empty" }, Case{ 321, 240, "is odd" },
			       Case{ 16384, 240, "exceeds H.264's limit" } }) {
		std::string error;
		EXPECT_EQ(lcam::createOpenh264Codec(settingsOf(c.width, c.height), error), nullptr);
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
	}
}

namespace {

// A session that blocks inside encode() until released (or, frame by frame, allowed), and counts
// its frames: lets a test fill the queue while the worker is known to be busy.
class HeldCodec : public lcam::H264Codec
{
public:
	const char *name() const override { return "held"; }
	bool encode(const YuvPlanes &, uint64_t, bool keyframe, lcam::AccessUnit &out,
		    std::string &) override
	{
		std::unique_lock<std::mutex> lock(mutex);
		const unsigned frame = ++entered;
		changed.notify_all();
		changed.wait(lock, [&] { return released || frame <= allowed; });
		out.bytes.assign({ 0, 0, 0, 1, 0x65 });
		out.keyframe = keyframe;
		return true;
	}
	void release()
	{
		std::lock_guard<std::mutex> lock(mutex);
		released = true;
		changed.notify_all();
	}
	// The next frame (and any one waiting) may finish its encode.
	void allowOne()
	{
		std::lock_guard<std::mutex> lock(mutex);
		allowed++;
		changed.notify_all();
	}
	bool waitEntered(unsigned count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, kWaitLimit, [&] { return entered >= count; });
	}

	std::mutex mutex;
	std::condition_variable changed;
	unsigned entered = 0;
	unsigned allowed = 0;
	bool released = false;
};

// A session that takes a while over each frame, as a real one does, so that a faster producer
// keeps the queue full.
class SlowCodec : public lcam::H264Codec
{
public:
	const char *name() const override { return "slow"; }
	bool encode(const YuvPlanes &, uint64_t, bool keyframe, lcam::AccessUnit &out,
		    std::string &) override
	{
		std::this_thread::sleep_for(std::chrono::microseconds(200));
		out.bytes.assign({ 0, 0, 0, 1, uint8_t(keyframe ? 0x65 : 0x41) });
		out.keyframe = keyframe;
		return true;
	}
};

// A session whose every other frame fails.
class FlakyCodec : public lcam::H264Codec
{
public:
	const char *name() const override { return "flaky"; }
	bool encode(const YuvPlanes &, uint64_t, bool keyframe, lcam::AccessUnit &out,
		    std::string &error) override
	{
		if (calls++ % 2 == 1) {
			error = "the device lost the frame";
			return false;
		}
		out.bytes.assign({ 0, 0, 0, 1, uint8_t(keyframe ? 0x65 : 0x41) });
		out.keyframe = keyframe;
		return true;
	}
	unsigned calls = 0;
};

// An encoder of small frames on a HeldCodec, its worker holding frame 0 inside the encode.
struct HeldWorker {
	static constexpr uint32_t w = 64, h = 32;

	explicit HeldWorker(size_t queueSize)
		: codec(new HeldCodec), source(picture(w, h, 0)),
		  encoder(std::unique_ptr<HeldCodec>(codec), settingsOf(w, h), queueSize)
	{
		encoder.setStoppingHandler([this] { codec->release(); });
		encoder.start();
		enqueue(0);
		EXPECT_TRUE(codec->waitEntered(1));
	}
	void enqueue(uint32_t n) { encoder.enqueue(planesOf(source, w, h), n, n, sink.callback()); }

	HeldCodec *codec; // owned by the encoder
	UnitSink sink;
	const std::vector<uint8_t> source;
	H264Encoder encoder; // last: gone before the sink its callbacks write to
};

} // namespace

TEST(H264EncoderLifecycle, FullQueueHoldsTheProducerAndStopReleasesItDroppingTheQueue)
{
	HeldWorker held(2);
	H264Encoder &encoder = held.encoder;
	// Two wait in the queue; the producer of the fourth waits for room.
	held.enqueue(1);
	held.enqueue(2);
	EXPECT_GT(encoder.heldBytes(), 0u);
	std::atomic<bool> returned{ false };
	std::thread producer([&] {
		held.enqueue(3);
		returned = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(returned);

	encoder.stop();
	producer.join();
	EXPECT_TRUE(returned);
	// The frame the worker held is delivered; the queued ones and the waiting one are not.
	const std::vector<Unit> units = held.sink.units();
	ASSERT_EQ(units.size(), 1u);
	EXPECT_EQ(units[0].sequence, 0u);
	EXPECT_EQ(encoder.heldBytes(), 0u);

	// Stopped, frames are dropped without a callback.
	held.enqueue(4);
	EXPECT_EQ(held.sink.units().size(), 1u);
}

TEST(H264EncoderLifecycle, AProducerHeldByAFullQueueGoesOnOnceHalfOfItIsTaken)
{
	constexpr uint32_t queueSize = 4;
	HeldWorker held(queueSize);
	for (uint32_t n = 1; n <= queueSize; n++)
		held.enqueue(n);
	std::atomic<bool> returned{ false };
	std::thread producer([&] {
		held.enqueue(queueSize + 1);
		returned = true;
	});

	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	ASSERT_FALSE(returned);
	// One frame taken from the full queue: the producer still waits.
	held.codec->allowOne();
	ASSERT_TRUE(held.codec->waitEntered(2));
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(returned);
	// Half of it taken: the producer goes on while two frames are still queued.
	held.codec->allowOne();
	ASSERT_TRUE(held.codec->waitEntered(3));
	const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
	while (!returned && std::chrono::steady_clock::now() < limit)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_TRUE(returned);
	EXPECT_EQ(held.sink.units().size(), 2u);

	held.codec->release();
	EXPECT_TRUE(held.sink.waitFor(queueSize + 2));
	held.encoder.stop();
	producer.join();
	const std::vector<Unit> units = held.sink.units();
	ASSERT_EQ(units.size(), queueSize + 2);
	for (size_t i = 0; i < units.size(); i++)
		EXPECT_EQ(units[i].sequence, i);
}

TEST(H264EncoderLifecycle, EveryFrameOfAProducerKeptWaitingArrivesInOrderAtEveryQueueSize)
{
	constexpr uint32_t w = 64, h = 32;
	const std::vector<uint8_t> source = picture(w, h, 0);
	for (size_t queueSize : { 1, 2, 3, 8 }) {
		SCOPED_TRACE("queue of " + std::to_string(queueSize));
		H264Encoder encoder(std::make_unique<SlowCodec>(), settingsOf(w, h), queueSize);
		UnitSink sink;
		encoder.start();
		const uint32_t frames = uint32_t(queueSize) * 6 + 3;
		std::thread producer([&] {
			for (uint32_t n = 0; n < frames; n++)
				encoder.enqueue(planesOf(source, w, h), n, n, sink.callback());
		});
		// A producer never woken again would leave the rest of the frames unsent: stop()
		// then lets it go, and the count below fails.
		const bool all = sink.waitFor(frames);
		encoder.stop();
		producer.join();
		EXPECT_TRUE(all);
		const std::vector<Unit> units = sink.units();
		EXPECT_EQ(units.size(), frames);
		for (size_t i = 0; i < units.size(); i++)
			EXPECT_EQ(units[i].sequence, i);
	}
}

TEST(H264EncoderLifecycle, AFailedFrameIsReportedAndTheNextOneIsAKeyframe)
{
	constexpr uint32_t w = 64, h = 32;
	H264Encoder encoder(std::make_unique<FlakyCodec>(), settingsOf(w, h, 1000));
	UnitSink sink;
	encoder.start();
	const std::vector<uint8_t> source = picture(w, h, 0);
	for (unsigned n = 0; n < 4; n++)
		encoder.enqueue(planesOf(source, w, h), n, n, sink.callback());
	// Frames 1 and 3 fail: 0 and 2 arrive, and 2 starts the stream again.
	ASSERT_TRUE(sink.waitFor(2));
	encoder.stop();
	const std::vector<Unit> units = sink.units();
	ASSERT_EQ(units.size(), 2u);
	EXPECT_EQ(units[0].sequence, 0u);
	EXPECT_TRUE(units[0].keyframe);
	EXPECT_EQ(units[1].sequence, 2u);
	EXPECT_TRUE(units[1].keyframe);
}

TEST(H264EncoderLifecycle, DestructionWhileRunningJoinsTheWorker)
{
	constexpr uint32_t w = 320, h = 240;
	auto encoder = makeEncoder(settingsOf(w, h));
	ASSERT_TRUE(encoder);
	UnitSink sink;
	encoder->start();
	const std::vector<uint8_t> source = picture(w, h, 0);
	for (unsigned n = 0; n < 6; n++)
		encoder->enqueue(planesOf(source, w, h), n, n, sink.callback());
	encoder.reset();
	// Whatever was delivered came in order.
	const std::vector<Unit> units = sink.units();
	for (size_t i = 0; i < units.size(); i++)
		EXPECT_EQ(units[i].sequence, i);
}

TEST(H264EncoderLifecycle, WaitUntilDeliveredWaitsForEveryQueuedFrameAndStopEndsIt)
{
	constexpr uint32_t w = 64, h = 32;
	const std::vector<uint8_t> source = picture(w, h, 0);
	{
		// Frames that fail count as done: the wait ends once all four were taken.
		H264Encoder encoder(std::make_unique<FlakyCodec>(), settingsOf(w, h, 1000));
		UnitSink sink;
		encoder.start();
		for (unsigned n = 0; n < 4; n++)
			encoder.enqueue(planesOf(source, w, h), n, n, sink.callback());
		encoder.waitUntilDelivered();
		EXPECT_EQ(sink.units().size(), 2u);
		encoder.stop();
	}
	// A worker that holds its frame keeps the waiter waiting until stop().
	HeldWorker worker(H264Encoder::kQueueSize);
	H264Encoder &encoder = worker.encoder;
	// A frame read in place that stop() drops lets its holder go with it.
	std::atomic<bool> held{ true };
	std::shared_ptr<const void> holder(nullptr, [&](const void *) { held = false; });
	ASSERT_TRUE(encoder.enqueueInPlace(planesOf(source, w, h), 1, 1, worker.sink.callback(),
					   std::move(holder)));
	std::atomic<bool> returned{ false };
	std::thread waiter([&] {
		encoder.waitUntilDelivered();
		returned = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(returned);
	EXPECT_TRUE(held);
	encoder.stop();
	waiter.join();
	EXPECT_TRUE(returned);
	EXPECT_FALSE(held);
}
