// The H.264 anchor: openh264 encoding the camera's own frame in a loop on one thread, with the
// settings an h264 stream of the module gets by default, printing one JSON object.
//   lentora_bench_h264_anchor --width W --height H [--reps R] [--frames N] [--fps F]
//                             [--pace-ms MS]
// --fps is the frame rate the module's rate control plans for (its targetFps); --pace-ms pauses
// before each encode, so that cpuMsPerFrame is what one encode costs at a paced frame rate.
#include <chrono>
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

uint64_t processCpuNs()
{
	timespec ts{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

} // namespace

int main(int argc, char **argv)
{
	unsigned width = 1920, height = 1080, reps = 3, frames = 100, fps = 30, paceMs = 0;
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
		else {
			std::cerr
				<< "usage: lentora_bench_h264_anchor --width W --height H [--reps R]"
				   " [--frames N] [--fps F] [--pace-ms MS]"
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
	uint64_t bytes = 0, timestamp;
	const uint64_t cpuBefore = processCpuNs();
	for (unsigned r = 0; r < reps; r++) {
		const auto begin = std::chrono::steady_clock::now();
		for (unsigned n = 0; n < frames; n++) {
			if (paceMs)
				std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
			// The camera's timestamps are the capture times: so are these, for the rate
			// control that reads them.
			timestamp = uint64_t(
				std::chrono::duration_cast<std::chrono::nanoseconds>(
					std::chrono::steady_clock::now().time_since_epoch())
					.count());
			if (!codec->encode(planes, timestamp, false, unit, error)) {
				std::cerr << "h264 anchor: " << error << std::endl;
				return 1;
			}
			bytes += unit.bytes.size();
		}
		const double seconds =
			std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
				.count();
		rates.push_back(frames / seconds);
	}
	const double cpuMsPerFrame = (processCpuNs() - cpuBefore) / 1e6 / (double(reps) * frames);

	std::cout << "{\"anchor\":\"openh264\",\"width\":" << width << ",\"height\":" << height
		  << ",\"bitrate\":" << settings.bitrate << ",\"paceMs\":" << paceMs
		  << ",\"cpuMsPerFrame\":" << cpuMsPerFrame
		  << ",\"bytesPerFrame\":" << double(bytes) / (double(reps) * frames)
		  << ",\"fps\":[";
	for (size_t i = 0; i < rates.size(); i++)
		std::cout << (i ? "," : "") << rates[i];
	std::cout << "]}" << std::endl;
	return 0;
}
