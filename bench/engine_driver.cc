// Drives the engine alone (no Node.js) through a number of JPEG frames: at full speed, the hot
// path that bench/run.js counts instructions of under callgrind; with --fps, the engine's own
// share of the capture-to-handler latency (sensor timestamp to frame callback, same clock).
// Exactly --frames frames reach the callback: the last one holds its thread until the engine
// stops, so a slow stop (valgrind runs one thread at a time) cannot let more frames through.
//   lentora_bench_engine [--width W] [--height H] [--quality Q] [--frames N] [--queue Q]
//       [--fps F] [--type jpeg|rgb]
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/clocks.h"
#include "lcam/camera_manager.h"

namespace {

std::mutex frameMutex;
std::condition_variable frameArrived;
unsigned encodedFrames = 0;
unsigned frameLimit = 10;
bool stopping = false; // set by the engine's stopping callback, releases a held callback
uint64_t lastJpegBytes = 0;
std::vector<uint64_t> latencyNs;

} // namespace

// The whole frame callback, kept out of line and named so that the instruction count can leave
// it out: it stands for the binding, which is not part of the engine's figure.
__attribute__((noinline)) void countFrame(lcam::StreamType type, const lcam::Frame &frame)
{
	const uint64_t now = bench::monotonicNs();
	std::unique_lock<std::mutex> lock(frameMutex);
	if (encodedFrames >= frameLimit) {
		// A frame past the last one (another thread's) is neither counted nor delivered.
		frameArrived.wait(lock, [] { return stopping; });
		return;
	}
	encodedFrames++;
	lastJpegBytes = frame.size;
	if (frame.timestamp && now >= frame.timestamp)
		latencyNs.push_back(now - frame.timestamp);
	frameArrived.notify_all();
	if (encodedFrames == frameLimit)
		frameArrived.wait(lock, [] { return stopping; });
}

// Called by the engine's stop() before it waits for its threads.
void releaseHeldFrames()
{
	{
		std::lock_guard<std::mutex> lock(frameMutex);
		stopping = true;
	}
	frameArrived.notify_all();
}

int main(int argc, char **argv)
{
	unsigned width = 1920, height = 1080, frames = 10;
	int quality = 85;
	int fps = 2000000; // frame duration 0: as fast as requests come back
	uint64_t queue = 33;
	lcam::StreamType type = lcam::StreamType::Jpeg;
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string key = argv[i];
		const unsigned long value = std::strtoul(argv[i + 1], nullptr, 10);
		if (key == "--width")
			width = value;
		else if (key == "--height")
			height = value;
		else if (key == "--quality")
			quality = int(value);
		else if (key == "--frames")
			frames = value ? value : 1;
		else if (key == "--queue")
			queue = value;
		else if (key == "--fps")
			fps = int(value);
		else if (key == "--type")
			type = std::string(argv[i + 1]) == "rgb" ? lcam::StreamType::Rgb
								 : lcam::StreamType::Jpeg;
	}

	frameLimit = frames;

	lcam::CameraConfig config;
	config.streams.push_back({ type, width, height });
	config.controls.jpegQuality = quality;
	config.controls.targetFps = fps;
	config.jpegEncoderQueueSize = queue;

	lcam::CameraManager engine;
	if (!engine.initialize(config)) {
		std::cerr << "engine: initialize failed: " << engine.lastError() << std::endl;
		return 1;
	}
	bool startFailed = false;
	if (!engine.start(
		    countFrame,
		    [&](const std::string &message) {
			    std::cerr << "engine: " << message << std::endl;
			    startFailed = true;
		    },
		    releaseHeldFrames)) {
		return 1;
	}

	// Valgrind slows everything by two orders of magnitude: allow a generous bound.
	bool reached;
	{
		std::unique_lock<std::mutex> lock(frameMutex);
		reached = frameArrived.wait_for(lock, std::chrono::minutes(4),
						[&] { return encodedFrames >= frames; });
	}
	engine.stop();

	std::lock_guard<std::mutex> lock(frameMutex);
	std::cout << "{\"frames\":" << encodedFrames << ",\"jpegBytes\":" << lastJpegBytes
		  << ",\"latencyNs\":[";
	for (size_t i = 0; i < latencyNs.size(); i++)
		std::cout << (i ? "," : "") << latencyNs[i];
	std::cout << "]}" << std::endl;
	return reached && !startFailed ? 0 : 1;
}
