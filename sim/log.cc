// Diagnostics of the simulated library, and libcamera's public logging switches.
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>

#include <libcamera/logging.h>

namespace sim {

namespace {

std::mutex &logMutex()
{
	static std::mutex mutex;
	return mutex;
}

bool quiet = false;

} /* namespace */

void logLine(const char *level, const char *category, const std::string &message)
{
	std::lock_guard<std::mutex> lock(logMutex());
	if (quiet)
		return;
	std::string line = std::string("[lentora-sim] ") + level + " " + category + " " + message +
			   "\n";
	fputs(line.c_str(), stderr);
	fflush(stderr);
}

void logFatal(const char *category, const std::string &message)
{
	{
		std::lock_guard<std::mutex> lock(logMutex());
		std::string line = std::string("[lentora-sim] FATAL ") + category + " " + message +
				   "\n";
		fputs(line.c_str(), stderr);
		fflush(stderr);
	}
	std::abort();
}

} /* namespace sim */

namespace libcamera {

/*
 * The simulation always logs its few messages to stderr; these switches only honour the
 * "no logging" target, which some tools use to silence the library.
 */
int logSetFile(const char *path, bool color)
{
	return 0;
}

int logSetStream(std::ostream *stream, bool color)
{
	return 0;
}

int logSetTarget(LoggingTarget target)
{
	std::lock_guard<std::mutex> lock(sim::logMutex());
	sim::quiet = target == LoggingTargetNone;
	return 0;
}

void logSetLevel(const char *category, const char *level)
{
}

} /* namespace libcamera */
