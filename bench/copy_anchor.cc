// The copy limit for RGB delivery: memcpy of the capture buffers into reused destinations.
#include <cstring>
#include <iostream>
#include <vector>

#include <sys/mman.h>

#include "bench/anchors.h"

namespace bench {

namespace {

constexpr unsigned kDestinations = 8;

} // namespace

bool runCopyAnchor(const std::vector<MappedSpan> &frames, const AnchorOptions &options,
		   bool freshDestination)
{
	if (frames.empty())
		return false;
	const size_t bytes = frames.front().length;

	std::vector<std::vector<uint8_t>> destinations;
	if (!freshDestination) {
		for (unsigned i = 0; i < kDestinations; i++)
			destinations.emplace_back(bytes, uint8_t(1)); // touched: no faults later
	}

	uint64_t checksum = 0; // keeps the copies observable
	unsigned frame = 0;
	auto copyOne = [&]() {
		const MappedSpan &source = frames[frame % frames.size()];
		if (freshDestination) {
			// Pages the process has never touched, as a copy gets whose allocation
			// cannot reuse memory still held by a Buffer that awaits collection: every
			// page faults and the kernel zeroes it before the copy lands.
			void *fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
					   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (fresh == MAP_FAILED)
				return false;
			std::memcpy(fresh, source.data, bytes);
			checksum += static_cast<const uint8_t *>(fresh)[frame % bytes];
			munmap(fresh, bytes);
		} else {
			std::vector<uint8_t> &dest = destinations[frame % kDestinations];
			std::memcpy(dest.data(), source.data, bytes);
			checksum += dest[frame % bytes];
		}
		frame++;
		return true;
	};

	for (unsigned i = 0; i < kDestinations * 2; i++) {
		if (!copyOne())
			return false;
	}

	std::vector<double> fps;
	const long faultsBefore = minorFaults();
	for (unsigned r = 0; r < options.repetitions; r++) {
		const uint64_t begin = monotonicNs();
		for (unsigned i = 0; i < options.frames; i++) {
			if (!copyOne())
				return false;
		}
		fps.push_back(options.frames * 1e9 / double(monotonicNs() - begin));
	}

	const double faultsPerFrame =
		double(minorFaults() - faultsBefore) / (options.repetitions * options.frames);
	std::cout << "{\"faultsPerFrame\":" << faultsPerFrame << ",\"anchor\":\""
		  << (freshDestination ? "copy-fresh" : "memcpy")
		  << "\",\"width\":" << options.width << ",\"height\":" << options.height
		  << ",\"bytes\":" << bytes << ",\"checksum\":" << checksum << ",\"fps\":[";
	for (size_t i = 0; i < fps.size(); i++)
		std::cout << (i ? "," : "") << fps[i];
	std::cout << "]}" << std::endl;
	return true;
}

} // namespace bench
