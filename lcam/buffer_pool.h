// BufferPool: everything capture needs of libcamera's memory side, the engine's one owner of it:
// the streams' configuration (ConfiguredStreams), their frame buffers, mappings and capture
// requests (CaptureBuffers), and the packing of RGB rows out of a mapping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libcamera/camera.h>
#include <libcamera/framebuffer.h>
#include <libcamera/request.h>
#include <libcamera/stream.h>

#include "lcam/camera_manager.h"
#include "lcam/capture_buffers.h"
#include "lcam/configured_streams.h"
#include "lcam/mapped_buffer.h"
#include "lcam/stream_layout.h"

namespace lcam {

class BufferPool
{
public:
	explicit BufferPool(std::shared_ptr<libcamera::Camera> camera);

	BufferPool(const BufferPool &) = delete;
	BufferPool &operator=(const BufferPool &) = delete;

	// False with the reason in problem(), which names the stream or count at fault.
	bool configure(const std::optional<StreamConfig> &rawStream,
		       const std::vector<StreamConfig> &streams)
	{
		return streams_.configure(*camera, rawStream, streams);
	}
	const std::string &problem() const { return streams_.problem(); }
	// The buffers, mappings and requests of the configured streams; false before configure().
	bool allocate();
	void free() { buffers.free(); }

	const StreamLayout *streamLayout(const libcamera::Stream *stream) const
	{
		return streams_.layout(stream);
	}
	const MappedBuffer *mappedBuffer(const libcamera::FrameBuffer *buffer) const
	{
		return buffers.mapping(buffer);
	}

	// Writes the packed width*height*3 bytes of an Rgb buffer whose rows are not packed in the
	// mapping (mapped.packed false) into out: rows of bytesPerPixel-byte pixels are packed,
	// YUYV pixels converted. Any thread, while the buffer is mapped.
	void writePackedRgb(const libcamera::Stream *stream, const MappedBuffer &mapped,
			    uint8_t *out) const;

	const libcamera::CameraConfiguration *configuration() const
	{
		return streams_.configuration();
	}
	// The applied configuration's streams, outputs in the order they were asked for.
	StreamsInfo streamsInfo() const { return streams_.streamsInfo(); }
	const std::vector<std::unique_ptr<libcamera::Request>> &captureRequests() const
	{
		return buffers.requests();
	}

private:
	std::shared_ptr<libcamera::Camera> camera;
	ConfiguredStreams streams_;
	// Destroyed first: its buffers are unmapped and freed while the configuration is alive.
	CaptureBuffers buffers;
};

} // namespace lcam
