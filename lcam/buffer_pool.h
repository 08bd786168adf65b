// The libcamera configuration of the engine, its frame buffers, their mappings and the requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libcamera/camera.h>
#include <libcamera/framebuffer.h>
#include <libcamera/framebuffer_allocator.h>
#include <libcamera/pixel_format.h>
#include <libcamera/request.h>
#include <libcamera/stream.h>

#include "lcam/camera_manager.h"
#include "lcam/frame_copy.h"
#include "lcam/stream_formats.h"

namespace lcam {

// What the applied configuration made of one stream. Every stream keeps its own size and row
// stride, so streams of one kind may differ in size.
struct StreamLayout {
	StreamType type = StreamType::Raw;
	uint32_t index = 0;	       // position in CameraConfig::streams (Raw: none, 0)
	bool onDemand = false;	       // see StreamConfig::onDemand
	libcamera::PixelFormat format; // as validation left it
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t stride = 0; // bytes per row of the first plane, as the configuration reports it
	YuvToRgb colours;    // how a YUYV frame delivered as RGB is converted
	H264Options h264;    // what an H264 stream asks of its encoder
	StreamInfo info;     // what the stream's frames say they are
};

// One region mapped into the process, unmapped by the pool's free().
struct MappedRegion {
	void *address = nullptr;
	size_t length = 0;
};

// The mapping of one frame buffer and where its image lies in it.
struct alignas(64) MappedBuffer {
	const uint8_t *data = nullptr; // first byte of the image (start of the first plane)
	uint64_t length = 0; // bytes of the image with packed rows: w*h*3 (RGB), w*h*3/2 (YUV)
	// Rgb uses plane 0; YUV 4:2:0 uses Y, Cb, Cr. Strides are bytes per row of each plane.
	std::array<const uint8_t *, 3> planes{};
	std::array<uint32_t, 3> strides{};
	// Rgb: rows of 3-byte pixels follow one another without padding, so the mapping is the
	// frame; otherwise writePackedRgb() packs the rows of bytesPerPixel-byte pixels, or
	// converts YUYV ones.
	bool packed = true;
	// The camera's own JPEG (MJPEG): plane 0 holds one image of the length the completed
	// buffer reports, at most `length` bytes.
	bool compressed = false;
	uint32_t bytesPerPixel = 3;		    // Rgb only
	ChromaLayout chroma = ChromaLayout::Planar; // YUV 4:2:0 only
	std::vector<MappedRegion> regions;
};

class BufferPool
{
public:
	explicit BufferPool(std::shared_ptr<libcamera::Camera> camera);
	~BufferPool();

	BufferPool(const BufferPool &) = delete;
	BufferPool &operator=(const BufferPool &) = delete;

	// False with the reason in problem(), which names the stream or count at fault.
	bool configure(const std::optional<StreamConfig> &rawStream,
		       const std::vector<StreamConfig> &streams);
	const std::string &problem() const { return problem_; }
	bool allocate();
	bool mapBuffer(libcamera::FrameBuffer *buffer, const StreamLayout &layout);
	void free();

	const StreamLayout *streamLayout(const libcamera::Stream *stream) const;
	const MappedBuffer *mappedBuffer(const libcamera::FrameBuffer *buffer) const;

	// Writes the packed width*height*3 bytes of an Rgb buffer whose rows are not packed in the
	// mapping (mapped.packed false) into out: rows of bytesPerPixel-byte pixels are packed,
	// YUYV pixels converted. Any thread, while the buffer is mapped.
	void writePackedRgb(const libcamera::Stream *stream, const MappedBuffer &mapped,
			    uint8_t *out) const;

	const libcamera::CameraConfiguration *configuration() const { return config.get(); }
	// The applied configuration's streams, outputs in the order they were asked for.
	StreamsInfo streamsInfo() const;
	const std::vector<std::unique_ptr<libcamera::Request>> &captureRequests() const
	{
		return requests;
	}

private:
	std::shared_ptr<libcamera::Camera> camera;
	std::unique_ptr<libcamera::CameraConfiguration> config;
	std::unique_ptr<libcamera::FrameBufferAllocator> allocator;
	std::map<const libcamera::Stream *, StreamLayout> streamLayouts;
	std::map<libcamera::Stream *, std::vector<libcamera::FrameBuffer *>> streamBuffers;
	std::map<const libcamera::FrameBuffer *, MappedBuffer> mappedBuffers;
	std::vector<std::unique_ptr<libcamera::Request>> requests;
	std::string problem_; // why the last configure() failed
};

} // namespace lcam
