// What one started camera manager shares with its cameras: the scenario, the trace, the
// call counters of the injected faults and the manager's completion thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "completion_thread.h"
#include "scenario.h"
#include "trace.h"

namespace libcamera {
class Camera;
}

namespace sim {

class Session
{
public:
	Session(Scenario scenario, std::unique_ptr<Trace> trace);

	const Scenario &scenario() const { return scenario_; }

	/* Writes one trace line when a trace file is open. */
	void event(const std::string &line);
	/*
	 * Whether a trace file is open: the lines of every frame are built only then, so that an
	 * untraced capture (the benchmarks') pays nothing for them on the manager's thread.
	 */
	bool tracing() const { return trace_ != nullptr; }

	/*
	 * Counts one call of step and tells whether its fault fires on this call; a firing
	 * fault is traced as {"event":"fault","step":step,"camera":camera}.
	 */
	bool inject(const Fault &fault, const std::string &step, const std::string &camera);

	/* Starts the count of a step's calls again (a camera plugged back is unplugged anew). */
	void resetCalls(const std::string &step);

	/* The thread every camera of the manager completes its requests on. */
	CompletionThread &completions() { return completions_; }

	/*
	 * Set by the manager: called on the completion thread once a camera has been unplugged
	 * and has emitted disconnected, to take it off the manager's list.
	 */
	std::function<void(libcamera::Camera *)> unplugged;

private:
	const Scenario scenario_;
	std::unique_ptr<Trace> trace_;

	std::mutex mutex_;
	std::map<std::string, unsigned int> calls_;

	CompletionThread completions_;
};

} /* namespace sim */
