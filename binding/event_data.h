// EventData: one frame or error event on its way from an engine thread to the JavaScript thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lcam/camera_manager.h"

class EventChannel;
namespace lcam {
class FrameBufferPool;
}

struct EventData {
	enum class Kind : uint32_t {
		Frame = 0,
		Error = 1,
	};

	// A frame event. A frame whose holder is empty (RGB, valid only during the engine's
	// callback) is copied here into bytes of the event's own, taken from copies (which the
	// bytes keep alive); a held frame (JPEG) is shared.
	static std::unique_ptr<EventData> ForFrame(lcam::StreamType type, const lcam::Frame &frame,
						   lcam::FrameBufferPool &copies);
	static std::unique_ptr<EventData> ForError(const std::string &message);

	Kind kind = Kind::Frame;
	lcam::StreamType streamType = lcam::StreamType::Raw;
	lcam::Frame frame;
	std::string errorMessage;

	// The channel that posted the event, told when the event leaves the queue; emptied then,
	// so that a Buffer kept by JavaScript does not keep the channel alive.
	std::shared_ptr<EventChannel> channel;
};
