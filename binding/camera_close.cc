// close(): the camera given back at once, whether capture ever ran or not; and what the
// module's JavaScript half reads of the configuration and asks of the engine.
#include <napi.h>

#include "binding/addon_data.h"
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
	Napi::Array streams = Napi::Array::New(env, streams_.size());
	Napi::Array onDemand = Napi::Array::New(env, streams_.size());
	for (uint32_t i = 0; i < streams_.size(); ++i) {
		streams.Set(i, lcam::streamTypeName(streams_[i].type));
		onDemand.Set(i, Napi::Boolean::New(env, streams_[i].onDemand));
	}
	description.Set("streams", streams);
	description.Set("onDemand", onDemand);
	description.Set("metadata", Napi::Boolean::New(env, metadata_));
	description.Set("streamIndexKey", env.GetInstanceData<AddonData>()->streamIndexKey.Value());
	return description;
}

Napi::Value NodeCamera::RequestStill(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	uint32_t stream = info[0].As<Napi::Number>().Uint32Value();
	if (env.IsExceptionPending())
		return env.Undefined();
	if (camera_ && running_)
		camera_->requestStill(stream);
	return env.Undefined();
}
