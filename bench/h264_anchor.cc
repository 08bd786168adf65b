// The H.264 anchor: openh264 encoding the camera's own frame in a loop on one thread, with the
// settings an h264 stream of the module gets by default, printing one JSON object.
//   lentora_bench_h264_anchor --width W --height H [--reps R] [--frames N] [--fps F]
//                             [--pace-ms MS] [--warmup N] [--until-signal 1]
// --fps is the frame rate the module's rate control plans for (its targetFps); --pace-ms starts
// one encode every MS milliseconds, as a camera delivers its frames, so that cpuMsPerFrame is
// what one encode costs at a paced frame rate.
// --warmup N encodes N frames first, outside every figure, as the module's probes leave out
// their first frames (the rate control settles over the first ones). --until-signal 1 encodes
// until SIGTERM instead of reps x frames, and prints the time of every encoded frame
// (CLOCK_MONOTONIC, ns) in frameTimesNs, for a measurement that takes turns with another
// program (bench/h264_turns.js).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <libcamera/formats.h>

#include "bench/frame_source.h"
#include "lcam/frame_copy.h"
#include "lcam/h264_codec.h"

namespace {

std::atomic<bool> stopRequested{ false };

void requestStop(int)
{
	stopRequested = true;
}

uint64_t monotonicNs()
{
	return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
				std::chrono::steady_clock::now().time_since_epoch())
				.count());
}

uint64_t processCpuNs()
{
	timespec ts{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

} // namespace

int main(int argc, char **argv)
{
	unsigned width = 1920, height = 1080, reps = 3, frames = 100, fps = 30, paceMs = 0,
		 untilSignal = 0, warmup = 0;
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string key = argv[i];
		const unsigned value = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
		if (key == "--width")
			width = value;
		else if (key == "--height")
			height = value;
		else if (key == "--reps")
			reps = value;
		else if (key == "--frames")
			frames = value;
		else if (key == "--fps")
			fps = value;
		else if (key == "--pace-ms")
			paceMs = value;
		else if (key == "--warmup")
			warmup = value;
		else if (key == "--until-signal")
			untilSignal = value;
		else {
			std::cerr
				<< "usage: lentora_bench_h264_anchor --width W --height H [--reps R]"
				   " [--frames N] [--fps F] [--pace-ms MS] [--warmup N]"
				   " [--until-signal 1]"
				<< std::endl;
			return 2;
		}
	}

	// The frame the module's stream gets: YUV 4:2:0 from the camera, taken at full speed.
	bench::FrameSource source;
	if (!source.open(libcamera::formats::YUV420, width, height, 2000000) ||
	    !source.capture(8, std::chrono::seconds(20)))
		return 1;
	const std::vector<uint8_t> frame = source.lastFrame();
	source.close();
	if (frame.size() < size_t(width) * height * 3 / 2) {
		std::cerr << "h264 anchor: the frame holds " << frame.size() << " bytes"
			  << std::endl;
		return 1;
	}

	lcam::H264Settings settings;
	settings.width = width;
	settings.height = height;
	settings.bitrate = lcam::defaultH264Bitrate(width, height);
	settings.frameRate = fps;
	std::string error;
	std::unique_ptr<lcam::H264Codec> codec = lcam::createOpenh264Codec(settings, error);
	if (!codec) {
		std::cerr << "h264 anchor: " << error << std::endl;
		return 1;
	}

	const lcam::YuvPlanes planes = lcam::packedYuv420Planes(frame.data(), width, height);
	lcam::AccessUnit unit;
	std::vector<double> rates;
	std::vector<uint64_t> frameTimes;
	uint64_t bytes = 0, encoded = 0;
	// The camera's timestamps are the capture times: so are these, for the rate control that
	// reads them.
	// Paced, frames start on a fixed cadence (a pause after each encode would make the rate
	// lower by the encode's own time, and the rate control, reading the timestamps, would
	// spend more bits on every frame).
	auto nextFrame = std::chrono::steady_clock::now();
	auto encodeOne = [&] {
		if (paceMs) {
			nextFrame += std::chrono::milliseconds(paceMs);
			std::this_thread::sleep_until(nextFrame);
		}
		if (!codec->encode(planes, monotonicNs(), false, unit, error)) {
			std::cerr << "h264 anchor: " << error << std::endl;
			return false;
		}
		bytes += unit.bytes.size();
		encoded++;
		return true;
	};
	if (untilSignal) {
		std::signal(SIGTERM, requestStop);
		frameTimes.reserve(1 << 16);
	}
	for (unsigned n = 0; n < warmup; n++)
		if (!encodeOne())
			return 1;
	bytes = 0;
	encoded = 0;
	const uint64_t cpuBefore = processCpuNs();
	if (untilSignal) {
		const uint64_t begin = monotonicNs();
		while (!stopRequested) {
			if (!encodeOne())
				return 1;
			frameTimes.push_back(monotonicNs());
		}
		rates.push_back(encoded / ((monotonicNs() - begin) / 1e9));
	}
	for (unsigned r = 0; r < reps && !untilSignal; r++) {
		const auto begin = std::chrono::steady_clock::now();
		for (unsigned n = 0; n < frames; n++)
			if (!encodeOne())
				return 1;
		const double seconds =
			std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
				.count();
		rates.push_back(frames / seconds);
	}
	const double perFrame = encoded ? double(encoded) : 1.0;
	const double cpuMsPerFrame = (processCpuNs() - cpuBefore) / 1e6 / perFrame;

	std::cout << "{\"anchor\":\"openh264\",\"width\":" << width << ",\"height\":" << height
		  << ",\"bitrate\":" << settings.bitrate << ",\"paceMs\":" << paceMs
		  << ",\"cpuMsPerFrame\":" << cpuMsPerFrame
		  << ",\"bytesPerFrame\":" << double(bytes) / perFrame << ",\"fps\":[";
	for (size_t i = 0; i < rates.size(); i++)
		std::cout << (i ? "," : "") << rates[i];
	std::cout << "]";
	if (untilSignal) {
		std::cout << ",\"frameTimesNs\":[";
		for (size_t i = 0; i < frameTimes.size(); i++)
			std::cout << (i ? "," : "") << frameTimes[i];
		std::cout << "]";
	}
	std::cout << "}" << std::endl;
	return 0;
}
