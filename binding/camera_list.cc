// Camera.list(): the cameras libcamera lists, as plain objects.
#include <string>
#include <vector>

#include <napi.h>

#include "binding/node_camera.h"

namespace {

// Optional fields the engine did not fill are left off the object, so a program sees a missing
// key, not null. Only id is set without a check.
Napi::Object CameraInfoToObject(Napi::Env env, const lcam::CameraInfo &info)
{
	Napi::Object object = Napi::Object::New(env);
	if (object.IsEmpty())
		return object;
	object.Set("id", info.id);
	if (info.model)
		object.Set("model", *info.model);
	if (info.location)
		object.Set("location", *info.location);
	if (info.rotation)
		object.Set("rotation", Napi::Number::New(env, *info.rotation));
	if (info.pixelArraySize) {
		Napi::Object size = Napi::Object::New(env);
		// The half-built result is still handed back, with the keys set so far and no
		// pixelArraySize.
		if (size.IsEmpty())
			return object;
		size.Set("width", Napi::Number::New(env, (*info.pixelArraySize)[0]));
		size.Set("height", Napi::Number::New(env, (*info.pixelArraySize)[1]));
		object.Set("pixelArraySize", size);
	}
	return object;
}

} // namespace

Napi::Value NodeCamera::List(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	std::vector<lcam::CameraInfo> cameras;
	std::string error;
	// The engine's own text becomes the message of the JavaScript error.
	if (!lcam::CameraManager::listCameras(cameras, error)) {
		Napi::Error::New(env, error).ThrowAsJavaScriptException();
		return env.Undefined();
	}
	// No cameras is not a failure: when the listing succeeds with nothing in it, the program gets
	// an array of length 0.
	Napi::Array list = Napi::Array::New(env, cameras.size());
	if (list.IsEmpty())
		return env.Undefined();
	for (uint32_t i = 0; i < cameras.size(); ++i)
		list.Set(i, CameraInfoToObject(env, cameras[i]));
	return list;
}
