// The trace file of the simulated camera: one JSON object per line for every event a test
// may assert on, appended and flushed line by line.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace libcamera {
class ControlList;
}

namespace sim {

class Trace
{
public:
	~Trace();

	/* Opens path for appending; null with a message when it cannot be opened. */
	static std::unique_ptr<Trace> open(const std::string &path, std::string *error);

	/* Writes one line (a JSON object without the newline) and flushes it. */
	void write(const std::string &line);

private:
	explicit Trace(FILE *file) : file_(file) {}

	std::mutex mutex_;
	FILE *file_;
};

/* A control list as a JSON object keyed by libcamera control name, in id order. */
std::string controlsJson(const libcamera::ControlList &controls);

} /* namespace sim */
