// The clocks and counters every benchmark program reads: CLOCK_MONOTONIC (the clock of the
// sensor timestamps), the CPU time of the whole process and its minor page faults.
#pragma once

#include <cstdint>

#include <sys/resource.h>
#include <time.h>

namespace bench {

inline uint64_t clockNs(clockid_t clock)
{
	timespec ts;
	clock_gettime(clock, &ts);
	return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

inline uint64_t monotonicNs()
{
	return clockNs(CLOCK_MONOTONIC);
}

// User and system time of every thread of the process.
inline uint64_t processCpuNs()
{
	return clockNs(CLOCK_PROCESS_CPUTIME_ID);
}

inline long minorFaults()
{
	rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_minflt;
}

} // namespace bench
