// Shared fixture of the engine tests: the simulated camera's scenario and trace, frame capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/camera_manager.h"
#include "test/cpp/fast_modes.h"
#include "test/cpp/sim_picture.h"
#include "test/cpp/sim_trace.h"

namespace enginetest {

// A parsed JSON value of one trace line.
using Json = sim::JsonValue;

// Sets the simulated camera's scenario and trace file for one test. The simulation reads both
// when a camera manager starts, so every engine of the test must be created after this and
// gone before the next test begins (the shared manager then goes with them).
class SimTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(traceFile_.create("/tmp/lcam-engine-trace-XXXXXX"));
		unsetenv("LENTORA_SIM_CONFIG");
	}

	void TearDown() override
	{
		unsetenv("LENTORA_SIM_CONFIG");
		// ENGINE_TEST_KEEP_TRACE=1 keeps the trace files for a look at what the camera saw.
		bool keep = std::getenv("ENGINE_TEST_KEEP_TRACE") != nullptr;
		traceFile_.remove(keep);
		if (keep)
			std::cout << "trace kept in " << traceFile_.path() << std::endl;
	}

	void scenario(const std::string &json) { setenv("LENTORA_SIM_CONFIG", json.c_str(), 1); }

	// The next case of a table of cameras in one test: a scenario and a trace of its own.
	void nextCamera(const std::string &json)
	{
		traceFile_.remove();
		ASSERT_TRUE(traceFile_.create("/tmp/lcam-engine-trace-XXXXXX"));
		scenario(json);
	}

	std::vector<Json> trace() const { return traceFile_.events(); }

	std::vector<Json> events(const std::string &kind) const
	{
		std::vector<Json> found;
		for (Json &event : trace())
			if (event["event"].string == kind)
				found.push_back(std::move(event));
		return found;
	}

	simtrace::TraceFile traceFile_;
};

// One frame as a test keeps it: Rgb bytes are copied inside the callback, Jpeg bytes are held.
struct CapturedFrame {
	lcam::StreamType type;
	uint64_t timestamp;
	uint32_t sequence;
	std::vector<uint8_t> bytes;
	std::shared_ptr<std::vector<uint8_t>> holder;
	bool holderEmpty;
	const uint8_t *data;
	std::thread::id thread;
};

// Collects frames from both callback threads and lets the test wait for a number of them.
class FrameSink
{
public:
	lcam::FrameCallback callback()
	{
		return [this](lcam::StreamType type, const lcam::Frame &frame) {
			CapturedFrame captured{ type,		frame.timestamp,
						frame.sequence, {},
						frame.holder,	!frame.holder,
						frame.data,	std::this_thread::get_id() };
			captured.bytes.resize(frame.size);
			if (type == lcam::StreamType::Rgb && keepRgb_)
				lcam::copyFrameBytes(frame, captured.bytes.data());
			if (frame.holder)
				captured.bytes.assign(frame.data, frame.data + frame.size);
			{
				std::lock_guard<std::mutex> lock(mutex_);
				frames_.push_back(std::move(captured));
			}
			cv_.notify_all();
		};
	}

	lcam::ErrorCallback errorCallback()
	{
		return [this](const std::string &message) {
			std::lock_guard<std::mutex> lock(mutex_);
			errors_.push_back(message);
		};
	}

	// Waits until count frames of the type have arrived; the deadline is only a way out for a
	// broken engine, tests end on the frame count.
	bool waitFor(lcam::StreamType type, size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return cv_.wait_for(lock, std::chrono::seconds(20),
				    [&] { return countLocked(type) >= count; });
	}

	std::vector<CapturedFrame> frames(lcam::StreamType type)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		std::vector<CapturedFrame> out;
		for (const CapturedFrame &frame : frames_)
			if (frame.type == type)
				out.push_back(frame);
		return out;
	}

	std::vector<CapturedFrame> all()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return frames_;
	}

	std::vector<std::string> errors()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return errors_;
	}

	void keepRgb(bool keep) { keepRgb_ = keep; }

private:
	size_t countLocked(lcam::StreamType type) const
	{
		size_t n = 0;
		for (const CapturedFrame &frame : frames_)
			n += frame.type == type;
		return n;
	}

	std::mutex mutex_;
	std::condition_variable cv_;
	std::vector<CapturedFrame> frames_;
	std::vector<std::string> errors_;
	bool keepRgb_ = true;
};

// The simulated camera's picture with neutral controls, as packed RGB888 (B, G, R per pixel).
inline std::vector<uint8_t> expectedRgb(uint32_t width, uint32_t height, uint32_t sequence)
{
	return simtest::rgb888Picture(width, height, sequence);
}

inline lcam::CameraConfig streamsConfig(std::vector<lcam::StreamConfig> streams)
{
	lcam::CameraConfig config;
	config.streams = std::move(streams);
	return config;
}

} // namespace enginetest
