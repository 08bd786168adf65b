// Mapping a frame buffer's planes, one region per file descriptor, owned by the mapping.
#include "lcam/mapped_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace lcam {

namespace {

// Size of the object behind a buffer's file descriptor, 0 when it cannot be told. Mapping
// beyond it would succeed and then fault on the first read.
uint64_t descriptorLength(int fd)
{
	off_t end = lseek(fd, 0, SEEK_END);
	return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// The bytes of one file descriptor that the buffer's planes use.
struct DescriptorSpan {
	int fd;
	uint64_t begin;
	uint64_t end;
};

} // namespace

MappedRegion::~MappedRegion()
{
	if (address_)
		munmap(address_, length_);
}

MappedRegion::MappedRegion(MappedRegion &&other) noexcept
	: address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0))
{
}

MappedRegion &MappedRegion::operator=(MappedRegion &&other) noexcept
{
	if (this != &other) {
		// The region held so far is unmapped as `previous` goes out of scope.
		MappedRegion previous(std::move(*this));
		address_ = std::exchange(other.address_, nullptr);
		length_ = std::exchange(other.length_, 0);
	}
	return *this;
}

std::optional<MappedBuffer> MappedBuffer::map(const libcamera::FrameBuffer &buffer,
					      const StreamLayout &layout)
{
	// A const std::vector<Plane> & up to libcamera 0.4, a Span<const Plane> by value in newer
	// versions (0.7): the reference binds to either (and keeps the span alive), and both index
	// alike.
	const auto &planes = buffer.planes();
	if (planes.empty() || layout.width == 0 || layout.height == 0)
		return std::nullopt;

	// Planes may share one descriptor (one dmabuf with the planes at offsets) or each have
	// their own: map every descriptor once, from the page holding its first plane to the end
	// of its last plane.
	std::vector<DescriptorSpan> spans;
	for (const libcamera::FrameBuffer::Plane &plane : planes) {
		if (plane.offset == libcamera::FrameBuffer::Plane::kInvalidOffset)
			return std::nullopt;
		const int fd = plane.fd.get();
		const uint64_t begin = plane.offset;
		const uint64_t end = begin + plane.length;
		auto it = std::find_if(spans.begin(), spans.end(),
				       [fd](const DescriptorSpan &span) { return span.fd == fd; });
		if (it == spans.end()) {
			spans.push_back({ fd, begin, end });
		} else {
			it->begin = std::min(it->begin, begin);
			it->end = std::max(it->end, end);
		}
	}

	// Regions mapped so far are unmapped by their own destructors on every early return.
	const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	MappedBuffer mapped;
	for (const DescriptorSpan &span : spans) {
		const uint64_t available = descriptorLength(span.fd);
		if (available != 0 && span.end > available)
			return std::nullopt;

		const uint64_t start = span.begin / pageSize * pageSize;
		const size_t length = span.end - start;
		void *address = mmap(nullptr, length, PROT_READ, MAP_SHARED, span.fd, start);
		if (address == MAP_FAILED) {
			std::cerr << "Failed to mmap buffer: " << std::strerror(errno) << std::endl;
			return std::nullopt;
		}
		mapped.regions_.emplace_back(address, length);
	}

	std::vector<MappedPlane> mappedPlanes;
	for (const libcamera::FrameBuffer::Plane &plane : planes) {
		const int fd = plane.fd.get();
		const size_t index =
			std::find_if(spans.begin(), spans.end(),
				     [fd](const DescriptorSpan &span) { return span.fd == fd; }) -
			spans.begin();
		const uint64_t start = spans[index].begin / pageSize * pageSize;
		mappedPlanes.push_back(
			{ mapped.regions_[index].data() + (plane.offset - start), plane.length });
		DmabufFrame &dmabuf = mapped.dmabuf_;
		if (dmabuf.planes < 3) {
			dmabuf.fd[dmabuf.planes] = fd;
			dmabuf.offset[dmabuf.planes] = plane.offset;
			dmabuf.size[dmabuf.planes] = descriptorLength(fd);
			dmabuf.planes++;
		}
	}

	std::optional<ImageLayout> image = layOutImage(mappedPlanes, layout);
	if (!image)
		return std::nullopt;
	static_cast<ImageLayout &>(mapped) = *image;
	return mapped;
}

} // namespace lcam
