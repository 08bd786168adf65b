// Command line of the benchmark anchors: takes frames from the camera (the simulated one under
// bin/lentora-sim) and runs one anchor on them, printing one JSON object.
//   lentora_bench_anchors jpeg|jpeg-copies|copy|copy-fresh|dump|clock|wakeup [--width W] [--height
//   H]
//       [--quality Q] [--reps R] [--frames N] [--format yuv|rgb] [--out FILE]
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <malloc.h>

#include <libcamera/formats.h>

#include "bench/anchors.h"
#include "bench/frame_source.h"

namespace {

struct Arguments {
	std::string mode;
	bench::AnchorOptions options;
	std::string format = "yuv";
	std::string out;
};

bool parse(int argc, char **argv, Arguments &args)
{
	if (argc < 2)
		return false;
	args.mode = argv[1];
	for (int i = 2; i + 1 < argc; i += 2) {
		const std::string key = argv[i];
		const char *value = argv[i + 1];
		if (key == "--width")
			args.options.width = std::strtoul(value, nullptr, 10);
		else if (key == "--height")
			args.options.height = std::strtoul(value, nullptr, 10);
		else if (key == "--quality")
			args.options.quality = std::atoi(value);
		else if (key == "--reps")
			args.options.repetitions = std::strtoul(value, nullptr, 10);
		else if (key == "--frames")
			args.options.frames = std::strtoul(value, nullptr, 10);
		else if (key == "--threads")
			args.options.threads = std::strtoul(value, nullptr, 10);
		else if (key == "--pace-ms")
			args.options.paceMs = std::strtoul(value, nullptr, 10);
		else if (key == "--window-ms")
			args.options.windowMs = std::strtoul(value, nullptr, 10);
		else if (key == "--format")
			args.format = value;
		else if (key == "--out")
			args.out = value;
		else
			return false;
	}
	return args.options.width && args.options.height && args.options.repetitions &&
	       args.options.frames && args.options.threads;
}

// Frames come from the camera at full speed, as in the module's throughput runs; the clock
// check paces it at 30 fps so that the timestamp is that of a real frame interval.
bool openSource(bench::FrameSource &source, const Arguments &args, int fps)
{
	const bool rgb = args.mode == "copy" || args.mode == "copy-fresh" || args.format == "rgb";
	return source.open(rgb ? libcamera::formats::RGB888 : libcamera::formats::YUV420,
			   args.options.width, args.options.height, fps) &&
	       source.capture(args.mode == "clock" ? args.options.frames : 8,
			      std::chrono::seconds(20));
}

} // namespace

int main(int argc, char **argv)
{
	Arguments args;
	if (!parse(argc, argv, args)) {
		std::cerr
			<< "usage: lentora_bench_anchors "
			   "jpeg|jpeg-copies|copy|copy-fresh|dump|clock|wakeup "
			   "[--width W]"
			   " [--height H] [--quality Q] [--reps R] [--frames N] [--format yuv|rgb]"
			   " [--out FILE] [--threads T] [--pace-ms MS] [--window-ms MS]"
			<< std::endl;
		return 2;
	}

	if (args.mode == "wakeup") // needs no camera
		return bench::runWakeupAnchor(args.options) ? 0 : 1;

	// TurboJPEG allocates its working memory for each image and frees it after: with malloc's
	// trimming and mmap threshold at their defaults, threads other than the first give those
	// pages back and fault them in again on every frame. The anchor keeps them, as a long-lived
	// encoder would.
	mallopt(M_TRIM_THRESHOLD, 512 << 20);
	mallopt(M_MMAP_THRESHOLD, 64 << 20);

	bench::FrameSource source;
	const int fps = args.mode == "clock" ? 30 : 2000000;
	if (!openSource(source, args, fps))
		return 1;

	bool ok = false;
	if (args.mode == "jpeg" || args.mode == "jpeg-copies") {
		ok = bench::runJpegAnchor(source.lastFrame(), source.buffers(), args.options,
					  args.mode == "jpeg-copies");
	} else if (args.mode == "copy" || args.mode == "copy-fresh") {
		ok = bench::runCopyAnchor(source.buffers(), args.options,
					  args.mode == "copy-fresh");
	} else if (args.mode == "dump") {
		std::ofstream file(args.out, std::ios::binary);
		const std::vector<uint8_t> &frame = source.lastFrame();
		file.write(reinterpret_cast<const char *>(frame.data()), frame.size());
		ok = bool(file);
		std::cout << "{\"dump\":\"" << args.out << "\",\"bytes\":" << frame.size() << "}"
			  << std::endl;
	} else if (args.mode == "clock") {
		// The sensor timestamp of a completed request, the CLOCK_MONOTONIC reading taken
		// when its completion ran, and the reading now.
		std::cout << "{\"sensorTimestamp\":" << source.lastTimestamp()
			  << ",\"completionMonotonic\":" << source.lastCompletionClock()
			  << ",\"monotonicNow\":" << bench::monotonicNs()
			  << ",\"completionDelayNs\":[";
		const std::vector<uint64_t> &delays = source.completionDelays();
		for (size_t i = 0; i < delays.size(); i++)
			std::cout << (i ? "," : "") << delays[i];
		std::cout << "]}" << std::endl;
		ok = source.lastTimestamp() != 0;
	} else {
		std::cerr << "anchor: unknown mode " << args.mode << std::endl;
		return 2;
	}
	return ok ? 0 : 1;
}
