// Construction of event records: a frame the engine only lends (RGB) is copied here, once,
// into the bytes its Buffer views.
#include "binding/event_data.h"

#include "lcam/byte_vector_pool.h"

std::unique_ptr<EventData> EventData::ForFrame(lcam::StreamType type, const lcam::Frame &frame,
					       lcam::ByteVectorPool &copies)
{
	auto event = std::make_unique<EventData>();
	event->kind = Kind::Frame;
	event->streamType = type;
	event->frame = frame;
	if (!event->frame.holder) {
		// The capture buffer goes back to the camera when the engine's callback returns.
		// The one copy goes straight into the bytes the Buffer views, packing padded rows
		// on the way when the frame comes with a writer. Packed rows are copied in one
		// pass, which also spares a vector the pool has to make new its zero fill.
		if (frame.writer || !frame.data) {
			event->frame.holder = copies.acquire(size_t(frame.size));
			lcam::copyFrameBytes(frame, event->frame.holder->data());
		} else {
			event->frame.holder = copies.copy(frame.data, size_t(frame.size));
		}
		event->frame.data = event->frame.holder->data();
		event->frame.writer = nullptr;
	}
	return event;
}

std::unique_ptr<EventData> EventData::ForError(const std::string &message)
{
	auto event = std::make_unique<EventData>();
	event->kind = Kind::Error;
	event->streamType = lcam::StreamType::Raw;
	event->errorMessage = message;
	return event;
}

std::unique_ptr<EventData> EventData::ForCaptureEnded()
{
	auto event = std::make_unique<EventData>();
	event->kind = Kind::Ended;
	return event;
}
