// Fixture of the simulated camera's own tests: a scenario per test, the trace it writes, and
// a recorder of completions that can queue requests again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <libcamera/libcamera.h>

#include "test/cpp/fast_modes.h"
#include "test/cpp/sim_trace.h"

namespace simtest {

using namespace libcamera;

/* CLOCK_MONOTONIC in nanoseconds, the clock of SensorTimestamp. */
inline int64_t monotonicNow()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/*
 * Records every completed request; optionally reuses and queues it again. Its slot runs on the
 * camera thread: stop the camera before the recorder goes, or the slot may run while it is
 * disconnected (libcamera's signals do not guard that either).
 */
class Recorder
{
public:
	struct Completion {
		Request *request;
		uint32_t sequence;
		Request::Status status;
		bool hasTimestamp;
		int64_t timestamp;
		std::vector<uint8_t> firstBytes; /* of the first mapped buffer, when mapped */
		int32_t exposureTime;		 /* metadata, 0 when absent */
		float analogueGain;		 /* metadata, 0 when absent */
		ControlList metadata;
	};

	explicit Recorder(Camera *camera, unsigned int requeueUntil = 0)
		: camera_(camera), requeueUntil_(requeueUntil)
	{
		camera->requestCompleted.connect(this, &Recorder::complete);
	}

	~Recorder()
	{
		camera_->requestCompleted.disconnect(this);
		for (const Mapping &m : maps_)
			munmap(m.base, m.length);
	}

	/* Maps a buffer so that completions also record its first bytes. */
	void watch(FrameBuffer *buffer, size_t bytes)
	{
		const FrameBuffer::Plane &plane = buffer->planes()[0];
		void *data = mmap(nullptr, plane.offset + bytes, PROT_READ, MAP_SHARED,
				  plane.fd.get(), 0);
		ASSERT_NE(data, MAP_FAILED);
		std::lock_guard<std::mutex> lock(mutex_);
		maps_.push_back({ buffer, static_cast<uint8_t *>(data) + plane.offset, bytes,
				  plane.offset + bytes, data });
	}

	/* Waits for n completions; the timeout is only the way out of a broken camera. */
	bool waitFor(size_t n)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return changed_.wait_for(lock, std::chrono::seconds(20),
					 [&] { return completions_.size() >= n; });
	}

	std::vector<Completion> completions()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return completions_;
	}

	/* Called on the camera thread before the request goes back, to change its controls. */
	std::function<void(Request *, unsigned int)> beforeRequeue;

private:
	struct Mapping {
		FrameBuffer *buffer;
		const uint8_t *data;
		size_t bytes;
		size_t length;
		void *base;
	};

	void complete(Request *request)
	{
		Completion c{ request, request->sequence(), request->status(), false, 0, {}, 0, 0,
			      {} };
		c.exposureTime = request->metadata().get(controls::ExposureTime).value_or(0);
		c.analogueGain = request->metadata().get(controls::AnalogueGain).value_or(0);
		auto ts = request->metadata().get(controls::SensorTimestamp);
		c.hasTimestamp = ts.has_value();
		c.timestamp = ts.value_or(0);
		c.metadata = request->metadata();
		unsigned int count;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			for (const Mapping &m : maps_)
				for (const auto &[stream, buffer] : request->buffers())
					if (buffer == m.buffer && c.firstBytes.empty())
						c.firstBytes.assign(m.data, m.data + m.bytes);
			completions_.push_back(c);
			count = completions_.size();
		}
		changed_.notify_all();
		if (request->status() == Request::RequestComplete && count < requeueUntil_) {
			request->reuse(Request::ReuseBuffers);
			if (beforeRequeue)
				beforeRequeue(request, count);
			camera_->queueRequest(request);
		}
	}

	Camera *camera_;
	unsigned int requeueUntil_;
	std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<Completion> completions_;
	std::vector<Mapping> maps_;
};

class SimTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(traceFile_.create("/tmp/lentora-sim-trace-XXXXXX")); }

	void TearDown() override
	{
		camera_.reset();
		manager_.reset();
		unsetenv("LENTORA_SIM_CONFIG");
		traceFile_.remove();
	}

	/* Starts a manager with the scenario (empty: default) and takes its first camera. */
	void start(const std::string &config = "")
	{
		if (config.empty())
			unsetenv("LENTORA_SIM_CONFIG");
		else
			setenv("LENTORA_SIM_CONFIG", config.c_str(), 1);
		manager_ = std::make_unique<CameraManager>();
		ASSERT_EQ(manager_->start(), 0);
		if (!manager_->cameras().empty())
			camera_ = manager_->cameras().front();
	}

	/* Acquires, generates for the roles, validates and configures; returns the config. */
	std::unique_ptr<CameraConfiguration> configure(std::vector<StreamRole> roles,
						       unsigned int bufferCount = 4)
	{
		EXPECT_EQ(camera_->acquire(), 0);
		auto config = camera_->generateConfiguration(roles);
		EXPECT_TRUE(config);
		if (!config)
			return nullptr;
		for (StreamConfiguration &cfg : *config)
			cfg.bufferCount = bufferCount;
		EXPECT_NE(config->validate(), CameraConfiguration::Invalid);
		EXPECT_EQ(camera_->configure(config.get()), 0);
		return config;
	}

	/* Allocates every stream's buffers and makes one request per buffer index. */
	std::vector<std::unique_ptr<Request>> makeRequests(CameraConfiguration *config,
							   FrameBufferAllocator *allocator)
	{
		std::vector<std::unique_ptr<Request>> requests;
		for (StreamConfiguration &cfg : *config)
			EXPECT_GT(allocator->allocate(cfg.stream()), 0);
		size_t count = allocator->buffers(config->at(0).stream()).size();
		for (size_t i = 0; i < count; i++) {
			auto request = camera_->createRequest(i);
			EXPECT_TRUE(request);
			for (StreamConfiguration &cfg : *config)
				EXPECT_EQ(request->addBuffer(
						  cfg.stream(),
						  allocator->buffers(cfg.stream())[i].get()),
					  0);
			requests.push_back(std::move(request));
		}
		return requests;
	}

	/* The trace lines written so far whose event is name (all lines for an empty name). */
	std::vector<std::string> trace(const std::string &name = "")
	{
		std::vector<std::string> lines;
		for (std::string &line : traceFile_.lines())
			if (name.empty() ||
			    line.find("\"event\":\"" + name + "\"") != std::string::npos)
				lines.push_back(std::move(line));
		return lines;
	}

	simtrace::TraceFile traceFile_;
	std::unique_ptr<CameraManager> manager_;
	std::shared_ptr<Camera> camera_;
};

} /* namespace simtest */
