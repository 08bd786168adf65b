// The delivery steps: event objects built on the JavaScript thread and handed to the handler.
#include <memory>

#include <napi.h>

#include "binding/event_channel.h"
#include "binding/event_data.h"

namespace {

// Buffer finalizer: the Buffer owned the record, and through it the frame's bytes.
void FreeEventData(napi_env env, void *data, void *hint)
{
	delete static_cast<EventData *>(hint);
}

void DeliverFrame(Napi::Env env, Napi::Function handler, std::unique_ptr<EventData> record)
{
	Napi::Object event = Napi::Object::New(env);
	event.Set("type", "frame");
	event.Set("stream", record->streamType == lcam::StreamType::Jpeg ? "jpeg" : "rgb");

	// A view of the frame's bytes, no copy: the record's holder keeps them alive and unchanged.
	const lcam::Frame &frame = record->frame;
	napi_value buffer = nullptr;
	napi_status status = napi_create_external_buffer(env, frame.size,
							 const_cast<uint8_t *>(frame.data),
							 FreeEventData, record.get(), &buffer);
	if (status != napi_ok) {
		// No finalizer will ever see the record: it is freed on return. The runtime's error
		// stays pending and reaches the runtime as an uncaught exception.
		Napi::Error::New(env).ThrowAsJavaScriptException();
		return;
	}
	record.release();

	Napi::Object object = Napi::Object::New(env);
	object.Set("data", Napi::Value(env, buffer));
	object.Set("timestamp", Napi::BigInt::New(env, static_cast<uint64_t>(frame.timestamp)));
	object.Set("sequence", Napi::Number::New(env, static_cast<uint32_t>(frame.sequence)));
	event.Set("frame", object);

	// An exception thrown by the handler stays pending and reaches the runtime from here.
	handler.Call(env.Undefined(), { event });
}

void DeliverError(Napi::Env env, Napi::Function handler, std::unique_ptr<EventData> record)
{
	Napi::Object event = Napi::Object::New(env);
	event.Set("type", "error");
	event.Set("error", Napi::String::New(env, record->errorMessage.data(),
					      record->errorMessage.size()));
	handler.Call(env.Undefined(), { event });
}

} // namespace

void DeliverEvent(Napi::Env env, Napi::Function handler, std::nullptr_t *context,
		  EventData *event)
{
	std::unique_ptr<EventData> record(event);
	if (!record)
		return;

	// The event has left the queue: a capture thread waiting for room may go on.
	std::shared_ptr<EventChannel> channel = std::move(record->channel);
	if (channel)
		channel->delivered();

	// An empty environment: the runtime is tearing down and drops what was still queued.
	if (static_cast<napi_env>(env) == nullptr || handler.IsEmpty())
		return;

	if (record->kind == EventData::Kind::Frame)
		DeliverFrame(env, handler, std::move(record));
	else
		DeliverError(env, handler, std::move(record));
}
