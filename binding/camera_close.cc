// close(): the camera given back at once, whether capture ever ran or not; and what the
// module's JavaScript half reads of the configuration.
#include <napi.h>

#include "binding/event_channel.h"
#include "binding/node_camera.h"

Napi::Value NodeCamera::ThrowClosed(Napi::Env env)
{
	Napi::Error error = Napi::Error::New(env, "Camera is closed");
	error.Value().Set("code", "LENTORA_CAMERA_CLOSED");
	error.ThrowAsJavaScriptException();
	return env.Undefined();
}

Napi::Value NodeCamera::Close(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	if (closed_)
		return env.Undefined();
	closed_ = true;
	// Capture stops as stop() stops it (the process and the object let go), then the engine
	// is destroyed, which releases the camera: the next new Camera() can acquire it at once.
	StopCapture(false);
	Teardown();
	return env.Undefined();
}

Napi::Value NodeCamera::Describe(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	Napi::Object description = Napi::Object::New(env);
	if (description.IsEmpty())
		return env.Undefined();
	Napi::Array streams = Napi::Array::New(env, streamTypes_.size());
	for (uint32_t i = 0; i < streamTypes_.size(); ++i)
		streams.Set(i, streamTypes_[i] == lcam::StreamType::Jpeg ? "jpeg" : "rgb");
	description.Set("streams", streams);
	description.Set("metadata", Napi::Boolean::New(env, metadata_));
	return description;
}
