// The TurboJPEG limit: tjCompressFromYUVPlanes in a tight loop, one thread, the module's flags.
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "bench/anchors.h"

namespace bench
{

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
	const unsigned char *planes[3] = {yuv.data(), yuv.data() + w * h,
					  yuv.data() + w * h + (w * h) / 4};
	const int strides[3] = {int(w), int(w / 2), int(w / 2)};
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
		const unsigned char *jobPlanes[3] = {job->data(), job->data() + w * h,
						     job->data() + w * h + (w * h) / 4};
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
	for (unsigned r = 0; r < options.repetitions; r++) {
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
		  << "\",\"paceMs\":" << options.paceMs << ",\"width\":" << w << ",\"height\":" << h
		  << ",\"quality\":" << options.quality << ",\"flags\":" << flags
		  << ",\"jpegBytes\":" << jpegSize << ",\"fps\":[";
	for (size_t i = 0; i < fps.size(); i++)
		std::cout << (i ? "," : "") << fps[i];
	std::cout << "],\"encodeNs\":[";
	for (size_t i = 0; i < encodeNs.size(); i++)
		std::cout << (i ? "," : "") << encodeNs[i];
	std::cout << "]}" << std::endl;
	return true;
}

} // namespace bench
