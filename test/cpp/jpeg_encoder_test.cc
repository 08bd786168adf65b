// Tests of the JPEG encoder against real TurboJPEG: image content, order, back-pressure, shutdown.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "lcam/diagnostics.h"
#include "lcam/jpeg_encoder.h"

using lcam::Frame;
using lcam::FrameCallback;
using lcam::JpegEncoder;
using lcam::StreamType;

namespace {

// Fault injection for TurboJPEG itself: the encoder links against this definition, which
// passes through to the library unless a test asks the compressor to fail.
std::atomic<bool> failCompressorCreation{ false };

} // namespace

extern "C" tjhandle tjInitCompress(void)
{
	using InitFn = tjhandle (*)(void);
	static const InitFn real = reinterpret_cast<InitFn>(dlsym(RTLD_NEXT, "tjInitCompress"));
	if (failCompressorCreation.load() || !real)
		return nullptr;
	return real();
}

namespace {

// Bound on every wait, so a broken encoder fails a test instead of hanging it.
constexpr auto kWaitLimit = std::chrono::seconds(30);
constexpr int32_t kQuality = 90;

// A one-shot event between threads.
class Latch
{
public:
	void signal()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			set_ = true;
		}
		cv_.notify_all();
	}
	bool wait()
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return cv_.wait_for(lock, kWaitLimit, [this] { return set_; });
	}
	bool waitFor(std::chrono::milliseconds limit)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return cv_.wait_for(lock, limit, [this] { return set_; });
	}

private:
	std::mutex mutex_;
	std::condition_variable cv_;
	bool set_ = false;
};

struct Delivered {
	StreamType type;
	uint64_t timestamp;
	uint32_t sequence;
	const uint8_t *data;
	uint64_t size;
	std::shared_ptr<std::vector<uint8_t>> holder;
};

// Collects delivered frames from the worker thread.
class FrameSink
{
public:
	FrameCallback callback()
	{
		return [this](StreamType type, const Frame &frame) {
			record(type, frame);
		};
	}
	void record(StreamType type, const Frame &frame)
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			frames_.push_back({ type, frame.timestamp, frame.sequence, frame.data,
					    frame.size, frame.holder });
		}
		cv_.notify_all();
	}
	bool waitFor(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return cv_.wait_for(lock, kWaitLimit, [&] { return frames_.size() >= count; });
	}
	std::vector<Delivered> frames()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return frames_;
	}
	std::vector<uint32_t> sequences()
	{
		std::vector<uint32_t> result;
		for (const Delivered &frame : frames())
			result.push_back(frame.sequence);
		return result;
	}

private:
	std::mutex mutex_;
	std::condition_variable cv_;
	std::vector<Delivered> frames_;
};

// A frame callback that holds the worker until released: lets a test fill the queue while
// the worker is known to be busy.
struct WorkerHold {
	Latch entered;
	Latch release;

	FrameCallback callback(FrameSink &sink)
	{
		return [this, &sink](StreamType type, const Frame &frame) {
			entered.signal();
			release.wait();
			sink.record(type, frame);
		};
	}
};

// A packed YUV 4:2:0 image whose planes differ clearly: a wave in Y, a horizontal ramp in Cb
// and a vertical ramp in Cr, so a swapped plane or a wrong stride shows in the decoded image.
struct YuvImage {
	uint32_t width, height;
	std::vector<uint8_t> bytes;

	YuvImage(uint32_t w, uint32_t h) : width(w), height(h), bytes(size_t(w) * h * 3 / 2)
	{
		for (uint32_t y = 0; y < h; y++)
			for (uint32_t x = 0; x < w; x++)
				bytes[size_t(y) * w + x] =
					uint8_t(128 + 90 * std::sin(x / 9.0) * std::cos(y / 7.0));
		const uint32_t cw = w / 2, ch = h / 2;
		for (uint32_t y = 0; y < ch; y++)
			for (uint32_t x = 0; x < cw; x++) {
				cb()[size_t(y) * cw + x] = uint8_t(40 + 170 * (x + 0.5) / cw);
				cr()[size_t(y) * cw + x] = uint8_t(40 + 170 * (y + 0.5) / ch);
			}
	}
	const uint8_t *data() const { return bytes.data(); }
	uint8_t *cb() { return bytes.data() + size_t(width) * height; }
	uint8_t *cr() { return cb() + size_t(width) * height / 4; }
};

// Starts the encoder busy: its worker holds job 0 (timestamp and sequence 0) until stop()
// begins and lets it go, then hands it to the sink. False if the worker never took the job.
bool startHeld(JpegEncoder &encoder, WorkerHold &hold, const YuvImage &image, FrameSink &sink)
{
	encoder.setStoppingHandler([&hold] { hold.release.signal(); });
	encoder.start();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 0, 0,
			hold.callback(sink));
	return hold.entered.wait();
}

double psnr(const uint8_t *a, const uint8_t *b, size_t count)
{
	double squared = 0;
	for (size_t i = 0; i < count; i++) {
		const double d = double(a[i]) - double(b[i]);
		squared += d * d;
	}
	if (squared == 0)
		return 99.0;
	return 10.0 * std::log10(255.0 * 255.0 / (squared / count));
}

struct Decoded {
	bool ok = false;
	int width = 0, height = 0, subsamp = -1;
	std::vector<uint8_t> yuv; // packed 4:2:0 as the encoder takes it
};

Decoded decode(const uint8_t *jpeg, size_t size)
{
	Decoded result;
	tjhandle handle = tjInitDecompress();
	if (!handle)
		return result;
	int colorspace = 0;
	if (tjDecompressHeader3(handle, jpeg, size, &result.width, &result.height, &result.subsamp,
				&colorspace) == 0 &&
	    result.width > 0 && result.height > 0) {
		const size_t w = result.width, h = result.height;
		result.yuv.assign(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2), 0);
		unsigned char *planes[3] = { result.yuv.data(), result.yuv.data() + w * h,
					     result.yuv.data() + w * h +
						     ((w + 1) / 2) * ((h + 1) / 2) };
		int strides[3] = { int(w), int((w + 1) / 2), int((w + 1) / 2) };
		result.ok = tjDecompressToYUVPlanes(handle, jpeg, size, planes, int(w), strides,
						    int(h), 0) == 0;
	}
	tjDestroy(handle);
	return result;
}

// Checks that a delivered JPEG decodes to the image that was queued, plane by plane.
void expectMatches(const Delivered &frame, const YuvImage &image)
{
	ASSERT_TRUE(frame.holder);
	Decoded decoded = decode(frame.holder->data(), frame.holder->size());
	ASSERT_TRUE(decoded.ok) << tjGetErrorStr();
	EXPECT_EQ(decoded.width, int(image.width));
	EXPECT_EQ(decoded.height, int(image.height));
	EXPECT_EQ(decoded.subsamp, TJSAMP_420);
	const size_t luma = size_t(image.width) * image.height, chroma = luma / 4;
	EXPECT_GT(psnr(decoded.yuv.data(), image.data(), luma), 30.0) << "Y plane";
	EXPECT_GT(psnr(decoded.yuv.data() + luma, image.data() + luma, chroma), 30.0) << "Cb plane";
	EXPECT_GT(psnr(decoded.yuv.data() + luma + chroma, image.data() + luma + chroma, chroma),
		  30.0)
		<< "Cr plane";
}

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> result;
	size_t begin = 0;
	while (begin < text.size()) {
		size_t end = text.find('\n', begin);
		if (end == std::string::npos)
			end = text.size();
		result.push_back(text.substr(begin, end - begin));
		begin = end + 1;
	}
	return result;
}

// The encoder's lines go through the engine's writer thread, at most one a second per kind:
// a capture starts with no history and ends once everything, counts included, is written.
void beginStderrCapture()
{
	lcam::Diagnostics &diagnostics = lcam::Diagnostics::standardError();
	diagnostics.flush(kWaitLimit);
	diagnostics.forgetHistory();
	testing::internal::CaptureStderr();
}

std::string endStderrCapture()
{
	lcam::Diagnostics &diagnostics = lcam::Diagnostics::standardError();
	EXPECT_TRUE(diagnostics.flush(kWaitLimit));
	diagnostics.forgetHistory();
	return testing::internal::GetCapturedStderr();
}

size_t countFailureLines(const std::string &text)
{
	size_t count = 0;
	for (const std::string &line : lines(text))
		count += line.rfind("JPEG encoding failed: ", 0) == 0 ? 1 : 0;
	return count;
}

TEST(JpegEncoderImage, DecodesToTheQueuedSizeAndContent)
{
	const std::pair<uint32_t, uint32_t> sizes[] = {
		{ 640, 480 }, { 1920, 1080 }, { 2, 2 }, { 18, 14 }, { 100, 36 },
	};
	for (const auto &[width, height] : sizes) {
		SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
		YuvImage image(width, height);
		if (width >= 16 && height >= 16) {
			// The planes must differ, or swapping them would go unnoticed.
			ASSERT_LT(psnr(image.cb(), image.cr(), size_t(width) * height / 4), 20.0);
		}

		FrameSink sink;
		JpegEncoder encoder(33);
		encoder.start();
		encoder.enqueue(image.data(), width, height, kQuality, 7, 3, sink.callback());
		ASSERT_TRUE(sink.waitFor(1));
		encoder.stop();

		const Delivered frame = sink.frames().at(0);
		EXPECT_EQ(frame.data, frame.holder->data());
		EXPECT_EQ(frame.size, frame.holder->size());
		expectMatches(frame, image);
	}
}

// The output buffer is TurboJPEG's own and grows with the images: a tiny frame first, then
// ever larger ones, then a tiny one again all decode to what was queued, and what a worker keeps
// for its output follows the images it made rather than the worst case of 3 bytes a pixel.
TEST(JpegEncoderImage, OutputMemoryGrowsWithTheImagesNotTheWorstCase)
{
	const YuvImage images[] = { YuvImage(2, 2), YuvImage(640, 480), YuvImage(3840, 2160),
				    YuvImage(18, 14) };
	FrameSink sink;
	JpegEncoder encoder(33);
	encoder.start();
	uint32_t sequence = 0;
	for (const YuvImage &image : images)
		encoder.enqueue(image.data(), image.width, image.height, kQuality, 0, sequence++,
				sink.callback());
	ASSERT_TRUE(sink.waitFor(sequence));
	const std::vector<Delivered> frames = sink.frames();
	for (size_t i = 0; i < frames.size(); i++) {
		SCOPED_TRACE("image " + std::to_string(i));
		expectMatches(frames[i], images[i]);
	}

	// All delivered: what is held is the one worker's output buffer, sized by the 4K image.
	const size_t held = encoder.heldBytes();
	EXPECT_GE(held, frames[2].size);
	EXPECT_LT(held, tjBufSize(3840, 2160, TJSAMP_420) / 4);
	encoder.stop();
	EXPECT_EQ(encoder.heldBytes(), 0u);
}

// Each image lands in bytes the worker made ready after the frame before (a little larger than
// that image), or in a copy where it does not suit them: whichever, an image of the same frame
// comes out byte for byte the same, of its own length, as the sizes go up and down.
TEST(JpegEncoderImage, ImagesOfVaryingSizeKeepTheirExactBytes)
{
	YuvImage plain(640, 480);
	YuvImage busy = plain;
	// Noise over a band of the picture: an image some tens of percent larger.
	uint32_t noise = 12345;
	for (size_t i = 0; i < size_t(640) * 120; i++) {
		noise = noise * 1103515245u + 12345u;
		busy.bytes[size_t(640) * 180 + i] = uint8_t(noise >> 24);
	}
	const YuvImage tiny(32, 16);
	const YuvImage *sequence[] = { &plain, &plain, &busy, &busy, &plain, &tiny, &busy, &plain };

	FrameSink sink;
	JpegEncoder encoder(33);
	encoder.start();
	uint32_t count = 0;
	for (const YuvImage *image : sequence) {
		encoder.enqueue(image->data(), image->width, image->height, kQuality, 0, count++,
				sink.callback());
		// One at a time, so that each image finds what the worker prepared after the last.
		ASSERT_TRUE(sink.waitFor(count));
	}
	encoder.stop();
	const std::vector<Delivered> frames = sink.frames();
	ASSERT_GT(frames[2].size, frames[0].size + frames[0].size / 8);
	std::map<const YuvImage *, std::vector<uint8_t>> first;
	for (size_t i = 0; i < frames.size(); i++) {
		SCOPED_TRACE("image " + std::to_string(i));
		EXPECT_EQ(frames[i].data, frames[i].holder->data());
		EXPECT_EQ(frames[i].size, frames[i].holder->size());
		std::vector<uint8_t> bytes(frames[i].data, frames[i].data + frames[i].size);
		auto [known, added] = first.emplace(sequence[i], bytes);
		if (added)
			expectMatches(frames[i], *sequence[i]);
		else
			EXPECT_EQ(bytes, known->second);
	}
}

TEST(JpegEncoderImage, StridedPlanesGiveTheSameImageAsPacked)
{
	const uint32_t width = 320, height = 240;
	YuvImage image(width, height);

	// The same planes with padded rows; the padding holds bytes that must never show.
	const uint32_t strides[3] = { width + 64, width / 2 + 40, width / 2 + 8 };
	const uint32_t rows[3] = { height, height / 2, height / 2 };
	const uint8_t *packed[3] = { image.data(), image.cb(), image.cr() };
	const uint32_t rowBytes[3] = { width, width / 2, width / 2 };
	std::vector<uint8_t> padded[3];
	lcam::YuvPlanes planes{};
	for (int p = 0; p < 3; p++) {
		padded[p].assign(size_t(strides[p]) * rows[p], 0xee);
		for (uint32_t y = 0; y < rows[p]; y++)
			std::memcpy(padded[p].data() + size_t(y) * strides[p],
				    packed[p] + size_t(y) * rowBytes[p], rowBytes[p]);
		planes.data[p] = padded[p].data();
		planes.stride[p] = strides[p];
	}

	// Read in place, the planes stay with their owner (source) while they are compressed and
	// the frame is handed on, and go back once it has been, with the encoder still running.
	std::atomic<bool> sourceHeld{ true };
	std::shared_ptr<const void> source(nullptr, [&](const void *) { sourceHeld = false; });
	bool heldAtDelivery = true;
	FrameSink sink;
	auto inPlaceCallback = [&](StreamType type, const Frame &frame) {
		heldAtDelivery = sourceHeld.load();
		sink.record(type, frame);
	};

	JpegEncoder encoder(33);
	encoder.start();
	encoder.enqueue(image.data(), width, height, kQuality, 1, 1, sink.callback());
	encoder.enqueue(planes, width, height, kQuality, 2, 2, sink.callback());
	ASSERT_TRUE(encoder.enqueueInPlace(planes, width, height, kQuality, 3, 3, inPlaceCallback,
					   std::move(source)));
	ASSERT_TRUE(sink.waitFor(3));
	const auto givenUp = std::chrono::steady_clock::now() + kWaitLimit;
	while (sourceHeld.load() && std::chrono::steady_clock::now() < givenUp)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_FALSE(sourceHeld.load()) << "the planes were kept after their frame was delivered";
	encoder.stop();

	const auto frames = sink.frames();
	EXPECT_EQ(*frames[0].holder, *frames[1].holder);
	EXPECT_EQ(*frames[0].holder, *frames[2].holder);
	expectMatches(frames[1], image);
	EXPECT_TRUE(heldAtDelivery);
}

// Interleaved chroma cannot be compressed in place, nor planes that cannot be read as the frame:
// the encoder says so and leaves the source with the caller, who copies instead.
TEST(JpegEncoderImage, PlanesThatNeedTheCopyAreNotTakenInPlace)
{
	const YuvImage image(64, 48);
	lcam::YuvPlanes interleaved{ { image.data(), image.data() + 64 * 48, nullptr },
				     { 64, 64, 0 },
				     lcam::ChromaLayout::CbCr };
	lcam::YuvPlanes shortRows{ { image.data(), image.data() + 64 * 48,
				     image.data() + 64 * 48 * 5 / 4 },
				   { 32, 32, 32 } };
	FrameSink sink;
	JpegEncoder encoder(33);
	encoder.start();
	for (const lcam::YuvPlanes &planes : { interleaved, shortRows }) {
		auto source = std::make_shared<int>(0);
		EXPECT_FALSE(encoder.enqueueInPlace(planes, 64, 48, kQuality, 1, 1, sink.callback(),
						    source));
		EXPECT_EQ(source.use_count(), 1);
	}
	encoder.stop();
	EXPECT_TRUE(sink.frames().empty());
}

TEST(JpegEncoderDelivery, KeepsOrderTimestampsSequencesAndStreamType)
{
	const YuvImage image(64, 48);
	const uint32_t count = 60;
	FrameSink sink;
	JpegEncoder encoder(33);
	encoder.start();
	for (uint32_t i = 0; i < count; i++)
		encoder.enqueue(image.data(), image.width, image.height, kQuality,
				1'000'000'000'000ull + i * 33'333'333ull, 500 + i, sink.callback());
	ASSERT_TRUE(sink.waitFor(count));
	encoder.stop();

	const auto frames = sink.frames();
	ASSERT_EQ(frames.size(), count);
	for (uint32_t i = 0; i < count; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(frames[i].type, StreamType::Jpeg);
		EXPECT_EQ(frames[i].sequence, 500 + i);
		EXPECT_EQ(frames[i].timestamp, 1'000'000'000'000ull + i * 33'333'333ull);
		ASSERT_GE(frames[i].size, 2u);
		EXPECT_EQ(frames[i].data[0], 0xff);
		EXPECT_EQ(frames[i].data[1], 0xd8);
	}
}

TEST(JpegEncoderDelivery, BytesOutliveLaterJobsAndTheEncoder)
{
	const YuvImage first(96, 64);
	const YuvImage other(32, 32);
	FrameSink sink;
	std::shared_ptr<std::vector<uint8_t>> kept;
	{
		JpegEncoder encoder(4);
		encoder.start();
		encoder.enqueue(first.data(), first.width, first.height, kQuality, 1, 1,
				[&kept](StreamType, const Frame &frame) { kept = frame.holder; });
		for (uint32_t i = 0; i < 8; i++)
			encoder.enqueue(other.data(), other.width, other.height, kQuality, 2, 2,
					sink.callback());
		ASSERT_TRUE(sink.waitFor(8));
	}
	ASSERT_TRUE(kept);
	Delivered frame{ StreamType::Jpeg, 1, 1, kept->data(), kept->size(), kept };
	expectMatches(frame, first);
}

// Several workers: jobs of very different encode times (a large frame beside tiny ones, with
// their own qualities) still reach the callback in the order they were queued, one callback at
// a time, each with its own image.
TEST(JpegEncoderThreads, DeliverInQueueOrderWhateverWorkerFinishesFirst)
{
	const YuvImage large(1280, 720), tiny(16, 16);
	for (unsigned int threads : { 2u, 4u }) {
		SCOPED_TRACE(std::to_string(threads) + " threads");
		constexpr uint32_t kJobs = 48;
		FrameSink sink;
		std::atomic<int> inside{ 0 };
		std::atomic<bool> overlapped{ false };
		JpegEncoder encoder(8, threads);
		ASSERT_EQ(encoder.threads(), threads);
		FrameCallback callback = [&](StreamType type, const Frame &frame) {
			if (inside.fetch_add(1) != 0)
				overlapped = true;
			sink.record(type, frame);
			inside.fetch_sub(1);
		};
		encoder.start();
		for (uint32_t i = 0; i < kJobs; i++) {
			const YuvImage &image = i % 4 == 0 ? large : tiny;
			encoder.enqueue(image.data(), image.width, image.height, i % 3 ? 90 : 20,
					1000 + i, i, callback);
		}
		ASSERT_TRUE(sink.waitFor(kJobs));
		encoder.stop();

		EXPECT_FALSE(overlapped.load()) << "two callbacks ran at once";
		const auto frames = sink.frames();
		ASSERT_EQ(frames.size(), kJobs);
		for (uint32_t i = 0; i < kJobs; i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(frames[i].sequence, i);
			EXPECT_EQ(frames[i].timestamp, 1000 + i);
			expectMatches(frames[i], i % 4 == 0 ? large : tiny);
		}
		// Each job kept its own quality: the same tiny image at 20 is smaller than at 90.
		EXPECT_LT(frames[3].size, frames[1].size);
	}
}

// stop() while every worker holds a job: the one in the callback is released by the stopping
// handler, the others finish theirs, and stop() returns only after all were delivered. What was
// delivered is a gapless start of the queue, no longer than the look-ahead of 2 x threads - 1.
TEST(JpegEncoderThreads, StopWhileWorkersAreBusyFinishesTheirJobsInOrder)
{
	const YuvImage image(640, 480);
	constexpr unsigned int kThreads = 4;
	FrameSink sink;
	WorkerHold hold;
	JpegEncoder encoder(33, kThreads);
	ASSERT_TRUE(startHeld(encoder, hold, image, sink));
	for (uint32_t i = 1; i < 12; i++)
		encoder.enqueue(image.data(), image.width, image.height, kQuality, i, i,
				sink.callback());
	// Time for the other workers to encode ahead and file their frames.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));

	encoder.stop();
	const std::vector<uint32_t> delivered = sink.sequences();
	EXPECT_FALSE(encoder.isRunning());
	ASSERT_GE(delivered.size(), 1u);
	EXPECT_LE(delivered.size(), size_t(2 * kThreads - 1));
	for (uint32_t i = 0; i < delivered.size(); i++)
		EXPECT_EQ(delivered[i], i);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(sink.sequences().size(), delivered.size()) << "a callback after stop returned";
}

// The queue bounds the frames waiting whatever the number of workers: with the look-ahead of
// 2 x threads - 1 undelivered jobs used up, the producer waits once capacity jobs are queued.
TEST(JpegEncoderThreads, QueueCapacityStillHoldsTheProducer)
{
	const YuvImage image(64, 48);
	constexpr unsigned int kThreads = 3;
	constexpr uint32_t kCapacity = 2;
	FrameSink sink;
	WorkerHold hold;
	JpegEncoder encoder(kCapacity, kThreads);
	ASSERT_TRUE(startHeld(encoder, hold, image, sink));
	testing::internal::CaptureStderr();
	// The other workers encode jobs 1 to 4 behind job 0, jobs 5 and 6 fill the queue and the
	// producer waits with job 7.
	constexpr uint32_t kLast = 2 * kThreads - 1 + kCapacity;
	Latch returned;
	std::thread producer([&] {
		for (uint32_t i = 1; i <= kLast; i++)
			encoder.enqueue(image.data(), image.width, image.height, kQuality, i, i,
					sink.callback());
		returned.signal();
	});
	EXPECT_FALSE(returned.waitFor(std::chrono::milliseconds(200)))
		<< "the producer did not wait on a full queue";
	hold.release.signal();
	EXPECT_TRUE(returned.wait());
	producer.join();
	ASSERT_TRUE(sink.waitFor(kLast + 1));
	encoder.stop();
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 0, 1, 2, 3, 4, 5, 6, 7 }));
}

// Back-pressure and the nearly-full line, for the default capacity and the small ones.
struct CapacityCase {
	size_t configured;
	size_t effective;
	std::vector<std::string> expectedLines;
};

class JpegEncoderBackPressure : public testing::TestWithParam<CapacityCase>
{
};

TEST_P(JpegEncoderBackPressure, ProducerWaitsForRoomAndNoJobIsLost)
{
	const CapacityCase &param = GetParam();
	const YuvImage image(32, 16);
	FrameSink sink;
	// Job 0 holds the worker, so the queue then fills exactly to capacity. Job 1 holds it
	// again once it has made room, so the waiting producer finds exactly capacity - 1 jobs.
	WorkerHold hold, nextHold;
	JpegEncoder encoder(param.configured);
	ASSERT_EQ(encoder.capacity(), param.effective);
	// Stopping releases both holds, so a failed check below can still end the test.
	encoder.setStoppingHandler([&] {
		hold.release.signal();
		nextHold.release.signal();
	});
	encoder.start();

	beginStderrCapture();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 0, 0,
			hold.callback(sink));
	EXPECT_TRUE(hold.entered.wait());
	const uint32_t filled = uint32_t(param.effective);
	Latch fillDone;
	std::thread filler([&] {
		for (uint32_t i = 1; i <= filled; i++)
			encoder.enqueue(image.data(), image.width, image.height, kQuality, i, i,
					i == 1 ? nextHold.callback(sink) : sink.callback());
		fillDone.signal();
	});
	if (!fillDone.wait()) {
		encoder.stop();
		filler.join();
		endStderrCapture();
		FAIL() << "enqueue waited although the queue had room";
	}
	filler.join();

	// One more job does not fit: its producer must wait until the worker takes a job.
	Latch producerReturned;
	std::thread producer([&] {
		encoder.enqueue(image.data(), image.width, image.height, kQuality, filled + 1,
				filled + 1, sink.callback());
		producerReturned.signal();
	});
	// A negative check needs a bound: a producer that is not held returns at once. A correct
	// encoder can never fail it; the exact diagnostic lines below are the deterministic part.
	EXPECT_FALSE(producerReturned.waitFor(std::chrono::milliseconds(100)))
		<< "enqueue did not wait on a full queue";
	hold.release.signal();
	EXPECT_TRUE(nextHold.entered.wait());
	if (!producerReturned.wait()) {
		ADD_FAILURE() << "enqueue still waits after the worker made room";
		encoder.stop();
	}
	producer.join();
	nextHold.release.signal();
	ASSERT_TRUE(sink.waitFor(filled + 2));
	encoder.stop();
	const std::string captured = endStderrCapture();

	// At most one line a second goes out; the others are counted in "...: N more such lines
	// left out". Each count stands for that many lines in its place, and the first line of a
	// quiet start is never left out.
	std::vector<std::string> seen;
	const std::string countPrefix = "JPEG encoder queue nearly full: ";
	const std::string countSuffix = " more such lines left out";
	for (const std::string &line : lines(captured)) {
		if (line.rfind(countPrefix, 0) == 0 && line.size() > countSuffix.size() &&
		    line.compare(line.size() - countSuffix.size(), countSuffix.size(),
				 countSuffix) == 0) {
			const size_t n = std::stoul(line.substr(countPrefix.size()));
			seen.insert(seen.end(), n, "(left out)");
		} else {
			seen.push_back(line);
		}
	}
	ASSERT_EQ(seen.size(), param.expectedLines.size()) << captured;
	for (size_t i = 0; i < seen.size(); i++) {
		if (i == 0 || seen[i] != "(left out)") {
			EXPECT_EQ(seen[i], param.expectedLines[i]) << captured;
		}
	}
	std::vector<uint32_t> expected;
	for (uint32_t i = 0; i <= filled + 1; i++)
		expected.push_back(i);
	EXPECT_EQ(sink.sequences(), expected);
}

std::vector<std::string> nearlyFull(std::initializer_list<int> counts, int capacity)
{
	std::vector<std::string> result;
	for (int n : counts)
		result.push_back("JPEG encoder queue nearly full (" + std::to_string(n) + "/" +
				 std::to_string(capacity) + ")");
	return result;
}

// The line is due when the queue holds at least capacity - 2 jobs (unsigned, so 1 wraps).
// Job 0 finds an empty queue, the fill finds 0 .. capacity - 1, the waiting producer
// capacity - 1 once the worker has taken job 1.
INSTANTIATE_TEST_SUITE_P(Capacities, JpegEncoderBackPressure,
			 testing::Values(CapacityCase{ 33, 33, nearlyFull({ 31, 32, 32 }, 33) },
					 CapacityCase{ 0, 1, {} }, CapacityCase{ 1, 1, {} },
					 CapacityCase{ 2, 2, nearlyFull({ 0, 0, 1, 1 }, 2) }),
			 [](const testing::TestParamInfo<CapacityCase> &info) {
				 return "Capacity" + std::to_string(info.param.configured);
			 });

TEST(JpegEncoderLifecycle, EnqueueWhileStoppedIsDroppedSilently)
{
	const YuvImage image(32, 32);
	FrameSink sink;
	JpegEncoder encoder(33);

	beginStderrCapture();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 1, 1, sink.callback());
	encoder.start();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 2, 2, sink.callback());
	ASSERT_TRUE(sink.waitFor(1));
	encoder.stop();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 3, 3, sink.callback());
	encoder.start();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 4, 4, sink.callback());
	ASSERT_TRUE(sink.waitFor(2));
	encoder.stop();
	EXPECT_EQ(endStderrCapture(), "");

	EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 2, 4 }));
}

TEST(JpegEncoderLifecycle, StopDropsQueuedJobsWithoutCallbacksAndFreesItsFrameMemory)
{
	const YuvImage image(640, 480);
	FrameSink sink;
	WorkerHold hold;
	auto token = std::make_shared<int>(0);
	std::atomic<int> droppedCallbacks{ 0 };
	JpegEncoder encoder(33);
	EXPECT_EQ(encoder.heldBytes(), 0u) << "a never started encoder holds frame memory";
	ASSERT_TRUE(startHeld(encoder, hold, image, sink));
	for (uint32_t i = 1; i <= 3; i++)
		encoder.enqueue(image.data(), image.width, image.height, kQuality, i * 10, i,
				[token, &droppedCallbacks](StreamType, const Frame &) {
					droppedCallbacks++;
				});
	EXPECT_GE(encoder.heldBytes(), 3 * image.bytes.size());
	// A job that reads its planes in place lets their owner go with it.
	const lcam::YuvPlanes planes{ { image.data(), image.data() + 640 * 480,
					image.data() + 640 * 480 * 5 / 4 },
				      { 640, 320, 320 } };
	auto source = std::make_shared<int>(0);
	ASSERT_TRUE(encoder.enqueueInPlace(
		planes, image.width, image.height, kQuality, 50, 5,
		[&droppedCallbacks](StreamType, const Frame &) { droppedCallbacks++; }, source));
	EXPECT_EQ(source.use_count(), 2);

	encoder.stop();
	EXPECT_EQ(source.use_count(), 1) << "stop kept the planes of a dropped job";
	// The job the worker held is finished before stop returns; the queued ones are gone,
	// callbacks and all, and so is the output buffer.
	EXPECT_FALSE(encoder.isRunning());
	EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 0 }));
	EXPECT_EQ(droppedCallbacks.load(), 0);
	EXPECT_EQ(token.use_count(), 1) << "stop kept the callbacks of dropped jobs";
	EXPECT_EQ(encoder.heldBytes(), 0u);

	// A later start begins with an empty queue and encodes what comes next.
	encoder.start();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 40, 4, sink.callback());
	ASSERT_TRUE(sink.waitFor(2));
	encoder.stop();
	EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 0, 4 }));
	EXPECT_EQ(encoder.heldBytes(), 0u);
}

// Newest frames first: a full queue drops its oldest job that may be dropped (a copy, or held
// planes, which go back) instead of holding the producer; a still asked for is never dropped.
TEST(JpegEncoderLifecycle, DropOldestMakesRoomInsteadOfWaiting)
{
	const YuvImage image(64, 48);
	const lcam::YuvPlanes planes{ { image.data(), image.data() + 64 * 48,
					image.data() + 64 * 48 * 5 / 4 },
				      { 64, 32, 32 } };
	FrameSink sink;
	WorkerHold hold;
	JpegEncoder encoder(2);
	encoder.setDropOldest(true);
	ASSERT_TRUE(startHeld(encoder, hold, image, sink));
	auto source = std::make_shared<int>(0);
	ASSERT_TRUE(
		encoder.enqueueInPlace(planes, 64, 48, kQuality, 1, 1, sink.callback(), source));
	encoder.enqueue(planes, 64, 48, kQuality, 2, 2, sink.callback(), false);
	// The queue is full: each of these drops the oldest droppable job, never the still (2).
	for (uint32_t i = 3; i <= 5; i++)
		encoder.enqueue(planes, 64, 48, kQuality, i, i, sink.callback());
	EXPECT_EQ(source.use_count(), 1) << "the dropped job kept its planes";
	hold.release.signal();
	ASSERT_TRUE(sink.waitFor(3));
	encoder.stop();
	EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 0, 2, 5 }));
}

TEST(JpegEncoderLifecycle, StopReleasesAWaitingProducerAndDropsItsJob)
{
	const YuvImage image(32, 32);
	FrameSink sink;
	WorkerHold hold;
	JpegEncoder encoder(1);
	ASSERT_TRUE(startHeld(encoder, hold, image, sink));
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 1, 1, sink.callback());

	Latch producerReturned;
	std::thread producer([&] {
		encoder.enqueue(image.data(), image.width, image.height, kQuality, 2, 2,
				sink.callback());
		producerReturned.signal();
	});
	encoder.stop();
	EXPECT_TRUE(producerReturned.wait());
	producer.join();

	// The queued job and the waiting producer's job are both gone: a restart encodes only
	// what comes after it.
	encoder.start();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 3, 3, sink.callback());
	ASSERT_TRUE(sink.waitFor(2));
	encoder.stop();
	EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 0, 3 }));
}

TEST(JpegEncoderLifecycle, DestructionReleasesQueuedJobsWithoutCallbacks)
{
	const YuvImage image(32, 32);
	FrameSink sink;
	WorkerHold hold;
	auto token = std::make_shared<int>(0);
	std::atomic<int> queuedCallbacks{ 0 };
	{
		JpegEncoder encoder(33);
		ASSERT_TRUE(startHeld(encoder, hold, image, sink));
		for (uint32_t i = 1; i <= 5; i++)
			encoder.enqueue(image.data(), image.width, image.height, kQuality, i, i,
					[token, &queuedCallbacks](StreamType, const Frame &) {
						queuedCallbacks++;
					});
		EXPECT_EQ(token.use_count(), 6);
	}
	EXPECT_EQ(queuedCallbacks.load(), 0);
	EXPECT_EQ(token.use_count(), 1);
	EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 0 }));
}

TEST(JpegEncoderLifecycle, StoppingHandlerReleasesACallbackWaitingForTheStopper)
{
	const YuvImage image(32, 32);
	JpegEncoder encoder(33);

	// The callback stands for a hand-off that waits for the thread now calling stop(): only
	// the stopping handler can end its wait.
	std::mutex mutex;
	std::condition_variable cv;
	bool stopping = false;
	bool runningSeenByHandler = true;
	int handlerCalls = 0;
	Latch entered;
	std::atomic<bool> callbackReturned{ false };
	encoder.setStoppingHandler([&] {
		std::lock_guard<std::mutex> lock(mutex);
		runningSeenByHandler = encoder.isRunning();
		handlerCalls++;
		stopping = true;
		cv.notify_all();
	});
	encoder.start();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 1, 1,
			[&](StreamType, const Frame &) {
				entered.signal();
				std::unique_lock<std::mutex> lock(mutex);
				cv.wait_for(lock, kWaitLimit, [&] { return stopping; });
				callbackReturned = true;
			});
	ASSERT_TRUE(entered.wait());

	encoder.stop();
	EXPECT_TRUE(callbackReturned.load()) << "stop returned before the callback";
	EXPECT_EQ(handlerCalls, 1);
	EXPECT_FALSE(runningSeenByHandler);

	// Stopping a stopped encoder neither joins nor calls the handler again.
	encoder.stop();
	EXPECT_EQ(handlerCalls, 1);
}

TEST(JpegEncoderLifecycle, AStderrNobodyReadsDoesNotHoldUpTheWorker)
{
	// The nearly-full line blocks its writer when stderr is a full pipe that nobody drains.
	// Only the producer may wait there: the worker must still take and deliver the job
	// queued just before the line.
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	std::fflush(stderr);
	const int savedStderr = dup(STDERR_FILENO);
	ASSERT_GE(savedStderr, 0);
	ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);

	// Fill the pipe; the flag is shared with the duplicate on stderr, so clear it after.
	const int flags = fcntl(fds[1], F_GETFL);
	fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
	const char byte = 'x';
	while (write(fds[1], &byte, 1) == 1) {
	}
	fcntl(fds[1], F_SETFL, flags);

	const YuvImage image(64, 48);
	FrameSink sink;
	JpegEncoder encoder(2); // capacity 2 writes the line on every enqueue
	encoder.start();
	std::thread producer([&] {
		encoder.enqueue(image.data(), image.width, image.height, kQuality, 1, 7,
				sink.callback());
	});
	const bool delivered = sink.waitFor(1);

	std::thread drainer([&] {
		char buffer[4096];
		while (read(fds[0], buffer, sizeof(buffer)) > 0) {
		}
	});
	producer.join();
	encoder.stop();
	std::fflush(stderr);
	dup2(savedStderr, STDERR_FILENO);
	close(savedStderr);
	close(fds[1]);
	drainer.join();
	close(fds[0]);

	ASSERT_TRUE(delivered);
	EXPECT_EQ(sink.sequences(), std::vector<uint32_t>{ 7 });
}

TEST(JpegEncoderLifecycle, StartWhileRunningKeepsOneWorker)
{
	const YuvImage image(32, 32);
	FrameSink sink;
	JpegEncoder encoder(33);
	encoder.start();
	encoder.start();
	EXPECT_TRUE(encoder.isRunning());
	for (uint32_t i = 0; i < 10; i++)
		encoder.enqueue(image.data(), image.width, image.height, kQuality, i, i,
				sink.callback());
	ASSERT_TRUE(sink.waitFor(10));
	encoder.stop();
	EXPECT_FALSE(encoder.isRunning());
	EXPECT_EQ(sink.sequences().size(), 10u);
}

TEST(JpegEncoderLifecycle, CompressorFailureRaisesTheSetupError)
{
	failCompressorCreation = true;
	std::string message;
	try {
		JpegEncoder encoder(33);
	} catch (const std::runtime_error &error) {
		message = error.what();
	}
	failCompressorCreation = false;
	EXPECT_EQ(message, "Failed to initialize TurboJPEG");

	// A failed construction leaves nothing behind that stops a later encoder working.
	const YuvImage image(16, 16);
	FrameSink sink;
	JpegEncoder encoder(33);
	encoder.start();
	encoder.enqueue(image.data(), image.width, image.height, kQuality, 1, 1, sink.callback());
	EXPECT_TRUE(sink.waitFor(1));
}

// Jobs that cannot be encoded: each is refused with one failure line, reads nothing out of
// bounds, and the job queued after it is still delivered.
struct FailingCase {
	const char *name;
	uint32_t width, height;
	int32_t quality;
};

class JpegEncoderFailingJob : public testing::TestWithParam<FailingCase>
{
};

TEST_P(JpegEncoderFailingJob, IsDroppedWithALineAndLaterJobsGoOn)
{
	const FailingCase &param = GetParam();
	// Exactly the bytes the packed layout gives for this size (integer arithmetic), as a
	// camera buffer would hold: TurboJPEG would read past them for an odd size.
	const size_t layoutBytes = size_t(uint64_t(param.width) * param.height * 3 / 2);
	std::vector<uint8_t> source(layoutBytes < (1u << 24) ? layoutBytes : 16, 0x80);
	const YuvImage good(32, 32);
	FrameSink sink;
	JpegEncoder encoder(33);
	encoder.start();

	beginStderrCapture();
	encoder.enqueue(source.data(), param.width, param.height, param.quality, 1, 1,
			sink.callback());
	encoder.enqueue(good.data(), good.width, good.height, kQuality, 2, 2, sink.callback());
	ASSERT_TRUE(sink.waitFor(1));
	encoder.stop();
	const std::string captured = endStderrCapture();

	EXPECT_EQ(countFailureLines(captured), 1u) << captured;
	EXPECT_EQ(lines(captured).size(), 1u) << captured;
	EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 2 }));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, JpegEncoderFailingJob,
	testing::Values(FailingCase{ "QualityBelowRange", 32, 32, -1 },
			FailingCase{ "QualityAboveRange", 32, 32, 101 },
			FailingCase{ "OddWidth", 33, 32, kQuality },
			FailingCase{ "OddHeight", 32, 31, kQuality },
			FailingCase{ "OddBoth", 1, 1, kQuality },
			FailingCase{ "ZeroWidth", 0, 32, kQuality },
			FailingCase{ "ZeroHeight", 32, 0, kQuality },
			FailingCase{ "ZeroBoth", 0, 0, kQuality },
			FailingCase{ "BeyondJpegLimit", 65536, 2, kQuality },
			FailingCase{ "OverflowsThirtyTwoBits", 65500, 65500, kQuality },
			FailingCase{ "Largest", 0xfffffffe, 0xfffffffe, kQuality }),
	[](const testing::TestParamInfo<FailingCase> &info) { return info.param.name; });

TEST(JpegEncoderFailingJob, StridedPlanesThatCannotBeReadAreRefused)
{
	const YuvImage good(32, 32);
	std::vector<uint8_t> plane(32 * 32, 0x80);
	struct Case {
		const char *name;
		lcam::YuvPlanes planes;
		uint32_t width, height;
	};
	const Case cases[] = {
		{ "ShortLumaStride",
		  { { plane.data(), plane.data(), plane.data() }, { 31, 16, 16 } },
		  32,
		  32 },
		{ "ShortChromaStride",
		  { { plane.data(), plane.data(), plane.data() }, { 32, 16, 15 } },
		  32,
		  32 },
		{ "MissingPlane",
		  { { plane.data(), nullptr, plane.data() }, { 32, 16, 16 } },
		  32,
		  32 },
		{ "OddSize",
		  { { plane.data(), plane.data(), plane.data() }, { 32, 16, 16 } },
		  31,
		  31 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		FrameSink sink;
		JpegEncoder encoder(33);
		encoder.start();
		beginStderrCapture();
		encoder.enqueue(c.planes, c.width, c.height, kQuality, 1, 1, sink.callback());
		encoder.enqueue(good.data(), good.width, good.height, kQuality, 2, 2,
				sink.callback());
		ASSERT_TRUE(sink.waitFor(1));
		encoder.stop();
		const std::string captured = endStderrCapture();
		EXPECT_EQ(countFailureLines(captured), 1u) << captured;
		EXPECT_EQ(sink.sequences(), (std::vector<uint32_t>{ 2 }));
	}
}

} // namespace
