// The engine facade, which forwards every operation to its Impl, and the helpers of the records
// it hands out: the names of the stream types and the copy of a frame's bytes.
#include "lcam/camera_manager.h"

#include "lcam/camera_manager_impl.h"

#include <cstring>

namespace lcam {

void copyFrameBytes(const Frame &frame, uint8_t *out)
{
	// The writer is tested first because a frame that carries one has no data. With neither, or
	// with size 0, out is left untouched; otherwise it must have room for frame.size bytes.
	if (frame.writer)
		frame.writer->write(out);
	else if (frame.data && frame.size)
		std::memcpy(out, frame.data, frame.size);
}

const char *streamTypeName(StreamType type)
{
	switch (type) {
	case StreamType::Jpeg:
		return "jpeg";
	case StreamType::Rgb:
		return "rgb";
	case StreamType::Raw:
		return "raw";
	case StreamType::H264:
		return "h264";
	}
	// Reached only by a number outside the enumerators, such as one cast from an integer.
	return "unknown";
}

std::optional<StreamType> deliverableStreamType(std::string_view name)
{
	// Comparing through streamTypeName() keeps both directions in step. The match is exact: "raw"
	// and "JPEG" both give nullopt.
	for (StreamType type : { StreamType::Jpeg, StreamType::Rgb, StreamType::H264 })
		if (name == streamTypeName(type))
			return type;
	return std::nullopt;
}

CameraManager::CameraManager() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it; in the
// header Impl is only declared.
CameraManager::~CameraManager() = default;

bool CameraManager::initialize(const CameraConfig &config)
{
	return impl_->initialize(config);
}

bool CameraManager::start(FrameCallback onFrame, ErrorCallback onError, StoppingCallback onStopping,
			  EndedCallback onEnded)
{
	return impl_->start(std::move(onFrame), std::move(onError), std::move(onStopping),
			    std::move(onEnded));
}

void CameraManager::stop()
{
	impl_->stop();
}

void CameraManager::pause()
{
	// Shares Impl::stop() with stop(); the true argument is what sets a pause apart.
	impl_->stop(true);
}

void CameraManager::requestStill(uint32_t stream)
{
	impl_->requestStill(stream);
}

void CameraManager::reportMetadata(bool report)
{
	// A call made while capture runs is dropped, not deferred: the caller has to repeat it once
	// capture has stopped.
	if (!impl_->running)
		impl_->reportMetadata = report;
}

bool CameraManager::setControls(const ControlSettings &settings)
{
	return impl_->setControls(settings);
}

void CameraManager::requestKeyframe()
{
	impl_->requestKeyframe();
}

ControlSettings CameraManager::getControls() const
{
	return impl_->getControls();
}

Capabilities CameraManager::getCapabilities() const
{
	return impl_->getCapabilities();
}

StreamsInfo CameraManager::configuration() const
{
	return impl_->configuration();
}

const std::string &CameraManager::lastError() const
{
	// A reference into the Impl: copy the text to keep it beyond this object or a later
	// initialize().
	return impl_->lastError;
}

SetupFailure CameraManager::lastFailure() const
{
	return impl_->lastFailure;
}

} // namespace lcam
