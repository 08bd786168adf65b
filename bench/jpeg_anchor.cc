// The TurboJPEG limit: tjCompressFromYUVPlanes in a tight loop, the module's flags, on one
// thread or on several side by side.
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

// options.threads lanes encode options.frames frames each per repetition, all started at once;
// a repetition's figure is the frames of all lanes over the time until the last one finished.
bool runParallel(const std::vector<uint8_t> &yuv, const AnchorOptions &options,
		 std::vector<double> &fps)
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
	for (unsigned r = 0; r < options.repetitions; r++) {
		std::mutex mutex;
		std::condition_variable go;
		bool started = false;
		unsigned ready = 0;
		std::vector<std::thread> threads;
		for (EncodeLane &lane : lanes) {
			threads.emplace_back([&, lanePtr = &lane] {
				lanePtr->encode(w, h, options.quality,
						2); // warm this thread's caches
				std::unique_lock<std::mutex> lock(mutex);
				ready++;
				go.notify_all();
				go.wait(lock, [&] { return started; });
				lock.unlock();
				lanePtr->encode(w, h, options.quality, options.frames);
			});
		}
		uint64_t begin;
		{
			std::unique_lock<std::mutex> lock(mutex);
			go.wait(lock, [&] { return ready == lanes.size(); });
			begin = monotonicNs();
			started = true;
		}
		go.notify_all();
		for (std::thread &thread : threads)
			thread.join();
		fps.push_back(double(options.frames) * lanes.size() * 1e9 /
			      double(monotonicNs() - begin));
	}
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
	auto encode = [&](unsigned long &jpegSize) {
		unsigned char *jpeg = output.data();
		jpegSize = bound;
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
	const long faultsBefore = minorFaults();
	if (options.threads > 1 && !runParallel(yuv, options, fps)) {
		tjDestroy(handle);
		return false;
	}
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
	tjDestroy(handle);

	const double faultsPerFrame =
		double(minorFaults() - faultsBefore) / (options.repetitions * options.frames);
	std::cout << "{\"faultsPerFrame\":" << faultsPerFrame << ",\"anchor\":\""
		  << (engineWork ? "turbojpeg-with-copies" : "turbojpeg")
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
