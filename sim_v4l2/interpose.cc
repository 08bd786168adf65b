// Puts the simulated encoder devices in place of /dev/video nodes for a process that preloads
// this library (LD_PRELOAD): open() of a scenario's device path gives a descriptor of the
// simulation, and ioctl(), mmap() and close() of that descriptor reach it. Every other call goes
// to the C library unchanged. The scenario is LENTORA_SIM_V4L2 (JSON, or @ and a file path);
// LENTORA_SIM_V4L2_TRACE names a file that receives one JSON line per call. Both are read again
// by an open() after they changed.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <linux/dma-heap.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoder_device.h"

namespace {

using simv4l2::DeviceDescription;
using simv4l2::EncoderDevice;

struct State {
	std::mutex mutex;
	bool loaded = false;
	std::string scenarioText; // LENTORA_SIM_V4L2 as last read
	std::string traceName;	  // LENTORA_SIM_V4L2_TRACE as last read
	std::vector<DeviceDescription> devices;
	std::map<int, std::shared_ptr<EncoderDevice>> open; // by descriptor
	std::vector<std::string> heaps{ "system" };	    // the DMA heaps under /dev/dma_heap
	std::map<int, std::string> openHeaps;		    // by descriptor: the heap's path
	std::FILE *trace = nullptr;
	std::mutex traceMutex;
};

State &state()
{
	static State *instance = new State; // never destroyed: calls may come during exit
	return *instance;
}

template<typename Fn> Fn real(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

uint32_t formatCode(const std::string &name)
{
	if (name == "NV12")
		return V4L2_PIX_FMT_NV12;
	if (name == "YUV420")
		return V4L2_PIX_FMT_YUV420;
	return v4l2_fourcc(name.size() > 0 ? name[0] : ' ', name.size() > 1 ? name[1] : ' ',
			   name.size() > 2 ? name[2] : ' ', name.size() > 3 ? name[3] : ' ');
}

int profileCode(const std::string &name)
{
	if (name == "main")
		return V4L2_MPEG_VIDEO_H264_PROFILE_MAIN;
	if (name == "high")
		return V4L2_MPEG_VIDEO_H264_PROFILE_HIGH;
	if (name == "constrained-baseline")
		return V4L2_MPEG_VIDEO_H264_PROFILE_CONSTRAINED_BASELINE;
	return V4L2_MPEG_VIDEO_H264_PROFILE_BASELINE;
}

void fail(const std::string &message)
{
	std::fprintf(stderr, "[lentora-sim-v4l2] %s\n", message.c_str());
	std::exit(2);
}

// The scenario: { "devices": [ { "path", "driver", "outputFormats", "maxWidth", "maxHeight",
// "strideAlignment", "heightAlignment", "profiles", "repeatSequenceHeader", "separateHeader",
// "alignedFormatHeight",
// "faults": { "busy", "formatRefused", "dequeueErrors", "goneAfter",
// "dmabufRefused", "dmabufImportRefused" } } ] }. Unset: one device
// at /dev/video11.
void load(State &s)
{
	s.loaded = true;
	s.devices.clear();
	s.heaps = { "system" };
	{
		std::lock_guard<std::mutex> lock(s.traceMutex);
		if (s.trace)
			std::fclose(s.trace);
		s.trace = nullptr;
		const char *file = std::getenv("LENTORA_SIM_V4L2_TRACE");
		s.traceName = file ? file : "";
		if (!s.traceName.empty())
			s.trace = std::fopen(s.traceName.c_str(), "a");
	}
	const char *env = std::getenv("LENTORA_SIM_V4L2");
	s.scenarioText = env ? env : "";
	std::string text = s.scenarioText;
	if (!text.empty() && text[0] == '@') {
		std::ifstream in(text.substr(1));
		if (!in)
			fail("LENTORA_SIM_V4L2: cannot read " + text.substr(1));
		std::stringstream content;
		content << in.rdbuf();
		text = content.str();
	}
	if (text.empty()) {
		s.devices.push_back(DeviceDescription{});
		return;
	}
	nlohmann::json scenario;
	try {
		scenario = nlohmann::json::parse(text);
		if (scenario.contains("dmaHeaps"))
			s.heaps = scenario["dmaHeaps"].get<std::vector<std::string>>();
		for (const nlohmann::json &entry :
		     scenario.value("devices", nlohmann::json::array())) {
			DeviceDescription description;
			description.path = entry.value("path", description.path);
			description.driver = entry.value("driver", description.driver);
			if (entry.contains("outputFormats")) {
				description.outputFormats.clear();
				for (const std::string name : entry["outputFormats"])
					description.outputFormats.push_back(formatCode(name));
			}
			description.maxWidth = entry.value("maxWidth", description.maxWidth);
			description.maxHeight = entry.value("maxHeight", description.maxHeight);
			description.strideAlignment =
				entry.value("strideAlignment", description.strideAlignment);
			description.heightAlignment =
				entry.value("heightAlignment", description.heightAlignment);
			if (entry.contains("profiles")) {
				description.profiles.clear();
				for (const std::string name : entry["profiles"])
					description.profiles.insert(profileCode(name));
			}
			description.repeatSequenceHeader = entry.value(
				"repeatSequenceHeader", description.repeatSequenceHeader);
			description.separateHeader =
				entry.value("separateHeader", description.separateHeader);
			description.alignedFormatHeight =
				entry.value("alignedFormatHeight", description.alignedFormatHeight);
			const nlohmann::json faults =
				entry.value("faults", nlohmann::json::object());
			description.busy = faults.value("busy", false);
			description.formatRefused = faults.value("formatRefused", false);
			for (uint64_t frame :
			     faults.value("dequeueErrors", std::vector<uint64_t>{}))
				description.dequeueErrors.insert(frame);
			description.goneAfter = faults.value("goneAfter", int64_t(-1));
			description.dmabufRefused = faults.value("dmabufRefused", false);
			description.dmabufImportRefused =
				faults.value("dmabufImportRefused", false);
			if (description.outputFormats.empty())
				fail("LENTORA_SIM_V4L2: \"outputFormats\" of " + description.path +
				     " is empty");
			s.devices.push_back(description);
		}
	} catch (const nlohmann::json::exception &error) {
		fail(std::string("LENTORA_SIM_V4L2: ") + error.what());
	}
}

void writeTrace(const std::string &line)
{
	State &s = state();
	std::lock_guard<std::mutex> lock(s.traceMutex);
	if (!s.trace)
		return;
	std::fputs(line.c_str(), s.trace);
	std::fputc('\n', s.trace);
	std::fflush(s.trace);
}

// Read again when the environment changed since: a test process tries one scenario after
// another. The caller holds the state's mutex.
void reloadIfChanged(State &s)
{
	const char *scenario = std::getenv("LENTORA_SIM_V4L2");
	const char *trace = std::getenv("LENTORA_SIM_V4L2_TRACE");
	if (!s.loaded || s.scenarioText != (scenario ? scenario : "") ||
	    s.traceName != (trace ? trace : ""))
		load(s);
}

constexpr const char kHeapFolder[] = "/dev/dma_heap/";

// A descriptor of a DMA heap of the scenario, -1 with errno ENOENT for another heap, or -2 when
// path is no heap's.
int openHeap(const char *path)
{
	if (std::strncmp(path, kHeapFolder, sizeof(kHeapFolder) - 1) != 0)
		return -2;
	State &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	reloadIfChanged(s);
	const std::string name = path + sizeof(kHeapFolder) - 1;
	if (std::find(s.heaps.begin(), s.heaps.end(), name) == s.heaps.end()) {
		errno = ENOENT;
		return -1;
	}
	const int fd = eventfd(0, EFD_CLOEXEC);
	if (fd >= 0)
		s.openHeaps[fd] = path;
	return fd;
}

// DMA_HEAP_IOCTL_ALLOC of a heap's descriptor: a memfd of the length stands for the dma-buf, as
// the simulated camera's buffers do; the simulated device reads any descriptor it can map.
int allocateFromHeap(const std::string &heap, dma_heap_allocation_data *request)
{
	const int fd = memfd_create("lentora-sim-dma-heap",
				    (request->fd_flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
	int result = 0;
	if (fd < 0 || ftruncate(fd, off_t(request->len)) < 0) {
		result = -ENOMEM;
		if (fd >= 0)
			::close(fd);
	} else {
		request->fd = uint32_t(fd);
	}
	writeTrace("{\"device\":\"" + heap +
		   "\",\"call\":\"DMA_HEAP_IOCTL_ALLOC\",\"len\":" + std::to_string(request->len) +
		   (result == 0 ? ",\"fd\":" + std::to_string(fd) : "") +
		   ",\"result\":" + std::to_string(result) + "}");
	return result;
}

// A descriptor of the simulation for path, -1 with errno when the device refuses, or -2 when
// path is none of the scenario's devices or heaps.
int openDevice(const char *path)
{
	if (!path)
		return -2;
	const int heap = openHeap(path);
	if (heap != -2)
		return heap;
	if (std::strncmp(path, "/dev/video", 10) != 0)
		return -2;
	State &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	reloadIfChanged(s);
	for (const DeviceDescription &description : s.devices) {
		if (description.path != path)
			continue;
		if (description.busy) {
			writeTrace("{\"device\":\"" + description.path +
				   "\",\"call\":\"open\",\"result\":" + std::to_string(-EBUSY) +
				   "}");
			errno = EBUSY;
			return -1;
		}
		const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
		if (fd < 0)
			return -1;
		s.open[fd] = std::make_shared<EncoderDevice>(description, fd, writeTrace);
		writeTrace("{\"device\":\"" + description.path +
			   "\",\"call\":\"open\",\"result\":0}");
		return fd;
	}
	return -2;
}

// The path of the heap open at fd, or empty.
std::string heapOf(int fd)
{
	State &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	auto it = s.openHeaps.find(fd);
	return it == s.openHeaps.end() ? std::string() : it->second;
}

std::shared_ptr<EncoderDevice> deviceOf(int fd)
{
	State &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	auto it = s.open.find(fd);
	return it == s.open.end() ? nullptr : it->second;
}

int openWith(const char *path, int flags, mode_t mode, const char *name)
{
	const int fd = openDevice(path);
	if (fd != -2)
		return fd;
	using OpenFn = int (*)(const char *, int, ...);
	static const OpenFn next = real<OpenFn>(name);
	return next(path, flags, mode);
}

mode_t modeOf(int flags, va_list args)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int))
								     : 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	const mode_t mode = modeOf(flags, args);
	va_end(args);
	return openWith(path, flags, mode, "open");
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	const mode_t mode = modeOf(flags, args);
	va_end(args);
	return openWith(path, flags, mode, "open64");
}

__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	const mode_t mode = modeOf(flags, args);
	va_end(args);
	const int fd = path[0] == '/' ? openDevice(path) : -2;
	if (fd != -2)
		return fd;
	using OpenatFn = int (*)(int, const char *, int, ...);
	static const OpenatFn next = real<OpenatFn>("openat");
	return next(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
	va_list args;
	va_start(args, request);
	void *arg = va_arg(args, void *);
	va_end(args);
	if (std::shared_ptr<EncoderDevice> device = deviceOf(fd)) {
		const int result = device->ioctl(request, arg);
		if (result < 0) {
			errno = -result;
			return -1;
		}
		return result;
	}
	if (const std::string heap = heapOf(fd); !heap.empty()) {
		const int result =
			request == DMA_HEAP_IOCTL_ALLOC
				? allocateFromHeap(heap,
						   static_cast<dma_heap_allocation_data *>(arg))
				: -ENOTTY;
		if (result < 0) {
			errno = -result;
			return -1;
		}
		return 0;
	}
	using IoctlFn = int (*)(int, unsigned long, ...);
	static const IoctlFn next = real<IoctlFn>("ioctl");
	return next(fd, request, arg);
}

__attribute__((visibility("default"))) void *mmap(void *address, size_t length, int protection,
						  int flags, int fd, off_t offset)
{
	if (std::shared_ptr<EncoderDevice> device = deviceOf(fd)) {
		void *mapped = device->mmap(address, length, protection, flags, offset);
		return mapped ? mapped : MAP_FAILED;
	}
	using MmapFn = void *(*)(void *, size_t, int, int, int, off_t);
	static const MmapFn next = real<MmapFn>("mmap");
	return next(address, length, protection, flags, fd, offset);
}

// mmap64() takes a 64-bit offset also where off_t has 32 bits (armhf), so it has its own path to
// the next definition.
__attribute__((visibility("default"))) void *mmap64(void *address, size_t length, int protection,
						    int flags, int fd, off64_t offset)
{
	if (std::shared_ptr<EncoderDevice> device = deviceOf(fd)) {
		void *mapped = device->mmap(address, length, protection, flags,
					    static_cast<off_t>(offset));
		return mapped ? mapped : MAP_FAILED;
	}
	using Mmap64Fn = void *(*)(void *, size_t, int, int, int, off64_t);
	static const Mmap64Fn next = real<Mmap64Fn>("mmap64");
	return next(address, length, protection, flags, fd, offset);
}

__attribute__((visibility("default"))) int close(int fd)
{
	std::shared_ptr<EncoderDevice> device;
	{
		State &s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		auto it = s.open.find(fd);
		if (it != s.open.end()) {
			device = std::move(it->second);
			s.open.erase(it);
		}
		s.openHeaps.erase(fd);
	}
	if (device)
		writeTrace("{\"call\":\"close\",\"result\":0}");
	using CloseFn = int (*)(int);
	static const CloseFn next = real<CloseFn>("close");
	return next(fd);
}

} // extern "C"
