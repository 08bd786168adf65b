// The TurboJPEG limit: tjCompressFromYUVPlanes in a tight loop, the module's flags, on one
// thread or on several side by side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "bench/anchors.h"

namespace bench {

namespace {

// One thread of the parallel anchor: its own compressor, its own copy of the frame and its own
// output, so that the threads share nothing but the machine.
struct EncodeLane {
	tjhandle handle = nullptr;
	std::vector<uint8_t> yuv;
	std::vector<unsigned char> output;
	unsigned long jpegSize = 0;
	int result = 0;

	~EncodeLane()
	{
		if (handle)
			tjDestroy(handle);
	}

	void encode(unsigned w, unsigned h, int quality, unsigned count)
	{
		const unsigned char *planes[3] = { yuv.data(), yuv.data() + w * h,
						   yuv.data() + w * h + (w * h) / 4 };
		const int strides[3] = { int(w), int(w / 2), int(w / 2) };
		for (unsigned i = 0; i < count && result == 0; i++) {
			unsigned char *jpeg = output.data();
			jpegSize = output.size();
			result = tjCompressFromYUVPlanes(handle, planes, w, strides, h, TJSAMP_420,
							 &jpeg, &jpegSize, quality,
							 TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
		}
	}
};

// options.threads lanes encode side by side without pause from before the window opens until
// after it closes; the figure is the frames all lanes completed inside the window over its
// length, so that no lane waits for the slowest one and none starts or ends cold. Every lane's
// memory is touched before the window (its copy of the frame, its output, and the compressor's
// own working memory, which malloc keeps once its trimming is off): the limit of the machine,
// without page faults. Faults in the window are counted (faultsPerFrame) to show it.
bool runParallel(const std::vector<uint8_t> &yuv, const AnchorOptions &options,
		 std::vector<double> &fps, double &faultsPerFrame)
{
	const unsigned w = options.width;
	const unsigned h = options.height;
	std::vector<EncodeLane> lanes(options.threads);
	for (EncodeLane &lane : lanes) {
		lane.handle = tjInitCompress();
		if (!lane.handle) {
			std::cerr << "anchor: tjInitCompress failed" << std::endl;
			return false;
		}
		lane.yuv.assign(yuv.begin(), yuv.begin() + size_t(w) * h * 3 / 2);
		lane.output.resize(tjBufSize(w, h, TJSAMP_420));
	}
	std::atomic<bool> stop{ false };
	std::vector<std::atomic<unsigned>> counts(lanes.size());
	std::vector<std::thread> threads;
	for (size_t i = 0; i < lanes.size(); i++) {
		threads.emplace_back([&, i] {
			while (!stop.load(std::memory_order_relaxed) && lanes[i].result == 0) {
				lanes[i].encode(w, h, options.quality, 1);
				counts[i].fetch_add(1, std::memory_order_relaxed);
			}
		});
	}
	auto total = [&] {
		uint64_t sum = 0;
		for (const std::atomic<unsigned> &count : counts)
			sum += count.load(std::memory_order_relaxed);
		return sum;
	};
	// Warm-up: every lane through a few encodes, so that its memory is all in place.
	const uint64_t warmUntil = monotonicNs() + 2000000000ull;
	while (monotonicNs() < warmUntil && total() < 4 * lanes.size())
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	std::this_thread::sleep_for(std::chrono::milliseconds(100));

	const long faultsBefore = minorFaults();
	uint64_t framesInWindows = 0;
	for (unsigned r = 0; r < options.repetitions; r++) {
		const uint64_t before = total();
		const uint64_t begin = monotonicNs();
		std::this_thread::sleep_for(std::chrono::milliseconds(options.windowMs));
		const uint64_t frames = total() - before;
		fps.push_back(double(frames) * 1e9 / double(monotonicNs() - begin));
		framesInWindows += frames;
	}
	faultsPerFrame =
		framesInWindows ? double(minorFaults() - faultsBefore) / framesInWindows : 0;
	stop = true;
	for (std::thread &thread : threads)
		thread.join();
	for (const EncodeLane &lane : lanes) {
		if (lane.result != 0) {
			std::cerr << "anchor: encode failed: " << tjGetErrorStr2(lane.handle)
				  << std::endl;
			return false;
		}
	}
	return true;
}

} // namespace

bool runJpegAnchor(const std::vector<uint8_t> &yuv, const std::vector<MappedSpan> &captureBuffers,
		   const AnchorOptions &options, bool engineWork)
{
	const unsigned w = options.width;
	const unsigned h = options.height;
	if (yuv.size() < size_t(w) * h * 3 / 2) {
		std::cerr << "anchor: frame too small for " << w << "x" << h << std::endl;
		return false;
	}
	tjhandle handle = tjInitCompress();
	if (!handle) {
		std::cerr << "anchor: tjInitCompress failed" << std::endl;
		return false;
	}

	// Same plane layout, output buffer policy and flags as the module's encoder.
	const unsigned char *planes[3] = { yuv.data(), yuv.data() + w * h,
					   yuv.data() + w * h + (w * h) / 4 };
	const int strides[3] = { int(w), int(w / 2), int(w / 2) };
	const unsigned long bound = tjBufSize(w, h, TJSAMP_420);
	std::vector<unsigned char> output(bound);
	const int flags = TJFLAG_NOREALLOC | TJFLAG_FASTDCT;

	unsigned frame = 0;
	const size_t frameBytes = size_t(w) * h * 3 / 2;
	const bool fromCapture =
		options.paceMs && !captureBuffers.empty() &&
		std::all_of(captureBuffers.begin(), captureBuffers.end(),
			    [&](const MappedSpan &b) { return b.length >= frameBytes; });
	auto encode = [&](unsigned long &jpegSize) {
		unsigned char *jpeg = output.data();
		jpegSize = bound;
		if (!engineWork && fromCapture) {
			// Paced, each encode reads the next of the camera's buffers, as the
			// module's encoder does: a frame the camera wrote and the caches have not
			// seen since.
			const uint8_t *data = captureBuffers[frame++ % captureBuffers.size()].data;
			const unsigned char *framePlanes[3] = { data, data + w * h,
								data + w * h + (w * h) / 4 };
			return tjCompressFromYUVPlanes(handle, framePlanes, w, strides, h,
						       TJSAMP_420, &jpeg, &jpegSize,
						       options.quality, flags);
		}
		if (!engineWork)
			return tjCompressFromYUVPlanes(handle, planes, w, strides, h, TJSAMP_420,
						       &jpeg, &jpegSize, options.quality, flags);

		// The engine's per-frame work on one thread: copy the capture buffer into a new
		// job, encode from the copy, copy the JPEG out into a buffer of its exact size.
		const MappedSpan &source = captureBuffers[frame++ % captureBuffers.size()];
		auto job = std::make_shared<std::vector<uint8_t>>(
			source.data, source.data + size_t(w) * h * 3 / 2);
		const unsigned char *jobPlanes[3] = { job->data(), job->data() + w * h,
						      job->data() + w * h + (w * h) / 4 };
		const int result =
			tjCompressFromYUVPlanes(handle, jobPlanes, w, strides, h, TJSAMP_420, &jpeg,
						&jpegSize, options.quality, flags);
		auto image = std::make_shared<std::vector<uint8_t>>(output.data(),
								    output.data() + jpegSize);
		return image->empty() ? -1 : result;
	};

	unsigned long jpegSize = 0;
	for (unsigned i = 0; i < 3; i++) { // warm caches and the compressor's own buffers
		if (encode(jpegSize) != 0) {
			std::cerr << "anchor: encode failed: " << tjGetErrorStr() << std::endl;
			tjDestroy(handle);
			return false;
		}
	}

	std::vector<double> fps;
	std::vector<uint64_t> encodeNs;
	encodeNs.reserve(size_t(options.repetitions) * options.frames);
	double faultsPerFrame = 0;
	if (options.threads > 1 && !runParallel(yuv, options, fps, faultsPerFrame)) {
		tjDestroy(handle);
		return false;
	}
	const long faultsBefore = minorFaults();
	const uint64_t cpuBefore = processCpuNs();
	for (unsigned r = 0; options.threads == 1 && r < options.repetitions; r++) {
		const uint64_t begin = monotonicNs();
		for (unsigned i = 0; i < options.frames; i++) {
			// Paced encodes start cold, as each frame of a 30 fps stream does.
			if (options.paceMs)
				std::this_thread::sleep_for(
					std::chrono::milliseconds(options.paceMs));
			const uint64_t t0 = monotonicNs();
			encode(jpegSize);
			encodeNs.push_back(monotonicNs() - t0);
		}
		fps.push_back(options.frames * 1e9 / double(monotonicNs() - begin));
	}
	// Paced, the process's CPU time per frame is what one encode costs after an idle interval.
	const double cpuMsPerFrame =
		(processCpuNs() - cpuBefore) / 1e6 / (options.repetitions * options.frames);
	tjDestroy(handle);

	if (options.threads == 1)
		faultsPerFrame = double(minorFaults() - faultsBefore) /
				 (options.repetitions * options.frames);
	std::cout << "{\"faultsPerFrame\":" << faultsPerFrame
		  << ",\"cpuMsPerFrame\":" << (options.threads == 1 ? cpuMsPerFrame : 0)
		  << ",\"anchor\":\"" << (engineWork ? "turbojpeg-with-copies" : "turbojpeg")
		  << "\",\"threads\":" << options.threads << ",\"paceMs\":" << options.paceMs
		  << ",\"width\":" << w << ",\"height\":" << h << ",\"quality\":" << options.quality
		  << ",\"flags\":" << flags << ",\"jpegBytes\":" << jpegSize << ",\"fps\":[";
	for (size_t i = 0; i < fps.size(); i++)
		std::cout << (i ? "," : "") << fps[i];
	std::cout << "],\"encodeNs\":[";
	for (size_t i = 0; i < encodeNs.size(); i++)
		std::cout << (i ? "," : "") << encodeNs[i];
	std::cout << "]}" << std::endl;
	return true;
}

} // namespace bench
