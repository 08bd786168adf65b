// Allocating dma-bufs from the DMA heaps, and the CPU's access to them.
#include "lcam/dma_heap_buffer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/dma-buf.h>
#include <linux/dma-heap.h>

namespace lcam {

namespace {

// The heaps libcamera's own allocator tries, in its order.
constexpr const char *kHeaps[] = { "/dev/dma_heap/linux,cma", "/dev/dma_heap/reserved",
				   "/dev/dma_heap/system" };

// Repeats a call that was interrupted by a signal or answered EAGAIN; after any other failure
// errno is left for the caller.
int xioctl(int fd, unsigned long request, void *arg)
{
	int ret;
	do {
		ret = ioctl(fd, request, arg);
	} while (ret < 0 && (errno == EINTR || errno == EAGAIN));
	return ret;
}

void sync(int fd, uint64_t flags)
{
	// A heap without cache maintenance answers ENOTTY; its memory needs none.
	dma_buf_sync sync{};
	sync.flags = flags;
	xioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}

} // namespace

std::unique_ptr<DmaHeapBuffer> DmaHeapBuffer::allocate(size_t length, std::string &error)
{
	std::string reasons;
	for (const char *heap : kHeaps) {
		const int heapFd = ::open(heap, O_RDWR | O_CLOEXEC);
		if (heapFd < 0) {
			// A heap that does not exist here is not listed, so reasons stays empty when none of
			// them exists.
			if (errno != ENOENT)
				reasons += std::string("; ") + heap + ": " + std::strerror(errno);
			continue;
		}
		dma_heap_allocation_data request{};
		request.len = length;
		request.fd_flags = O_RDWR | O_CLOEXEC;
		const int ret = xioctl(heapFd, DMA_HEAP_IOCTL_ALLOC, &request);
		// Kept before close(), which may overwrite errno.
		const int allocError = errno;
		::close(heapFd);
		if (ret < 0) {
			reasons += std::string("; ") + heap + ": " + std::strerror(allocError);
			continue;
		}
		const int fd = int(request.fd);
		// Shared, so that the CPU's writes land in the buffer itself and not in a private copy.
		void *data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (data == MAP_FAILED) {
			reasons += std::string("; ") + heap +
				   ": cannot be mapped: " + std::strerror(errno);
			::close(fd);
			continue;
		}
		// From here the object owns fd and the mapping; its destructor releases both.
		return std::unique_ptr<DmaHeapBuffer>(
			new DmaHeapBuffer(fd, static_cast<uint8_t *>(data), length, heap));
	}
	// Each reason starts with its own separator, so the text reads like "no DMA heap gives a
	// buffer; /dev/dma_heap/system: Cannot allocate memory".
	error = reasons.empty() ? "no DMA heap (/dev/dma_heap/) in this system"
				: "no DMA heap gives a buffer" + reasons;
	return nullptr;
}

DmaHeapBuffer::~DmaHeapBuffer()
{
	// allocate() builds an object only after mmap() has succeeded, so there is a mapping to
	// remove.
	munmap(data_, length_);
	::close(fd_);
}

void DmaHeapBuffer::beginWrite() const
{
	sync(fd_, DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE);
}

void DmaHeapBuffer::endWrite() const
{
	sync(fd_, DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE);
}

} // namespace lcam
