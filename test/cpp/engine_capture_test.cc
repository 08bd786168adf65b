// Capture through the simulated camera: buffers and requests, frame delivery, stop, strides.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <libcamera/camera.h>
#include <libcamera/request.h>

#include "lcam/buffer_pool.h"
#include "lcam/camera_manager.h"
#include "lcam/shared_camera_manager.h"

#include "engine_fixture.h"

namespace {

using enginetest::CapturedFrame;
using enginetest::Json;
using lcam::StreamType;

struct Decoded {
	int width = 0;
	int height = 0;
	std::vector<uint8_t> bgr;
};

// Decodes a JPEG into packed B, G, R rows, the layout of the engine's Rgb frames.
Decoded decodeJpeg(const std::vector<uint8_t> &jpeg)
{
	Decoded out;
	tjhandle handle = tjInitDecompress();
	int subsampling = 0, colourspace = 0;
	if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height,
				&subsampling, &colourspace) == 0) {
		out.bgr.resize(size_t(out.width) * out.height * 3);
		if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.bgr.data(), out.width, 0,
				  out.height, TJPF_BGR, 0) != 0)
			out.bgr.clear();
	}
	tjDestroy(handle);
	return out;
}

// Mean absolute difference per byte; JPEG is lossy, the pattern is smooth.
double meanDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	if (a.size() != b.size() || a.empty())
		return 1e9;
	double sum = 0;
	for (size_t i = 0; i < a.size(); ++i)
		sum += std::abs(int(a[i]) - int(b[i]));
	return sum / a.size();
}

class EngineCapture : public enginetest::SimTest
{
protected:
	// Timestamps of the completed requests by sequence, as the camera reported them.
	std::map<uint32_t, Json> completions(const char *status)
	{
		std::map<uint32_t, Json> out;
		for (Json &event : events("complete"))
			if (event["status"].string == status)
				out[static_cast<uint32_t>(event["sequence"].number)] = event;
		return out;
	}

	// Runs one capture of the streams until `frames` Jpeg (or, without Jpeg, Rgb) frames.
	std::vector<CapturedFrame> capture(const std::vector<lcam::StreamConfig> &streams,
					   size_t frames, enginetest::FrameSink &sink)
	{
		bool jpeg = std::any_of(streams.begin(), streams.end(),
					[](const auto &s) { return s.type == StreamType::Jpeg; });
		lcam::CameraManager engine;
		EXPECT_TRUE(engine.initialize(enginetest::streamsConfig(streams)));
		EXPECT_TRUE(engine.start(sink.callback(), sink.errorCallback()));
		EXPECT_TRUE(sink.waitFor(jpeg ? StreamType::Jpeg : StreamType::Rgb, frames));
		engine.stop();
		return sink.all();
	}
};

TEST_F(EngineCapture, PoolMakesSixRequestsWithOneBufferOfEveryStream)
{
	lcam::SetupFailure failure;
	std::shared_ptr<libcamera::CameraManager> manager = lcam::sharedCameraManager(failure);
	ASSERT_TRUE(manager);
	std::shared_ptr<libcamera::Camera> camera = manager->cameras().front();
	ASSERT_EQ(camera->acquire(), 0);
	{
		lcam::BufferPool pool(camera);
		pool.free(); // never allocated: nothing happens
		ASSERT_TRUE(pool.configure(std::nullopt, { { StreamType::Jpeg, 64, 48 },
							   { StreamType::Rgb, 32, 16 } }));
		ASSERT_TRUE(pool.allocate());

		const auto &requests = pool.captureRequests();
		ASSERT_EQ(requests.size(), 6u);
		std::map<StreamType, std::set<const libcamera::FrameBuffer *>> seen;
		for (const auto &request : requests) {
			ASSERT_EQ(request->buffers().size(), 3u);
			for (const auto &[stream, buffer] : request->buffers()) {
				// The raw stream is configured but neither laid out nor mapped.
				const lcam::StreamLayout *layout = pool.streamLayout(stream);
				const StreamType type = layout ? layout->type : StreamType::Raw;
				const lcam::MappedBuffer *mapped = pool.mappedBuffer(buffer);
				EXPECT_TRUE(seen[type].insert(buffer).second);
				if (type == StreamType::Raw) {
					EXPECT_EQ(mapped, nullptr);
					continue;
				}
				ASSERT_NE(mapped, nullptr);
				EXPECT_NE(mapped->data, nullptr);
				EXPECT_EQ(mapped->length, type == StreamType::Rgb
								  ? 32u * 16 * 3
								  : 64u * 48 * 3 / 2);
			}
		}
		EXPECT_EQ(seen.size(), 3u);
		EXPECT_EQ(pool.streamLayout(nullptr), nullptr);

		pool.free();
		pool.free();
		EXPECT_TRUE(pool.captureRequests().empty());

		// A released camera refuses to give buffers.
		camera->release();
		testing::internal::CaptureStderr();
		EXPECT_FALSE(pool.allocate());
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("Failed to allocate buffers for stream\n"), std::string::npos)
			<< err;
	}
	camera.reset();
	EXPECT_EQ(events("free").size(), 3u);
}

TEST_F(EngineCapture, RgbFramesCarryThePictureOfTheirSequence)
{
	enginetest::FrameSink sink;
	std::vector<CapturedFrame> frames = capture({ { StreamType::Rgb, 64, 48 } }, 5, sink);
	std::map<uint32_t, Json> completed = completions("complete");

	ASSERT_GE(frames.size(), 5u);
	for (size_t i = 0; i < frames.size(); ++i) {
		const CapturedFrame &frame = frames[i];
		SCOPED_TRACE(frame.sequence);
		EXPECT_EQ(frame.type, StreamType::Rgb);
		EXPECT_TRUE(frame.holderEmpty);
		EXPECT_EQ(frame.bytes.size(), 64u * 48 * 3);
		EXPECT_EQ(frame.bytes, enginetest::expectedRgb(64, 48, frame.sequence));
		ASSERT_TRUE(completed.count(frame.sequence));
		EXPECT_EQ(double(frame.timestamp), completed[frame.sequence]["timestamp"].number);
		if (i > 0) {
			EXPECT_GT(frame.sequence, frames[i - 1].sequence);
		}
	}
}

TEST_F(EngineCapture, JpegFramesFollowWithTheSequenceAndTimestampOfTheirRequest)
{
	enginetest::FrameSink sink;
	std::vector<CapturedFrame> frames =
		capture({ { StreamType::Jpeg, 64, 48 }, { StreamType::Rgb, 64, 48 } }, 5, sink);

	std::map<uint32_t, CapturedFrame> rgb;
	for (const CapturedFrame &frame : frames)
		if (frame.type == StreamType::Rgb)
			rgb.emplace(frame.sequence, frame);

	size_t jpegCount = 0;
	for (const CapturedFrame &frame : frames) {
		if (frame.type != StreamType::Jpeg)
			continue;
		++jpegCount;
		SCOPED_TRACE(frame.sequence);
		ASSERT_TRUE(rgb.count(frame.sequence));
		const CapturedFrame &twin = rgb.at(frame.sequence);
		EXPECT_EQ(frame.timestamp, twin.timestamp);
		// Rgb is delivered on the camera's thread, Jpeg later by the encoder's worker.
		EXPECT_NE(frame.thread, twin.thread);
		EXPECT_FALSE(frame.holderEmpty);

		Decoded picture = decodeJpeg(frame.bytes);
		EXPECT_EQ(picture.width, 64);
		EXPECT_EQ(picture.height, 48);
		EXPECT_LT(meanDifference(picture.bgr, twin.bytes), 6.0);
	}
	EXPECT_GE(jpegCount, 5u);
}

TEST_F(EngineCapture, CancelledRequestsAreNeitherDeliveredNorQueuedAgain)
{
	enginetest::FrameSink sink;
	std::vector<CapturedFrame> frames =
		capture({ { StreamType::Jpeg, 32, 32 }, { StreamType::Rgb, 32, 32 } }, 4, sink);

	std::map<uint32_t, Json> cancelled = completions("cancelled");
	std::map<uint32_t, Json> completed = completions("complete");
	// stop cancels what the camera holds: six requests, fewer when a completion was running.
	EXPECT_GE(cancelled.size(), 1u);
	EXPECT_LE(cancelled.size(), 6u);
	for (const CapturedFrame &frame : frames) {
		EXPECT_FALSE(cancelled.count(frame.sequence)) << frame.sequence;
		EXPECT_TRUE(completed.count(frame.sequence)) << frame.sequence;
	}

	// Nothing is queued once the first request has come back cancelled.
	std::vector<Json> all = trace();
	auto firstCancel = std::find_if(all.begin(), all.end(), [](const Json &event) {
		return event["event"].string == "complete" && event["status"].string == "cancelled";
	});
	ASSERT_NE(firstCancel, all.end());
	EXPECT_TRUE(std::none_of(firstCancel, all.end(), [](const Json &event) {
		return event["event"].string == "queue";
	}));
}

TEST_F(EngineCapture, MissingSensorTimestampGivesZero)
{
	scenario(R"({"faults":{"noTimestamp":1}})");
	enginetest::FrameSink sink;
	std::vector<CapturedFrame> frames =
		capture({ { StreamType::Jpeg, 32, 32 }, { StreamType::Rgb, 32, 32 } }, 3, sink);
	ASSERT_FALSE(frames.empty());
	for (const CapturedFrame &frame : frames)
		EXPECT_EQ(frame.timestamp, 0u);
}

TEST_F(EngineCapture, PaddedRowsGiveTheSamePicturesAsPackedRows)
{
	// 160 pixels: RGB rows of 480 bytes, luma 160, chroma 80, padded to 64 (512, 192, 128:
	// the chroma stride is not half the luma stride) or not at all.
	const std::vector<lcam::StreamConfig> streams{ { StreamType::Jpeg, 160, 50 },
						       { StreamType::Rgb, 160, 50 } };
	std::map<std::pair<StreamType, uint32_t>, std::vector<uint8_t>> packed, padded;

	for (const char *alignment : { "1", "64" }) {
		SCOPED_TRACE(alignment);
		std::remove(traceFile_.path().c_str());
		scenario(std::string(R"({"cameras":[{"rowAlignment":)") + alignment + "}]}");
		enginetest::FrameSink sink;
		auto &out = std::string(alignment) == "1" ? packed : padded;
		for (const CapturedFrame &frame : capture(streams, 4, sink))
			out[{ frame.type, frame.sequence }] = frame.bytes;

		std::vector<Json> configures = events("configure");
		ASSERT_EQ(configures.size(), 1u);
		const Json &rgbStream = configures[0]["streams"][2];
		EXPECT_EQ(rgbStream["stride"].number == 480, std::string(alignment) == "1");
	}

	size_t compared = 0;
	for (const auto &[key, bytes] : padded) {
		if (key.first == StreamType::Rgb) {
			EXPECT_EQ(bytes, enginetest::expectedRgb(160, 50, key.second))
				<< key.second;
		}
		auto twin = packed.find(key);
		if (twin == packed.end())
			continue;
		EXPECT_EQ(bytes, twin->second) << int(key.first) << " " << key.second;
		compared += key.first == StreamType::Jpeg;
	}
	EXPECT_GE(compared, 3u);
}

TEST_F(EngineCapture, EveryJpegStreamKeepsItsOwnSize)
{
	scenario(R"({"cameras":[{"rowAlignment":32}]})");
	enginetest::FrameSink sink;
	std::vector<CapturedFrame> frames =
		capture({ { StreamType::Jpeg, 96, 64 }, { StreamType::Jpeg, 64, 32 } }, 8, sink);

	std::map<uint32_t, std::set<std::pair<int, int>>> sizes;
	for (const CapturedFrame &frame : frames) {
		ASSERT_EQ(frame.type, StreamType::Jpeg);
		Decoded picture = decodeJpeg(frame.bytes);
		sizes[frame.sequence].insert({ picture.width, picture.height });
		/* Every stream shows the crop of the largest one; the card's edges cost JPEG some.
		 */
		const double difference = meanDifference(
			picture.bgr, simtest::rgb888Picture(picture.width, picture.height,
							    frame.sequence, simtest::defaultLook(),
							    {}, libcamera::Size(96, 64)));
		EXPECT_LT(difference, 10.0) << picture.width << "x" << picture.height;
		/* The 2:1 stream's own aspect would crop it otherwise, which JPEG cannot hide. */
		if (picture.width == 64) {
			EXPECT_GT(meanDifference(picture.bgr,
						 simtest::rgb888Picture(64, 32, frame.sequence)),
				  2 * difference);
		}
	}
	const std::set<std::pair<int, int>> both{ { 96, 64 }, { 64, 32 } };
	size_t complete = std::count_if(sizes.begin(), sizes.end(),
					[&](const auto &entry) { return entry.second == both; });
	EXPECT_GE(complete, 3u);
}

TEST_F(EngineCapture, JpegBytesOutliveTheEngine)
{
	enginetest::FrameSink sink;
	std::vector<CapturedFrame> frames = capture({ { StreamType::Jpeg, 64, 48 } }, 2, sink);
	ASSERT_FALSE(frames.empty());
	// capture() has destroyed the engine and its encoder; the holder still owns the image.
	const CapturedFrame &frame = frames.front();
	ASSERT_TRUE(frame.holder);
	EXPECT_EQ(*frame.holder, frame.bytes);
	EXPECT_EQ(decodeJpeg(*frame.holder).width, 64);
}

// A frame callback that waits for the thread calling stop() to let it go, as the binding's
// blocking hand-off does: stop() must wake it through the stopping callback, whichever of the
// two delivering threads it blocks.
TEST_F(EngineCapture, StopWakesACallbackWaitingForTheStoppingThread)
{
	for (StreamType blocked : { StreamType::Rgb, StreamType::Jpeg }) {
		SCOPED_TRACE(int(blocked));
		std::mutex mutex;
		std::condition_variable cv;
		bool stopping = false;
		bool entered = false;

		auto onFrame = [&](StreamType type, const lcam::Frame &) {
			if (type != blocked)
				return;
			std::unique_lock<std::mutex> lock(mutex);
			entered = true;
			cv.notify_all();
			cv.wait(lock, [&] { return stopping; });
		};
		auto onStopping = [&] {
			std::lock_guard<std::mutex> lock(mutex);
			stopping = true;
			cv.notify_all();
		};

		lcam::CameraManager engine;
		ASSERT_TRUE(engine.initialize(enginetest::streamsConfig(
			{ { StreamType::Jpeg, 32, 32 }, { StreamType::Rgb, 32, 32 } })));
		ASSERT_TRUE(engine.start(onFrame, {}, onStopping));
		{
			std::unique_lock<std::mutex> lock(mutex);
			ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
						[&] { return entered; }));
		}
		engine.stop(); // returns only if the callback was woken
		EXPECT_TRUE(stopping);
	}
}

// libcamera's thread only hands completed requests over: a frame callback that blocks holds
// the requests that come back meanwhile, not the thread that completes them. The camera
// completes every request it holds, then runs short of requests and captures nothing more
// until the callback returns; then capture goes on.
TEST_F(EngineCapture, ABlockedFrameCallbackHoldsRequestsNotLibcamerasThread)
{
	std::mutex mutex;
	std::condition_variable cv;
	bool blocked = false;
	bool release = false;
	std::atomic<unsigned> delivered{ 0 };
	auto onFrame = [&](StreamType, const lcam::Frame &) {
		++delivered;
		std::unique_lock<std::mutex> lock(mutex);
		if (blocked)
			return;
		blocked = true;
		cv.notify_all();
		cv.wait(lock, [&] { return release; });
	};
	auto completed = [this] {
		return completions("complete").size();
	};

	lcam::CameraConfig config = enginetest::streamsConfig({ { StreamType::Rgb, 32, 32 } });
	config.controls.targetFps = 200;
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(config));
	ASSERT_TRUE(engine.start(onFrame, {}));
	{
		std::unique_lock<std::mutex> lock(mutex);
		ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return blocked; }));
	}
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (completed() < 6 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(completed(), 6u) << "the camera's thread waited for the frame callback";
	// Twenty frame intervals without a request to fill.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(completed(), 6u) << "a request went back to the camera while its frame waited";
	EXPECT_EQ(delivered.load(), 1u);
	{
		std::lock_guard<std::mutex> lock(mutex);
		release = true;
	}
	cv.notify_all();
	while (delivered.load() < 12 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_GE(delivered.load(), 12u);
	engine.stop();
}

// A JPEG frame is compressed from the capture buffer while its request waits, but only two
// requests wait so: with the encoder's worker stuck in a frame callback, the camera keeps the
// other four and goes on capturing, its frames copied into the encoder's queue.
TEST_F(EngineCapture, AStuckEncoderHoldsTwoRequestsAndTheCameraKeepsCapturing)
{
	// Held requests alone would stop the camera after six completions; copies let it fill the
	// encoder's queue: the JPEG one of 20, the H.264 one of 8 (and the delivery thread waiting
	// for room, and the requests the camera completes meanwhile).
	struct Case {
		StreamType type;
		size_t completions;
	};
	for (const Case &c : { Case{ StreamType::Jpeg, 20 }, Case{ StreamType::H264, 12 } }) {
		SCOPED_TRACE(int(c.type));
		std::remove(traceFile_.path().c_str());
		std::mutex mutex;
		std::condition_variable cv;
		bool release = false;
		auto onFrame = [&](StreamType, const lcam::Frame &) {
			std::unique_lock<std::mutex> lock(mutex);
			cv.wait(lock, [&] { return release; });
		};
		auto completed = [this] {
			return completions("complete").size();
		};

		lcam::CameraConfig config = enginetest::streamsConfig({ { c.type, 64, 48 } });
		config.controls.targetFps = 500;
		config.jpegEncoderQueueSize = 20;
		lcam::CameraManager engine;
		ASSERT_TRUE(engine.initialize(config));
		ASSERT_TRUE(engine.start(onFrame, {}, [&] {
			std::lock_guard<std::mutex> lock(mutex);
			release = true;
			cv.notify_all();
		}));
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (completed() < c.completions && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_GE(completed(), c.completions);
		engine.stop();
	}
}

// JPEG frames reach the encoder two ways: straight from libcamera's thread while the delivery
// thread is idle, and through the delivery thread when it is busy, the encoder's queue is full,
// its held requests are at their bound, or a frame came back broken. A handler that is slow now
// and then mixes the two: the frames still come in the order of their requests, each once.
TEST_F(EngineCapture, JpegFramesKeepTheirOrderWhicheverThreadQueuesThem)
{
	scenario(R"({"modeLimits":false,"faults":{"frameError":{"from":20,"count":6}}})");
	std::mutex mutex;
	std::condition_variable cv;
	std::vector<uint32_t> sequences;
	auto onFrame = [&](StreamType, const lcam::Frame &frame) {
		std::lock_guard<std::mutex> lock(mutex);
		sequences.push_back(frame.sequence);
		if (sequences.size() % 7 == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(4));
		cv.notify_all();
	};

	// Frames large enough that a copy takes a while, as fast as requests come back: the
	// delivery thread is still copying one frame when the next one completes.
	lcam::CameraConfig config = enginetest::streamsConfig({ { StreamType::Jpeg, 640, 480 } });
	config.controls.targetFps = 2000000;
	config.jpegEncoderQueueSize = 3;
	lcam::CameraManager engine;
	ASSERT_TRUE(engine.initialize(config));
	ASSERT_TRUE(engine.start(onFrame, {}));
	{
		std::unique_lock<std::mutex> lock(mutex);
		ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
					[&] { return sequences.size() >= 120; }));
	}
	engine.stop();

	std::lock_guard<std::mutex> lock(mutex);
	for (size_t i = 1; i < sequences.size(); i++)
		ASSERT_LT(sequences[i - 1], sequences[i]) << "frame " << i << " out of order";
	// The six broken frames are missing, nothing else before the last one delivered.
	std::set<uint32_t> broken;
	for (const auto &[sequence, event] : completions("complete"))
		if (sequence <= sequences.back() &&
		    std::find(sequences.begin(), sequences.end(), sequence) == sequences.end())
			broken.insert(sequence);
	EXPECT_EQ(broken.size(), 6u);
}

// Full speed and tiny frames, so that stop() meets completions in flight: neither a frame nor a
// completion may touch a buffer, mapping, slot or engine that stop() has let go.
TEST_F(EngineCapture, ManyCyclesOfStartCaptureStop)
{
	constexpr int kCycles = 200;
	scenario(kFastModes);
	for (int cycle = 0; cycle < kCycles; ++cycle) {
		SCOPED_TRACE(cycle);
		enginetest::FrameSink sink;
		lcam::CameraManager engine;
		lcam::CameraConfig config = enginetest::streamsConfig(
			{ { StreamType::Jpeg, 64, 48 }, { StreamType::Rgb, 32, 16 } });
		config.rawStream = lcam::StreamConfig{ StreamType::Raw, 64, 48 };
		config.controls.targetFps = 2000;
		config.jpegEncoderQueueSize = 1 + cycle % 5;
		ASSERT_TRUE(engine.initialize(config));
		ASSERT_TRUE(engine.start(sink.callback(), sink.errorCallback()));
		ASSERT_TRUE(sink.waitFor(StreamType::Jpeg, 1 + cycle % 3));
		ASSERT_TRUE(sink.waitFor(StreamType::Rgb, 1 + cycle % 3));
		engine.stop();
	}
	// Each cycle acquired, freed and released everything it took.
	EXPECT_EQ(events("acquire").size(), size_t(kCycles));
	EXPECT_EQ(events("release").size(), size_t(kCycles));
	EXPECT_EQ(events("allocate").size(), events("free").size());
}

TEST_F(EngineCapture, DestroyingARunningEngineStopsIt)
{
	enginetest::FrameSink sink;
	{
		lcam::CameraManager engine;
		ASSERT_TRUE(engine.initialize(enginetest::streamsConfig(
			{ { StreamType::Jpeg, 32, 32 }, { StreamType::Rgb, 32, 32 } })));
		ASSERT_TRUE(engine.start(sink.callback(), sink.errorCallback()));
		ASSERT_TRUE(sink.waitFor(StreamType::Jpeg, 2));
	}
	EXPECT_EQ(events("stop").size(), 1u);
	EXPECT_EQ(events("release").size(), 1u);
	EXPECT_EQ(events("managerStop").size(), 1u);
}

} // namespace
