// getConfiguration(): what the camera made of the configuration, stream by stream.
#include <napi.h>

#include "binding/node_camera.h"

namespace {

// The raw stream passes output as false and so gets no index, type, format or stride. If the
// object cannot be created, it is returned empty before anything is set on it.
Napi::Object StreamToObject(Napi::Env env, const lcam::StreamInfo &info, bool output)
{
	Napi::Object object = Napi::Object::New(env);
	if (object.IsEmpty())
		return object;
	if (output) {
		object.Set("index", Napi::Number::New(env, info.index));
		object.Set("type", lcam::streamTypeName(info.type));
	}
	object.Set("width", Napi::Number::New(env, info.width));
	object.Set("height", Napi::Number::New(env, info.height));
	if (output) {
		object.Set("format", info.format);
		object.Set("stride", Napi::Number::New(env, info.stride));
	}
	object.Set("pixelFormat", info.pixelFormat);
	object.Set("cameraStride", Napi::Number::New(env, info.cameraStride));
	// A stream with no colour space gets no such property, so JavaScript reads undefined rather
	// than an empty string.
	if (!info.colorSpace.empty())
		object.Set("colorSpace", info.colorSpace);
	return object;
}

} // namespace

Napi::Value NodeCamera::GetConfiguration(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	Napi::Object result = Napi::Object::New(env);
	// Without an engine, the answer is an object with neither streams nor rawStream.
	if (result.IsEmpty() || !camera_)
		return result;

	const lcam::StreamsInfo negotiated = camera_->configuration();
	Napi::Array streams = Napi::Array::New(env, negotiated.streams.size());
	if (streams.IsEmpty())
		return result;
	for (uint32_t i = 0; i < negotiated.streams.size(); i++)
		streams.Set(i, StreamToObject(env, negotiated.streams[i], true));
	result.Set("streams", streams);
	// Set only when a raw stream was negotiated, so a program can test for the property itself.
	if (negotiated.raw)
		result.Set("rawStream", StreamToObject(env, *negotiated.raw, false));
	return result;
}
