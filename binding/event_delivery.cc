// The delivery steps: event objects built on the JavaScript thread and handed to the handler.
#include <memory>

#include <napi.h>

#include "binding/addon_data.h"
#include "binding/event_channel.h"
#include "binding/event_data.h"
#include "binding/frame_metadata.h"
#include "binding/rgb_frame_memory.h"

namespace {

// An exception left by the handler (or by a failed step) goes to the process's uncaught
// exception handling. Left pending, Node.js 20 would only print a deprecation warning for it
// and drop it, so a failing handler would go unnoticed. Plain Node-API calls: in an
// environment that is ending, the pending value may be no object at all, and node-addon-api's
// Error wrapper would end the process on it.
void RaiseUncaught(Napi::Env env)
{
	bool pending = false;
	if (napi_is_exception_pending(env, &pending) != napi_ok || !pending)
		return;
	napi_value error = nullptr;
	if (napi_get_and_clear_last_exception(env, &error) != napi_ok || error == nullptr)
		return;
	napi_fatal_exception(env, error);
}

// The part of an RGB frame's bytes V8 is not told about while its Buffer lives.
int64_t UncountedBytes(const EventData &record)
{
	return record.streamType == lcam::StreamType::Rgb ? rgbUncountedBytes(record.frame.size)
							  : 0;
}

// Buffer finalizer: the Buffer owned the record, and through it the frame's bytes.
void FreeEventData(napi_env env, void *data, void *hint)
{
	auto *record = static_cast<EventData *>(hint);
	if (record->uncountedBytes) {
		int64_t total = 0;
		napi_adjust_external_memory(env, record->uncountedBytes, &total);
	}
	delete record;
}

void DeliverFrame(Napi::Env env, Napi::Function handler, std::unique_ptr<EventData> record)
{
	// A value that could not be created has no environment and must not be used: the step
	// ends there, with the runtime's error pending.
	Napi::Object event = Napi::Object::New(env);
	if (event.IsEmpty())
		return;
	event.Set("type", "frame");
	const lcam::StreamType type = record->streamType;
	event.Set("stream", lcam::streamTypeName(type));

	// A view of the frame's bytes, no copy: the record's holder keeps them alive and unchanged.
	const lcam::Frame &frame = record->frame;
	napi_value buffer = nullptr;
	napi_status status =
		napi_create_external_buffer(env, frame.size, const_cast<uint8_t *>(frame.data),
					    FreeEventData, record.get(), &buffer);
	if (status != napi_ok) {
		// Refused before the runtime took the record (an exception pending, an environment
		// that cannot run JavaScript any more): no finalizer will ever see it, so it is
		// freed on return. A generic failure comes after the runtime took it; the runtime
		// then calls the finalizer itself. The handler is not called; the error becomes
		// uncaught.
		if (status == napi_generic_failure)
			record.release();
		Napi::Error::New(env).ThrowAsJavaScriptException();
		RaiseUncaught(env);
		return;
	}
	// V8 has counted the Buffer's bytes: part of them is taken off again until the finalizer.
	const int64_t uncounted = UncountedBytes(*record);
	int64_t total = 0;
	if (uncounted && napi_adjust_external_memory(env, -uncounted, &total) == napi_ok)
		record->uncountedBytes = uncounted;
	record.release();

	Napi::Object object = Napi::Object::New(env);
	if (object.IsEmpty())
		return;
	object.Set("data", Napi::Value(env, buffer));
	object.Set("timestamp", Napi::BigInt::New(env, static_cast<uint64_t>(frame.timestamp)));
	object.Set("sequence", Napi::Number::New(env, static_cast<uint32_t>(frame.sequence)));
	// What the bytes are: a frame whose size or stream the configuration left to the camera
	// still says which it is.
	object.Set("width", Napi::Number::New(env, frame.width));
	object.Set("height", Napi::Number::New(env, frame.height));
	object.Set("stride", Napi::Number::New(env, frame.stride));
	object.Set("format", frame.format);
	object.Set("streamIndex", Napi::Number::New(env, frame.streamIndex));
	if (type == lcam::StreamType::H264)
		object.Set("keyframe", Napi::Boolean::New(env, frame.keyframe));
	// For capture() and frames(), which match frames to streams by index.
	object.Set(env.GetInstanceData<AddonData>()->streamIndexKey.Value(),
		   Napi::Number::New(env, frame.stream));
	// Only a camera configured with "metadata" pays for the object.
	if (frame.metadata)
		object.Set("metadata", FrameMetadataToObject(env, *frame.metadata));
	event.Set("frame", object);

	handler.Call(env.Undefined(), { event });
}

void DeliverError(Napi::Env env, Napi::Function handler, std::unique_ptr<EventData> record)
{
	Napi::Object event = Napi::Object::New(env);
	if (event.IsEmpty())
		return;
	event.Set("type", "error");
	event.Set("error",
		  Napi::String::New(env, record->errorMessage.data(), record->errorMessage.size()));
	handler.Call(env.Undefined(), { event });
}

} // namespace

// Each call is a callback into JavaScript of its own: when it returns, promise jobs and
// process.nextTick callbacks run before the next event's handler.
void DeliverEvent(Napi::Env env, Napi::Function handler, napi_async_context context,
		  std::unique_ptr<EventData> record)
{
	// The handler is called with `this` undefined, which a MakeCallback does not allow: the
	// scope does what it would, including the uncaught exception raised inside it.
	Napi::CallbackScope scope(env, context);
	if (record->kind == EventData::Kind::Frame)
		DeliverFrame(env, handler, std::move(record));
	else
		DeliverError(env, handler, std::move(record));
	RaiseUncaught(env);
}
