// The copy limit for RGB delivery: memcpy of the capture buffers into reused destinations.
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "bench/anchors.h"

namespace bench
{

namespace
{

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
			// What a per-frame std::vector<uint8_t>(size) costs: zero fill of new
			// pages, then the copy.
			auto copy = std::make_shared<std::vector<uint8_t>>(source.data,
									   source.data + bytes);
			checksum += (*copy)[frame % bytes];
		} else {
			std::vector<uint8_t> &dest = destinations[frame % kDestinations];
			std::memcpy(dest.data(), source.data, bytes);
			checksum += dest[frame % bytes];
		}
		frame++;
	};

	for (unsigned i = 0; i < kDestinations * 2; i++)
		copyOne();

	std::vector<double> fps;
	const long faultsBefore = minorFaults();
	for (unsigned r = 0; r < options.repetitions; r++) {
		const uint64_t begin = monotonicNs();
		for (unsigned i = 0; i < options.frames; i++)
			copyOne();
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
