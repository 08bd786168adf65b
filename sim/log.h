// Diagnostics of the simulated library: one line on stderr per message, as libcamera logs.
#pragma once

#include <string>

namespace sim {

/*
 * Writes one line as libcamera's logger does: "[0:12:34.567890123] [tid] LEVEL Category
 * file:line message" (the level right-aligned in five characters, coloured as libcamera colours
 * its stream output unless LIBCAMERA_LOG_NO_COLOR is set), to stderr unless redirected. file and
 * line are the caller's, as libcamera's LOG() names its own source.
 */
void logLine(const char *level, const char *category, const std::string &message,
	     const char *file = __builtin_FILE(), int line = __builtin_LINE());

/* Logs a fatal message and aborts the process, as libcamera's fatal log does. */
[[noreturn]] void logFatal(const char *category, const std::string &message,
			   const char *file = __builtin_FILE(), int line = __builtin_LINE());

} /* namespace sim */
