// The native anchors: what the module's figures are divided by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/frame_source.h"

namespace bench {

struct AnchorOptions {
	unsigned width = 1920;
	unsigned height = 1080;
	int quality = 85;
	unsigned repetitions = 5;
	unsigned frames = 100;	  // per repetition
	unsigned paceMs = 0;	  // pause before each encode of the JPEG anchor
	unsigned threads = 1;	  // JPEG anchor: threads encoding side by side, each its own copy
	unsigned windowMs = 1000; // JPEG anchor with several threads: length of one window
};

// tjCompressFromYUVPlanes on one YUV 4:2:0 frame in a tight loop on this thread, with the
// module's flags. Prints one JSON object: frames/s per repetition and every encode's duration.
// With engineWork each encode also does the engine's copies, on this one thread: the capture
// buffer into a new job, and the JPEG out into a buffer of its own. With several threads each
// encodes its own copy of the frame with its own compressor, all at once and without pause,
// counted over fixed windows: the parallel limit of the machine, reported as frames/s of all
// threads together. Paced (paceMs), each encode reads the camera's buffers in turn, as the
// module's encoder does, and cpuMsPerFrame is the CPU time of one encode started cold.
bool runJpegAnchor(const std::vector<uint8_t> &yuv, const std::vector<MappedSpan> &captureBuffers,
		   const AnchorOptions &options, bool engineWork);

// memcpy of the mapped capture buffers, in turn, into a rotating set of 8 destinations that are
// allocated and touched once. With freshDestination every copy goes into pages never touched
// before instead: the difference is what fresh memory costs a per-frame copy.
bool runCopyAnchor(const std::vector<MappedSpan> &frames, const AnchorOptions &options,
		   bool freshDestination);

// Round trips per second of a token handed between two threads by mutex and condition variable:
// the cost of one wake-up each way, which bounds any per-event hand-off between threads.
bool runWakeupAnchor(const AnchorOptions &options);

} // namespace bench
