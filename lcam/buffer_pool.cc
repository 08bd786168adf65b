// Stream configuration, buffer allocation and mapping, and the six capture requests.
#include "lcam/buffer_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/mman.h>
#include <unistd.h>

#include <libcamera/pixel_format.h>

#include "lcam/frame_copy.h"
#include "lcam/stream_formats.h"

namespace lcam {

namespace {

constexpr unsigned int kBuffersPerStream = 6;
constexpr unsigned int kRequestCount = 6;

void report(const char *message)
{
	std::cerr << message << std::endl;
}

// Size of the object behind a buffer's file descriptor, 0 when it cannot be told. Mapping
// beyond it would succeed and then fault on the first read.
uint64_t descriptorLength(int fd)
{
	off_t end = lseek(fd, 0, SEEK_END);
	return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// Bytes a plane must hold for rows rows of rowBytes bytes each, stride bytes apart.
uint64_t planeSpan(uint64_t stride, uint64_t rowBytes, uint64_t rows)
{
	return rows == 0 ? 0 : stride * (rows - 1) + rowBytes;
}

// What a stream's frames are once delivered: JPEG and H.264 frames are compressed (no rows),
// RGB frames packed 3-byte pixels whatever the camera's own format and row padding.
StreamInfo describeStream(const StreamConfig &asked, const libcamera::StreamConfiguration &entry)
{
	StreamInfo info;
	info.type = asked.type;
	info.index = asked.type == StreamType::Raw ? 0 : asked.index;
	info.width = entry.size.width;
	info.height = entry.size.height;
	switch (asked.type) {
	case StreamType::Jpeg:
		info.format = "jpeg";
		break;
	case StreamType::H264:
		info.format = "h264";
		break;
	case StreamType::Rgb:
		info.format = "bgr24";
		info.stride = entry.size.width * 3;
		break;
	case StreamType::Raw:
		break;
	}
	info.pixelFormat = entry.pixelFormat.toString();
	info.cameraStride = entry.stride;
	if (entry.colorSpace)
		info.colorSpace = entry.colorSpace->toString();
	return info;
}

} // namespace

BufferPool::BufferPool(std::shared_ptr<libcamera::Camera> cam)
	: camera(std::move(cam)),
	  allocator(std::make_unique<libcamera::FrameBufferAllocator>(camera))
{
}

BufferPool::~BufferPool()
{
	free();
}

bool BufferPool::configure(const std::optional<StreamConfig> &rawStream,
			   const std::vector<StreamConfig> &streams)
{
	problem_.clear();
	// The raw sensor stream comes first, when the camera can give one beside the others;
	// position i of the plan is entry i of the generated configuration.
	std::vector<libcamera::StreamRole> roles{ libcamera::StreamRole::Raw };
	std::vector<StreamConfig> plan{ rawStream.value_or(kDefaultRawStream) };
	plan.front().type = StreamType::Raw;
	// Where each plan entry comes from in `streams` (the raw one from none).
	std::vector<uint32_t> planIndex{ 0 };

	for (uint32_t index = 0; index < streams.size(); ++index) {
		if (streams[index].type == StreamType::Raw)
			continue;
		roles.push_back(libcamera::StreamRole::StillCapture);
		plan.push_back(streams[index]);
		planIndex.push_back(index);
	}

	// generateConfiguration takes a span of roles in libcamera 0.3 and 0.5 alike (older
	// versions took a StreamRoles vector).
	config = camera->generateConfiguration(roles);

	// A camera that answers with fewer entries than roles cannot give them all at once. A
	// USB camera (libcamera's uvcvideo pipeline) has one stream and no raw one: the raw
	// stream only picks the sensor mode, so the outputs are configured without it.
	if (config && !config->empty() && config->size() < plan.size() && plan.size() > 1) {
		if (rawStream)
			std::cerr << "The camera gives no raw stream beside the others: rawStream "
				     "is left out"
				  << std::endl;
		roles.erase(roles.begin());
		plan.erase(plan.begin());
		planIndex.erase(planIndex.begin());
		config = camera->generateConfiguration(roles);
		if (config && !config->empty() && config->size() < plan.size()) {
			problem_ = "The camera gives " + std::to_string(config->size()) +
				   " stream" + (config->size() == 1 ? "" : "s") +
				   " at a time: " + std::to_string(plan.size()) + " were asked";
			return false;
		}
	}
	// A configuration with fewer entries than roles cannot be matched to the plan.
	if (!config || config->empty() || config->size() != plan.size()) {
		problem_ = "Failed to generate camera configuration";
		return false;
	}

	streamLayouts.clear();

	for (size_t i = 0; i < plan.size(); ++i) {
		libcamera::StreamConfiguration &entry = config->at(i);
		if (plan[i].width != 0)
			entry.size.width = plan[i].width;
		if (plan[i].height != 0)
			entry.size.height = plan[i].height;
		entry.bufferCount = kBuffersPerStream;
		entry.pixelFormat = chosenFormat(plan[i].type, entry.formats().pixelformats());
	}

	// An adjusted size, stride or raw format is taken as the camera gives it, and so is a
	// format the copy of each frame can turn into the stream's output (NV12 or NV21 for Jpeg,
	// XRGB8888 for Rgb). A validation that drops a stream is refused (entry i would no longer
	// be plan entry i), and so is any other format: its buffers cannot be read.
	if (config->validate() == libcamera::CameraConfiguration::Invalid ||
	    config->size() != plan.size()) {
		problem_ = "Invalid camera configuration after validation";
		return false;
	}
	for (size_t i = 0; i < plan.size(); ++i) {
		const libcamera::PixelFormat offered = config->at(i).pixelFormat;
		if (deliverable(plan[i].type, offered))
			continue;
		problem_ = "Stream " + std::to_string(i) + " (" + streamTypeName(plan[i].type) +
			   "): asked for " +
			   chosenFormat(plan[i].type, config->at(i).formats().pixelformats())
				   .toString() +
			   ", the camera offers " + offered.toString() +
			   ", which cannot be delivered";
		return false;
	}

	if (int ret = camera->configure(config.get()); ret < 0) {
		problem_ =
			std::string("Failed to apply camera configuration: ") + std::strerror(-ret);
		return false;
	}

	// The applied (possibly adjusted) size and stride of each stream count from here on.
	for (size_t i = 0; i < plan.size(); ++i) {
		const libcamera::StreamConfiguration &entry = config->at(i);
		const libcamera::ColorSpace colours =
			entry.colorSpace.value_or(libcamera::ColorSpace::Sycc);
		const YuvToRgb matrix{ colours.ycbcrEncoding ==
					       libcamera::ColorSpace::YcbcrEncoding::Rec709,
				       colours.range == libcamera::ColorSpace::Range::Full };
		StreamLayout layout{ plan[i].type,	planIndex[i],	  plan[i].onDemand,
				     entry.pixelFormat, entry.size.width, entry.size.height,
				     entry.stride,	matrix,		  plan[i].h264 };
		layout.info = describeStream(plan[i], entry);
		streamLayouts[entry.stream()] = layout;
	}

	return true;
}

bool BufferPool::allocate()
{
	if (!config)
		return false;

	for (libcamera::StreamConfiguration &entry : *config) {
		libcamera::Stream *stream = entry.stream();
		if (allocator->allocate(stream) < 0) {
			report("Failed to allocate buffers for stream");
			return false;
		}

		// Recorded before mapping, so that free() gives the buffers back even when a
		// mapping fails half-way.
		std::vector<libcamera::FrameBuffer *> &list = streamBuffers[stream];
		list.clear();

		StreamLayout layout;
		if (const StreamLayout *known = streamLayout(stream))
			layout = *known;

		for (const std::unique_ptr<libcamera::FrameBuffer> &buffer :
		     allocator->buffers(stream)) {
			list.push_back(buffer.get());
			if (!mapBuffer(buffer.get(), layout)) {
				report("Failed to map buffer");
				return false;
			}
		}
	}

	// A pipeline may give fewer buffers than asked (uvcvideo gives every stream four): one
	// request per buffer index that every stream has, as libcamera's cam makes them.
	size_t requestCount = kRequestCount;
	for (const libcamera::StreamConfiguration &entry : *config)
		requestCount = std::min(requestCount, streamBuffers[entry.stream()].size());
	for (size_t i = 0; i < requestCount; ++i) {
		std::unique_ptr<libcamera::Request> request = camera->createRequest(0);
		if (!request) {
			report("Failed to create capture request");
			return false;
		}

		for (const libcamera::StreamConfiguration &entry : *config) {
			auto it = streamBuffers.find(entry.stream());
			if (it != streamBuffers.end() && it->second.size() > i)
				request->addBuffer(entry.stream(), it->second[i]);
		}

		requests.push_back(std::move(request));
	}

	return true;
}

bool BufferPool::mapBuffer(libcamera::FrameBuffer *buffer, const StreamLayout &layout)
{
	if (layout.type == StreamType::Raw)
		return true;

	// A const std::vector<Plane> & up to libcamera 0.4, a Span<const Plane> by value in newer
	// versions (0.7): the reference binds to either (and keeps the span alive), and both index
	// alike.
	const auto &planes = buffer->planes();
	if (planes.empty())
		return false;

	const uint64_t width = layout.width;
	const uint64_t height = layout.height;
	if (width == 0 || height == 0)
		return false;

	// Planes may share one descriptor (one dmabuf with the planes at offsets) or each have
	// their own: map every descriptor once, from the page holding its first plane to the end
	// of its last plane.
	struct Span {
		int fd;
		uint64_t begin;
		uint64_t end;
	};
	std::vector<Span> spans;
	for (const libcamera::FrameBuffer::Plane &plane : planes) {
		if (plane.offset == libcamera::FrameBuffer::Plane::kInvalidOffset)
			return false;
		const int fd = plane.fd.get();
		const uint64_t begin = plane.offset;
		const uint64_t end = begin + plane.length;
		auto it = std::find_if(spans.begin(), spans.end(),
				       [fd](const Span &span) { return span.fd == fd; });
		if (it == spans.end()) {
			spans.push_back({ fd, begin, end });
		} else {
			it->begin = std::min(it->begin, begin);
			it->end = std::max(it->end, end);
		}
	}

	const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	MappedBuffer mapped;
	std::vector<const uint8_t *> planeData;

	auto unmapAll = [&mapped]() {
		for (const MappedRegion &region : mapped.regions)
			munmap(region.address, region.length);
	};

	for (const Span &span : spans) {
		const uint64_t available = descriptorLength(span.fd);
		if (available != 0 && span.end > available) {
			unmapAll();
			return false;
		}

		const uint64_t start = span.begin / pageSize * pageSize;
		const size_t length = span.end - start;
		void *address = mmap(nullptr, length, PROT_READ, MAP_SHARED, span.fd, start);
		if (address == MAP_FAILED) {
			std::cerr << "Failed to mmap buffer: " << std::strerror(errno) << std::endl;
			unmapAll();
			return false;
		}
		mapped.regions.push_back({ address, length });
	}

	for (const libcamera::FrameBuffer::Plane &plane : planes) {
		const int fd = plane.fd.get();
		size_t index = std::find_if(spans.begin(), spans.end(),
					    [fd](const Span &span) { return span.fd == fd; }) -
			       spans.begin();
		const uint64_t start = spans[index].begin / pageSize * pageSize;
		planeData.push_back(static_cast<const uint8_t *>(mapped.regions[index].address) +
				    (plane.offset - start));
	}

	bool fits = false;
	if (isMjpeg(layout.format)) {
		// One image per buffer, as long as the completed buffer says; the plane bounds it.
		fits = true;
		mapped.planes[0] = planeData[0];
		mapped.compressed = true;
		mapped.length = planes[0].length;
	} else if (layout.type != StreamType::Rgb &&
		   chromaLayout(layout.format) == ChromaLayout::Packed422) {
		const uint64_t rowBytes = width * 2;
		const uint64_t stride = layout.stride ? layout.stride : rowBytes;
		fits = stride >= rowBytes &&
		       planes[0].length >= planeSpan(stride, rowBytes, height);
		mapped.planes[0] = planeData[0];
		mapped.strides[0] = static_cast<uint32_t>(stride);
		mapped.chroma = ChromaLayout::Packed422;
		mapped.length = width * height * 3 / 2;
	} else if (layout.type == StreamType::Rgb) {
		// XRGB8888 rows are never delivered in place: their pixels lose a byte on the way.
		const uint32_t bytesPerPixel = rgbBytesPerPixel(layout.format);
		const uint64_t rowBytes = width * bytesPerPixel;
		const uint64_t stride = layout.stride ? layout.stride : rowBytes;
		fits = stride >= rowBytes &&
		       planes[0].length >= planeSpan(stride, rowBytes, height);
		mapped.planes[0] = planeData[0];
		mapped.strides[0] = static_cast<uint32_t>(stride);
		mapped.bytesPerPixel = bytesPerPixel;
		mapped.packed = bytesPerPixel == 3 && stride == rowBytes;
		mapped.length = width * 3 * height;
	} else if (chromaLayout(layout.format) != ChromaLayout::Planar) {
		// NV12 / NV21: a luma plane and a plane of chroma pairs, half as many rows, each
		// row as long as a luma row. Separate planes carry their own row length (read from
		// the plane's length); one plane holding the frame has the pairs after the luma
		// rows, at the luma stride.
		const uint64_t lumaStride = layout.stride ? layout.stride : width;
		const uint64_t chromaRows = height / 2;
		const uint64_t chromaStride = planes.size() >= 2 && chromaRows
						      ? planes[1].length / chromaRows
						      : lumaStride;
		fits = lumaStride >= width && chromaStride >= width;
		if (planes.size() >= 2) {
			mapped.planes = { planeData[0], planeData[1], nullptr };
			fits = fits && planes[0].length >= planeSpan(lumaStride, width, height) &&
			       planes[1].length >= planeSpan(chromaStride, width, chromaRows);
		} else {
			const uint64_t chromaOffset = lumaStride * height;
			mapped.planes = { planeData[0], planeData[0] + chromaOffset, nullptr };
			fits = fits &&
			       planes[0].length >=
				       chromaOffset + planeSpan(chromaStride, width, chromaRows);
		}
		mapped.strides = { static_cast<uint32_t>(lumaStride),
				   static_cast<uint32_t>(chromaStride), 0 };
		mapped.chroma = chromaLayout(layout.format);
		mapped.length = width * height * 3 / 2;
	} else {
		// YUV 4:2:0: the configuration's stride is the luma stride. Separate chroma planes
		// carry their own row length, which libcamera aligns on its own (it is not always
		// half the luma stride): it is read from the plane's length. A single plane holding
		// the whole frame follows the V4L2 layout, chroma rows half the luma stride.
		const uint64_t lumaStride = layout.stride ? layout.stride : width;
		const uint64_t chromaWidth = width / 2;
		const uint64_t chromaRows = height / 2;
		const uint64_t chromaStride = planes.size() >= 3 && chromaRows
						      ? planes[1].length / chromaRows
						      : lumaStride / 2;
		const uint64_t lumaBytes = planeSpan(lumaStride, width, height);
		const uint64_t chromaBytes = planeSpan(chromaStride, chromaWidth, chromaRows);
		fits = lumaStride >= width && chromaStride >= chromaWidth;
		if (planes.size() >= 3) {
			mapped.planes = { planeData[0], planeData[1], planeData[2] };
			fits = fits && planes[0].length >= lumaBytes &&
			       planes[1].length >= chromaBytes && planes[2].length >= chromaBytes;
		} else if (planes.size() == 1) {
			// One plane holding the whole frame: chroma follows the full luma rows.
			const uint64_t cbOffset = lumaStride * height;
			const uint64_t crOffset = cbOffset + chromaStride * chromaRows;
			mapped.planes = { planeData[0], planeData[0] + cbOffset,
					  planeData[0] + crOffset };
			fits = fits && planes[0].length >= crOffset + chromaBytes;
		}
		mapped.strides = { static_cast<uint32_t>(lumaStride),
				   static_cast<uint32_t>(chromaStride),
				   static_cast<uint32_t>(chromaStride) };
		mapped.length = width * height * 3 / 2;
	}

	if (!fits) {
		unmapAll();
		return false;
	}

	mapped.data = planeData[0];

	auto previous = mappedBuffers.find(buffer);
	if (previous != mappedBuffers.end()) {
		for (const MappedRegion &region : previous->second.regions)
			munmap(region.address, region.length);
		mappedBuffers.erase(previous);
	}
	mappedBuffers.emplace(buffer, std::move(mapped));
	return true;
}

void BufferPool::free()
{
	for (const auto &[buffer, mapped] : mappedBuffers) {
		for (const MappedRegion &region : mapped.regions) {
			if (region.address)
				munmap(region.address, region.length);
		}
	}
	mappedBuffers.clear();

	// The requests point at the buffers: they go before the buffers do.
	requests.clear();

	for (const auto &[stream, buffers] : streamBuffers)
		allocator->free(stream);
	streamBuffers.clear();
}

StreamsInfo BufferPool::streamsInfo() const
{
	StreamsInfo result;
	if (!config)
		return result;
	for (const libcamera::StreamConfiguration &entry : *config) {
		const StreamLayout *layout = streamLayout(entry.stream());
		if (!layout)
			continue;
		if (layout->type == StreamType::Raw)
			result.raw = layout->info;
		else
			result.streams.push_back(layout->info);
	}
	return result;
}

const StreamLayout *BufferPool::streamLayout(const libcamera::Stream *stream) const
{
	auto it = streamLayouts.find(stream);
	return it == streamLayouts.end() ? nullptr : &it->second;
}

const MappedBuffer *BufferPool::mappedBuffer(const libcamera::FrameBuffer *buffer) const
{
	auto it = mappedBuffers.find(buffer);
	return it == mappedBuffers.end() ? nullptr : &it->second;
}

void BufferPool::writePackedRgb(const libcamera::Stream *stream, const MappedBuffer &mapped,
				uint8_t *out) const
{
	const StreamLayout *layout = streamLayout(stream);
	if (!layout)
		return;
	if (chromaLayout(layout->format) == ChromaLayout::Packed422)
		convertYuyvToRgb(mapped.planes[0], mapped.strides[0], layout->width, layout->height,
				 layout->colours, out);
	else
		packRgbRows(mapped.planes[0], mapped.strides[0], mapped.bytesPerPixel,
			    layout->width, layout->height, out);
}

} // namespace lcam
