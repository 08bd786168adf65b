// What one started camera manager shares with its cameras: the scenario, the trace, the
// call counters of the injected faults and the manager's completion thread.
#include "session.h"

#include "json.h"

namespace sim {

Session::Session(Scenario scenario, std::unique_ptr<Trace> trace)
	: scenario_(std::move(scenario)), trace_(std::move(trace))
{
}

void Session::event(const std::string &line)
{
	if (trace_)
		trace_->write(line);
}

void Session::resetCalls(const std::string &step)
{
	std::lock_guard<std::mutex> lock(mutex_);
	calls_.erase(step);
}

bool Session::inject(const Fault &fault, const std::string &step, const std::string &camera)
{
	bool fires;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		fires = fault.hit(&calls_[step]);
	}
	if (fires)
		event("{\"event\":\"fault\",\"step\":" + jsonQuote(step) +
		      (camera.empty() ? "" : ",\"camera\":" + jsonQuote(camera)) + "}");
	return fires;
}

} /* namespace sim */
