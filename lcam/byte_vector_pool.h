// ByteVectorPool: byte vectors reused across frames for the copies that frames are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lcam {

// Frames are copied into bytes that live on after the copy: an RGB frame out of its capture
// buffer for a JavaScript Buffer to view, a YUV frame into an encoder job, a JPEG image out of
// the compressor's buffer. A fresh vector per frame lands in never-touched pages every time, and
// the page faults then cost far more than the copy itself. The pool keeps the vectors that come
// back and copies later frames into them, while their pages are still mapped.
//
// Sizes are rounded up to one of eight classes per power of two, so that frames whose size
// varies a little (JPEG images) reuse each other's vectors; a vector's size() is always the
// frame's, its capacity the class's.
//
// Ownership: every copy is a shared_ptr whose deleter holds the pool's store, so the store (and
// the bytes) outlive this handle, the capture session and the Camera for as long as any copy is
// still referenced. Retiring the pool (stop, or destroying the handle) frees its idle vectors at
// once and the copies that come back later instead of keeping them, so neither a stopped Camera
// nor a Buffer kept by JavaScript keeps a full set of idle vectors alive.
//
// Threads: copies are made and come back on any thread (a capture thread, an encoder worker,
// the Buffer finalizer on the JavaScript thread). One short mutex guards the idle lists; copying
// and freeing happen outside it.
class ByteVectorPool
{
public:
	// Idle bytes kept: this budget, or this many frames of the size coming back when that is
	// more. Sized to hold one batch of Buffers freed by V8's collection (see idleLimit).
	static constexpr size_t kIdleBytes = 128u << 20;
	static constexpr size_t kIdleFrames = 4;
	// And never more vectors than this: tiny frames come from the allocator's warm free lists
	// anyway, and their count under the byte budget alone would be unbounded.
	static constexpr size_t kMaxIdleCount = 512;

	explicit ByteVectorPool(size_t idleBytes = kIdleBytes, size_t idleFrames = kIdleFrames);
	~ByteVectorPool();

	ByteVectorPool(const ByteVectorPool &) = delete;
	ByteVectorPool &operator=(const ByteVectorPool &) = delete;

	// A copy of the size bytes at data, in an idle vector of the size's class when there is
	// one, else in a new one. The copy goes back to the pool when its last reference drops.
	std::shared_ptr<std::vector<uint8_t>> copy(const uint8_t *data, size_t size);
	// A vector of size bytes for the caller to fill, with what a former frame left in it.
	std::shared_ptr<std::vector<uint8_t>> acquire(size_t size);

	// Frees the idle vectors and keeps none of those coming back later, so that a stopped
	// capture holds no idle memory. Copies made afterwards still work; they are freed when
	// dropped. Also done by the destructor.
	void retire();
	// Keeps returned vectors again, for a capture that starts after retire().
	void reopen();

	// Bytes (capacities) and vectors waiting for reuse.
	size_t idleBytes() const;
	size_t idleCount() const;

	// The capacity a vector for size bytes gets: size rounded up to one of eight steps per
	// power of two (at most 12.5% more).
	static size_t sizeClass(size_t size);

	class Store;

private:
	std::shared_ptr<std::vector<uint8_t>> share(std::unique_ptr<std::vector<uint8_t>> bytes);

	std::shared_ptr<Store> store_;
};

} // namespace lcam
