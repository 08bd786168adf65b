// EventData: one frame or error event on its way from an engine thread to the JavaScript thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lcam/camera_manager.h"

namespace lcam {
class ByteVectorPool;
}

struct EventData {
	enum class Kind : uint32_t {
		Frame = 0,
		Error = 1,
		// Capture ended without stop(): delivered after its error event, to the owner
		// rather than to the handler.
		Ended = 2,
	};

	// A frame event. A frame whose holder is empty (RGB, valid only during the engine's
	// callback) is copied here into bytes of the event's own, taken from copies (which the
	// bytes keep alive); a held frame (JPEG) is shared.
	static std::unique_ptr<EventData> ForFrame(lcam::StreamType type, const lcam::Frame &frame,
						   lcam::ByteVectorPool &copies);
	static std::unique_ptr<EventData> ForError(const std::string &message);
	static std::unique_ptr<EventData> ForCaptureEnded();

	Kind kind = Kind::Frame;
	lcam::StreamType streamType = lcam::StreamType::Raw;
	lcam::Frame frame;
	std::string errorMessage;

	// The handler it goes to: the one installed when it was posted (set by the channel).
	uint64_t handlerId = 0;

	// Bytes of the frame left out of the runtime's external-memory count while its Buffer
	// lives (set by the delivery step, given back by the Buffer's finalizer).
	int64_t uncountedBytes = 0;
};
