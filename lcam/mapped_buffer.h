// MappedBuffer: one frame buffer mapped into the process. It owns its mmap regions and unmaps
// them when it is destroyed, as libcamera's cam does with its Image; a mapping that fails
// leaves nothing mapped.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <libcamera/framebuffer.h>

#include "lcam/dmabuf_frame.h"
#include "lcam/image_layout.h"
#include "lcam/stream_layout.h"

namespace lcam {

// One region mapped read-only into the process, unmapped when destroyed. Move-only.
class MappedRegion
{
public:
	MappedRegion(void *address, size_t length) : address_(address), length_(length) {}
	~MappedRegion();

	MappedRegion(MappedRegion &&other) noexcept;
	MappedRegion &operator=(MappedRegion &&other) noexcept;
	MappedRegion(const MappedRegion &) = delete;
	MappedRegion &operator=(const MappedRegion &) = delete;

	const uint8_t *data() const { return static_cast<const uint8_t *>(address_); }
	size_t length() const { return length_; }

private:
	void *address_;
	size_t length_;
};

// The mapping of one frame buffer (its regions) and where its image lies in it (the
// ImageLayout fields). The image's pointers point into the regions, so they stay valid when the
// mapping is moved, until it is destroyed.
class alignas(64) MappedBuffer : public ImageLayout
{
public:
	// Maps every plane of buffer and lays the stream's image out in them; nothing when a
	// plane has no offset, lies beyond its descriptor's end, cannot be mapped or is too short
	// for the image, and then nothing stays mapped.
	static std::optional<MappedBuffer> map(const libcamera::FrameBuffer &buffer,
					       const StreamLayout &layout);

	MappedBuffer(MappedBuffer &&) noexcept = default;
	MappedBuffer &operator=(MappedBuffer &&) noexcept = default;
	MappedBuffer(const MappedBuffer &) = delete;
	MappedBuffer &operator=(const MappedBuffer &) = delete;

	const std::vector<MappedRegion> &regions() const { return regions_; }
	// The buffer's descriptors and where its planes start in them.
	const DmabufFrame &dmabuf() const { return dmabuf_; }

private:
	MappedBuffer() = default;

	std::vector<MappedRegion> regions_; // one per file descriptor of the buffer's planes
	DmabufFrame dmabuf_;
};

} // namespace lcam
