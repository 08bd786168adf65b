// The simulated V4L2 encoder device of one test: its scenario in the environment, and the calls
// it saw, read back from its trace.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace v4l2test {

// One line of the trace: the call, its queue, result and the DMABUF descriptor.
struct TracedCall {
	std::string device; // "/dev/video11", or a heap's path; empty for close
	std::string call;
	std::string queue;
	std::string result;
	std::string memory; // "DMABUF" for a QBUF of the caller's buffer
	int fd = -1;
};

// A scenario for the simulated device and a trace file, for one test. scenario holds further
// top-level keys of the scenario (such as "dmaHeaps"), each followed by a comma.
class SimulatedDevice
{
public:
	explicit SimulatedDevice(const std::string &device, const std::string &scenario = "")
	{
		char name[] = "/tmp/lentora-v4l2-trace-XXXXXX";
		const int fd = mkstemp(name);
		if (fd >= 0)
			::close(fd);
		trace_ = name;
		setenv("LENTORA_SIM_V4L2",
		       ("{" + scenario + "\"devices\":[" + device + "]}").c_str(), 1);
		setenv("LENTORA_SIM_V4L2_TRACE", trace_.c_str(), 1);
	}
	~SimulatedDevice()
	{
		unsetenv("LENTORA_SIM_V4L2");
		unsetenv("LENTORA_SIM_V4L2_TRACE");
		unlink(trace_.c_str());
	}
	SimulatedDevice(const SimulatedDevice &) = delete;
	SimulatedDevice &operator=(const SimulatedDevice &) = delete;

	std::vector<TracedCall> trace() const
	{
		std::vector<TracedCall> calls;
		std::ifstream in(trace_);
		for (std::string line; std::getline(in, line);) {
			auto field = [&line](const std::string &key) -> std::string {
				const std::string tag = "\"" + key + "\":";
				size_t at = line.find(tag);
				if (at == std::string::npos)
					return {};
				at += tag.size();
				if (line[at] == '"')
					return line.substr(at + 1, line.find('"', at + 1) - at - 1);
				return line.substr(at, line.find_first_of(",}", at) - at);
			};
			TracedCall call{ field("device"), field("call"), field("queue"),
					 field("result"), field("memory") };
			if (!field("fd").empty())
				call.fd = std::stoi(field("fd"));
			calls.push_back(call);
		}
		return calls;
	}

	// The calls the device saw, as "VIDIOC_S_FMT CAPTURE" (with " -22" for a refused one);
	// the DMA heaps' calls are not the device's.
	std::vector<std::string> calls() const
	{
		std::vector<std::string> calls;
		for (const TracedCall &traced : trace()) {
			if (traced.device.rfind("/dev/dma_heap/", 0) == 0)
				continue;
			std::string call = traced.call;
			if (!traced.queue.empty())
				call += " " + traced.queue;
			if (traced.result != "0")
				call += " " + traced.result;
			calls.push_back(call);
		}
		return calls;
	}

private:
	std::string trace_;
};

} // namespace v4l2test
