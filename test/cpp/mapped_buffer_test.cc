// MappedBuffer: a mapping of a frame buffer's planes that unmaps itself when destroyed, where the
// image lies in it, and refusals that leave nothing mapped.
#include <fstream>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <libcamera/base/shared_fd.h>
#include <libcamera/formats.h>
#include <libcamera/framebuffer.h>

#include "lcam/mapped_buffer.h"

namespace {

using lcam::MappedBuffer;
using lcam::StreamLayout;
using lcam::StreamType;

constexpr const char *kName = "mapped-buffer-test";

// Mappings of this suite's memfds in the process.
int mappingCount()
{
	std::ifstream maps("/proc/self/maps");
	int count = 0;
	for (std::string line; std::getline(maps, line);)
		count += line.find(kName) != std::string::npos;
	return count;
}

// A memfd of length bytes, owned by the SharedFD.
libcamera::SharedFD memfd(size_t length)
{
	int fd = memfd_create(kName, MFD_CLOEXEC);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
	return libcamera::SharedFD(std::move(fd));
}

libcamera::FrameBuffer::Plane plane(const libcamera::SharedFD &fd, unsigned int offset,
				    unsigned int length)
{
	libcamera::FrameBuffer::Plane p;
	p.fd = fd;
	p.offset = offset;
	p.length = length;
	return p;
}

StreamLayout nv12(uint32_t width, uint32_t height)
{
	StreamLayout layout;
	layout.type = StreamType::Jpeg;
	layout.format = libcamera::formats::NV12;
	layout.width = width;
	layout.height = height;
	layout.stride = width;
	return layout;
}

TEST(MappedBuffer, UnmapsItsRegionsWhenDestroyedAndNotWhenMoved)
{
	// Two planes of one descriptor map as one region; a third descriptor is a region of its
	// own. The luma plane starts past the first page, so its pointer is offset in the region.
	const libcamera::SharedFD shared = memfd(3 * 4096);
	const libcamera::FrameBuffer buffer(
		{ plane(shared, 4096 + 64, 64 * 48), plane(shared, 2 * 4096, 64 * 24) });
	{
		std::optional<MappedBuffer> mapped = MappedBuffer::map(buffer, nv12(64, 48));
		ASSERT_TRUE(mapped);
		EXPECT_EQ(mapped->regions().size(), 1u);
		EXPECT_EQ(mappingCount(), 1);
		EXPECT_EQ(mapped->data, mapped->regions()[0].data() + 64);
		EXPECT_EQ(mapped->planes[1], mapped->regions()[0].data() + 4096);
		EXPECT_EQ(mapped->length, 64u * 48 * 3 / 2);

		MappedBuffer moved = std::move(*mapped);
		mapped.reset();
		EXPECT_EQ(mappingCount(), 1);
		EXPECT_EQ(moved.planes[1][64 * 24 - 1], 0); // still readable

		// Assigning another mapping unmaps the one it replaces.
		const libcamera::SharedFD other = memfd(4096);
		const libcamera::FrameBuffer second({ plane(other, 0, 16 * 8 * 3 / 2) });
		std::optional<MappedBuffer> replacement = MappedBuffer::map(second, nv12(16, 8));
		ASSERT_TRUE(replacement);
		EXPECT_EQ(mappingCount(), 2);
		moved = std::move(*replacement);
		EXPECT_EQ(mappingCount(), 1);
		replacement.reset(); // the moved-from mapping holds no region
		EXPECT_EQ(mappingCount(), 1);
		EXPECT_EQ(moved.length, 16u * 8 * 3 / 2);
	}
	EXPECT_EQ(mappingCount(), 0);
}

TEST(MappedBuffer, RefusalLeavesNothingMapped)
{
	// Each buffer is refused at a different step: before mapping, after mapping the first
	// descriptor, and once every plane is mapped but the image does not fit.
	const libcamera::SharedFD first = memfd(4096);
	const libcamera::SharedFD small = memfd(4096);
	libcamera::FrameBuffer::Plane noOffset = plane(first, 0, 64 * 48);
	noOffset.offset = libcamera::FrameBuffer::Plane::kInvalidOffset;
	struct Case {
		const char *name;
		std::vector<libcamera::FrameBuffer::Plane> planes;
	} cases[] = {
		{ "a plane without an offset", { noOffset } },
		{ "a plane beyond its descriptor's end",
		  { plane(first, 0, 64 * 48), plane(small, 0, 2 * 4096) } },
		{ "a chroma plane too short for its rows",
		  { plane(first, 0, 64 * 48), plane(small, 0, 64 * 24 - 1) } },
		{ "one plane too short for the frame", { plane(first, 0, 4096) } },
	};
	for (const Case &c : cases) {
		const libcamera::FrameBuffer buffer(c.planes);
		EXPECT_FALSE(MappedBuffer::map(buffer, nv12(64, 48))) << c.name;
		EXPECT_EQ(mappingCount(), 0) << c.name;
	}
}

} // namespace
