// The simulated camera's trace for one test: a fresh file named in LENTORA_SIM_TRACE, read back
// as raw lines or as parsed events.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "sim/json.h"

namespace simtrace {

class TraceFile
{
public:
	// Makes the file from a mkstemp pattern (ending in XXXXXX) and names it in
	// LENTORA_SIM_TRACE, which the simulation reads when a camera manager starts.
	bool create(const std::string &pattern)
	{
		std::vector<char> name(pattern.begin(), pattern.end());
		name.push_back('\0');
		int fd = mkstemp(name.data());
		if (fd < 0)
			return false;
		close(fd);
		path_ = name.data();
		setenv("LENTORA_SIM_TRACE", path_.c_str(), 1);
		return true;
	}

	// Unsets LENTORA_SIM_TRACE and removes the file, unless keep asks to leave it for a look.
	void remove(bool keep = false)
	{
		unsetenv("LENTORA_SIM_TRACE");
		if (!keep && !path_.empty())
			std::remove(path_.c_str());
	}

	const std::string &path() const { return path_; }

	// The lines written so far.
	std::vector<std::string> lines() const
	{
		std::ifstream file(path_);
		std::vector<std::string> lines;
		std::string line;
		while (std::getline(file, line))
			lines.push_back(line);
		return lines;
	}

	// The lines written so far, parsed; an unreadable line fails the test and is skipped.
	std::vector<sim::JsonValue> events() const
	{
		std::vector<sim::JsonValue> events;
		for (const std::string &line : lines()) {
			if (line.empty())
				continue;
			sim::JsonValue event;
			std::string error;
			if (sim::parseJson(line, &event, &error))
				events.push_back(std::move(event));
			else
				ADD_FAILURE()
					<< "unreadable trace line (" << error << "): " << line;
		}
		return events;
	}

private:
	std::string path_;
};

} // namespace simtrace
