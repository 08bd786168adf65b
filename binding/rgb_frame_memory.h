// How the bytes of RGB frames are counted by V8 and kept for reuse by the binding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lcam/byte_vector_pool.h"

// V8 counts every Buffer's bytes as external memory and runs a full collection once that count
// has grown by a fixed amount (64 MiB) since the last one; only a collection gives the bytes of
// the frames no one holds back to the copy pool. A large RGB frame makes V8 collect every few
// frames (1920x1080 is 6 MiB: 26 collections in 150 frames at 30 fps), each collection some
// milliseconds of the JavaScript thread and of V8's helper threads. So a large frame's Buffer
// is counted at half its bytes: V8 collects about half as often, with twice the frames waiting
// for a collection. V8 still sees half of every frame a program holds, so a program that hoards
// frames is collected as before, only later. The half left out is given back exactly when the
// Buffer is finalized.
//
// Frames below 2 MiB (640x480 is 0.9 MiB) are counted whole: V8 collects for them at most once
// in 32 frames, which other collections already outnumber at a camera's rate, and counting them
// at half would only keep 64 MiB more of them waiting.
constexpr size_t kRgbHalfCountedFrom = size_t(2) << 20;

// Bytes of an RGB frame's Buffer that V8 is not told about.
constexpr int64_t rgbUncountedBytes(size_t frameBytes)
{
	return frameBytes >= kRgbHalfCountedFrom ? int64_t(frameBytes - frameBytes / 2) : 0;
}

// Idle RGB copies kept for the next frames: the frames a collection gives back come in one
// batch, twice as large for frames counted at half, and the pool keeps a batch.
constexpr size_t kRgbIdleBytes = lcam::ByteVectorPool::kIdleBytes * 2;
