// DmaHeapBuffer: a dma-buf from one of the kernel's DMA heaps, mapped for writing. A V4L2 queue
// that takes the camera's dma-bufs takes nothing else, so a frame the device cannot read where
// the camera put it is copied into one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lcam {

// Threads: one thread at a time (the H.264 encoder's worker).
class DmaHeapBuffer
{
public:
	// A buffer of length bytes from the first heap that gives one: the contiguous ones first
	// (/dev/dma_heap/linux,cma, /dev/dma_heap/reserved), since many encoders read only
	// contiguous memory, then /dev/dma_heap/system. Null with the reason when none does.
	static std::unique_ptr<DmaHeapBuffer> allocate(size_t length, std::string &error);

	~DmaHeapBuffer();
	DmaHeapBuffer(const DmaHeapBuffer &) = delete;
	DmaHeapBuffer &operator=(const DmaHeapBuffer &) = delete;

	int fd() const { return fd_; }
	uint8_t *data() const { return data_; }
	size_t length() const { return length_; }
	const std::string &heap() const { return heap_; }

	// Bracket the CPU's writes (DMA_BUF_IOCTL_SYNC), so that the device reads them and not
	// stale cache lines.
	void beginWrite() const;
	void endWrite() const;

private:
	DmaHeapBuffer(int fd, uint8_t *data, size_t length, std::string heap)
		: fd_(fd), data_(data), length_(length), heap_(std::move(heap))
	{
	}

	const int fd_;
	uint8_t *const data_;
	const size_t length_;
	const std::string heap_;
};

} // namespace lcam
