// Diagnostics of the simulated library: one line on stderr per message, as libcamera logs.
#pragma once

#include <string>

namespace sim {

/* Writes "[lentora-sim] LEVEL Category message" and a newline to stderr, then flushes. */
void logLine(const char *level, const char *category, const std::string &message);

/* Logs a fatal message and aborts the process, as libcamera's fatal log does. */
[[noreturn]] void logFatal(const char *category, const std::string &message);

} /* namespace sim */
