// How the bytes of RGB frames are counted by V8 and kept for reuse by the binding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lcam/byte_vector_pool.h"

// V8 counts every Buffer's bytes as external memory and runs a full collection once that count
// has grown by a fixed amount (64 MiB) since the last one; only a collection gives the bytes of
// the frames no one holds back to the copy pool. An RGB frame at 1920x1080 is 6 MiB: counted
// whole, it makes V8 collect every 6 to 13 frames, each collection some milliseconds of the
// JavaScript thread and of V8's helper threads. Each RGB frame's Buffer is counted at a part of
// its bytes instead, so that the collections come as many times less often, with as many times
// the frames waiting for one. V8 still sees that part of every frame a program holds, so a
// program that hoards frames is collected as before, only later. The part left out is given back
// exactly when the Buffer is finalized.
constexpr int64_t kRgbCountedPart = 2; // a half

// Bytes of an RGB frame's Buffer that V8 is not told about.
constexpr int64_t rgbUncountedBytes(size_t frameBytes)
{
	return int64_t(frameBytes) - int64_t(frameBytes) / kRgbCountedPart;
}

// Idle RGB copies kept for the next frames: the frames a collection gives back come in one
// batch, as many times larger as the part counted is smaller, and the pool keeps a batch.
constexpr size_t kRgbIdleBytes = lcam::ByteVectorPool::kIdleBytes * size_t(kRgbCountedPart);
