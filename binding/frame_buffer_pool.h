// FrameBufferPool: reused byte vectors for the one copy of each RGB frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// RGB frames are copied out of the capture buffer into bytes that a JavaScript Buffer then views.
// Those bytes come back only when V8 collects the Buffer, which happens in batches at its full
// collections; a fresh vector per frame would land in never-touched pages every time, and page
// faults then cost far more than the copy itself. The pool keeps the vectors that come back and
// copies later frames of the same size into them, while their pages are still mapped.
//
// Ownership: every copy is a shared_ptr whose deleter holds the pool's store, so the store (and
// the bytes) outlive this handle, the capture session and the Camera for as long as any copy is
// still referenced. Retiring the pool (stop, or destroying the handle) frees its idle vectors at
// once and the copies that come back later instead of keeping them, so neither a stopped Camera
// nor a Buffer kept by JavaScript keeps a full set of idle vectors alive.
//
// Threads: copy() runs on the capture thread; copies come back wherever their last reference
// drops (the Buffer finalizer on the JavaScript thread, or a capture thread whose post was
// refused). One short mutex guards the idle lists; copying and freeing happen outside it.
class FrameBufferPool
{
public:
	// Idle bytes kept: this budget, or this many frames of the size coming back when that is
	// more. Sized to hold one batch of Buffers freed by V8's collection (see idleLimit).
	static constexpr size_t kIdleBytes = 128u << 20;
	static constexpr size_t kIdleFrames = 4;
	// And never more vectors than this: tiny frames come from the allocator's warm free lists
	// anyway, and their count under the byte budget alone would be unbounded.
	static constexpr size_t kMaxIdleCount = 512;

	explicit FrameBufferPool(size_t idleBytes = kIdleBytes);
	~FrameBufferPool();

	FrameBufferPool(const FrameBufferPool &) = delete;
	FrameBufferPool &operator=(const FrameBufferPool &) = delete;

	// Any thread. A copy of the size bytes at data, in an idle vector of exactly that size when
	// there is one, else in a new one. The copy goes back to the pool when its last reference
	// drops.
	std::shared_ptr<std::vector<uint8_t>> copy(const uint8_t *data, size_t size);

	// Any thread, at any time: frees the idle vectors and keeps none of those coming back
	// later, so that a stopped capture holds no idle memory. Copies made afterwards still
	// work; they are freed when dropped. Also done by the destructor.
	void retire();

	// Bytes and vectors waiting for reuse.
	size_t idleBytes() const;
	size_t idleCount() const;

	class Store;

private:
	std::shared_ptr<Store> store_;
};
