// The price of waking another thread on this machine: two threads hand a token back and forth
// through a mutex and a condition variable, the primitive under every hand-off in the module.
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/anchors.h"

namespace bench {

bool runWakeupAnchor(const AnchorOptions &options)
{
	std::mutex mutex;
	std::condition_variable turnChanged;
	unsigned turn = 0; // even: the main thread's move, odd: the partner's
	const unsigned total = options.frames * options.repetitions * 2 + 2;

	std::thread partner([&] {
		std::unique_lock<std::mutex> lock(mutex);
		while (turn < total) {
			turnChanged.wait(lock, [&] { return turn % 2 == 1 || turn >= total; });
			if (turn >= total)
				break;
			turn++;
			turnChanged.notify_all();
		}
	});

	std::vector<double> roundTrips;
	auto handOff = [&] {
		std::unique_lock<std::mutex> lock(mutex);
		turn++; // to the partner
		turnChanged.notify_all();
		turnChanged.wait(lock, [&] { return turn % 2 == 0; });
	};
	handOff(); // the partner is running
	for (unsigned r = 0; r < options.repetitions; r++) {
		const uint64_t begin = monotonicNs();
		for (unsigned i = 0; i < options.frames; i++)
			handOff();
		roundTrips.push_back(options.frames * 1e9 / double(monotonicNs() - begin));
	}
	{
		std::lock_guard<std::mutex> lock(mutex);
		turn = total;
		turnChanged.notify_all();
	}
	partner.join();

	std::cout << "{\"anchor\":\"wakeup\",\"roundTripsPerSecond\":[";
	for (size_t i = 0; i < roundTrips.size(); i++)
		std::cout << (i ? "," : "") << roundTrips[i];
	std::cout << "]}" << std::endl;
	return true;
}

} // namespace bench
