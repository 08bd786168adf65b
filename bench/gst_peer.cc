// The GStreamer peer: what a user would run instead of the module, `libcamerasrc ! jpegenc`
// (or the RGB frames themselves) into an appsink that this program pulls every frame from, on
// the camera under bin/lentora-sim. Prints one JSON object: frames/s and CPU time per frame of
// the whole process over a window after a warm-up, its resident memory, the JPEG sizes.
//   lentora_bench_gst_peer --type jpeg|rgb|h264 --width W --height H [--fps F] [--quality Q]
//       [--warmup N] [--frames N] [--dump FILE]
// --fps 0 leaves the frame rate to the camera's fastest; RGB frames are copied once, into a
// reused buffer, as a program that keeps a frame past the pipeline's next one must.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "bench/clocks.h"

using bench::monotonicNs;
using bench::processCpuNs;

namespace {

struct Options {
	std::string type = "jpeg";
	unsigned width = 1920;
	unsigned height = 1080;
	unsigned fps = 30;
	int quality = 85;
	unsigned warmup = 30;
	unsigned frames = 150;
	std::string dump;
};

bool parse(int argc, char **argv, Options &o)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string key = argv[i];
		const char *value = argv[i + 1];
		if (key == "--type")
			o.type = value;
		else if (key == "--width")
			o.width = std::strtoul(value, nullptr, 10);
		else if (key == "--height")
			o.height = std::strtoul(value, nullptr, 10);
		else if (key == "--fps")
			o.fps = std::strtoul(value, nullptr, 10);
		else if (key == "--quality")
			o.quality = std::atoi(value);
		else if (key == "--warmup")
			o.warmup = std::strtoul(value, nullptr, 10);
		else if (key == "--frames")
			o.frames = std::strtoul(value, nullptr, 10);
		else if (key == "--dump")
			o.dump = value;
		else
			return false;
	}
	return (o.type == "jpeg" || o.type == "rgb" || o.type == "h264") && o.width && o.height &&
	       o.frames;
}

// A "Name:   N kB" line of /proc/self/status, in bytes.
uint64_t statusBytes(const char *name)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	const size_t length = std::strlen(name);
	while (std::getline(status, line)) {
		if (line.compare(0, length, name) == 0 && line[length] == ':')
			return std::strtoull(line.c_str() + length + 1, nullptr, 10) * 1024;
	}
	return 0;
}

// The pipeline a user would write. The still-capture role and the camera's YUV 4:2:0 are what
// the module asks for its JPEG stream, and jpegenc's defaults (quality 85, the fast integer
// DCT, standard Huffman tables) what the module's encoder uses; BGR is libcamera's RGB888,
// the module's RGB layout.
std::string pipelineText(const Options &o)
{
	std::string caps = "video/x-raw,format=" + std::string(o.type == "rgb" ? "BGR" : "I420") +
			   ",width=" + std::to_string(o.width) +
			   ",height=" + std::to_string(o.height);
	if (o.fps)
		caps += ",framerate=" + std::to_string(o.fps) + "/1";
	// RGB frames come from the viewfinder role, as a program showing them would ask: a
	// Raspberry Pi gives a still capture one buffer, which libcamerasrc 0.3 hands to an appsink
	// and then delivers no frame after the first (the buffer that comes back from the
	// application's thread does not wake its task). The encoders copy the frame within the
	// push, so their still captures run.
	const char *role = o.type == "rgb" ? "view-finder" : "still-capture";
	std::string text = std::string("libcamerasrc src::stream-role=") + role + " ! " + caps;
	if (o.type == "jpeg")
		text += " ! jpegenc quality=" + std::to_string(o.quality) + " idct-method=ifast";
	// The settings of the module's h264 stream: its default bitrate (2 bits per pixel per
	// second), a keyframe every 30 frames, openh264 on one thread with one slice.
	if (o.type == "h264")
		text += " ! openh264enc rate-control=bitrate bitrate=" +
			std::to_string(uint64_t(o.width) * o.height * 2) +
			" gop-size=30 multi-thread=1 slice-mode=n-slices num-slices=1";
	return text + " ! appsink name=sink sync=false max-buffers=4";
}

// Resident bytes of the camera's own buffers (the simulated camera's memfd frames, drawn in this
// process), which a board's driver would hold instead.
uint64_t cameraBufferBytes()
{
	std::ifstream smaps("/proc/self/smaps");
	std::string line;
	bool camera = false;
	uint64_t total = 0;
	while (std::getline(smaps, line)) {
		if (line.compare(0, 4, "Rss:") == 0) {
			if (camera)
				total += std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
		} else if (line.find('-') < line.find(' ') && line.find(' ') != std::string::npos &&
			   std::isxdigit(static_cast<unsigned char>(line[0]))) {
			camera = line.find("lentora-sim-frame") != std::string::npos;
		}
	}
	return total;
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	if (!parse(argc, argv, o)) {
		std::cerr << "usage: lentora_bench_gst_peer --type jpeg|rgb --width W --height H"
			     " [--fps F] [--quality Q] [--warmup N] [--frames N] [--dump FILE]"
			  << std::endl;
		return 2;
	}
	gst_init(nullptr, nullptr);
	GError *error = nullptr;
	GstElement *pipeline = gst_parse_launch(pipelineText(o).c_str(), &error);
	if (!pipeline) {
		std::cerr << "gst peer: " << (error ? error->message : "no pipeline") << std::endl;
		return 1;
	}
	GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
	if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
		std::cerr << "gst peer: the pipeline did not start" << std::endl;
		return 1;
	}

	std::vector<uint8_t> copy;
	std::set<size_t> sizes;
	uint64_t checksum = 0; // keeps the RGB copy observable
	uint64_t windowStart = 0;
	uint64_t cpuStart = 0;
	uint64_t windowNs = 0;
	uint64_t cpuNs = 0;
	const unsigned total = o.warmup + o.frames;
	unsigned count = 0;
	bool ok = true;
	while (count < total) {
		// A frame that does not come within 10 s ends the run: no wait without an end.
		GstSample *sample =
			gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
		if (!sample) {
			std::cerr << "gst peer: no frame for 10 s after " << count << " frames"
				  << std::endl;
			ok = false;
			break;
		}
		GstBuffer *buffer = gst_sample_get_buffer(sample);
		GstMapInfo map;
		if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
			if (o.type == "rgb") {
				copy.resize(map.size);
				std::memcpy(copy.data(), map.data, map.size);
				checksum += copy[count % copy.size()];
			} else if (!o.dump.empty() && count + 1 == total) {
				std::ofstream(o.dump, std::ios::binary)
					.write(reinterpret_cast<const char *>(map.data), map.size);
			}
			sizes.insert(map.size);
			gst_buffer_unmap(buffer, &map);
		}
		gst_sample_unref(sample);
		count++;
		if (count == o.warmup) {
			windowStart = monotonicNs();
			cpuStart = processCpuNs();
		}
		if (count == total) {
			windowNs = monotonicNs() - windowStart;
			cpuNs = processCpuNs() - cpuStart;
		}
	}
	const uint64_t rss = statusBytes("VmRSS");
	const uint64_t peakRss = statusBytes("VmHWM");
	const uint64_t cameraBuffers = cameraBufferBytes();
	gst_element_set_state(pipeline, GST_STATE_NULL);
	gst_object_unref(sink);
	gst_object_unref(pipeline);
	if (!ok)
		return 1;

	std::cout << "{\"peer\":\"gstreamer\",\"pipeline\":\"" << pipelineText(o)
		  << "\",\"type\":\"" << o.type << "\",\"frames\":" << o.frames
		  << ",\"fps\":" << o.frames * 1e9 / double(windowNs)
		  << ",\"cpuMsPerFrame\":" << cpuNs / 1e6 / o.frames << ",\"rss\":" << rss
		  << ",\"peakRss\":" << peakRss << ",\"cameraBuffers\":" << cameraBuffers
		  << ",\"checksum\":" << checksum << ",\"bytes\":[";
	size_t i = 0;
	for (size_t size : sizes)
		std::cout << (i++ ? "," : "") << size;
	std::cout << "]}" << std::endl;
	return 0;
}
