// getCapabilities(): the engine's capability record as a fresh plain object.
#include <optional>
#include <string>
#include <vector>

#include <napi.h>

#include "binding/node_camera.h"

namespace {

void SetRange(Napi::Object result, const char *key, const std::optional<lcam::ControlRange> &range)
{
	if (!range)
		return;
	Napi::Env env = result.Env();
	Napi::Object object = Napi::Object::New(env);
	object.Set("min", Napi::Number::New(env, range->min));
	object.Set("max", Napi::Number::New(env, range->max));
	object.Set("default", Napi::Number::New(env, range->defaultValue));
	result.Set(key, object);
}

Napi::Array MakeNames(Napi::Env env, const std::vector<std::string> &names)
{
	Napi::Array array = Napi::Array::New(env, names.size());
	for (uint32_t index = 0; index < names.size(); ++index)
		array.Set(index, Napi::String::New(env, names[index]));
	return array;
}

} // namespace

Napi::Value NodeCamera::GetCapabilities(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	if (!camera_)
		return Napi::Object::New(env);

	lcam::Capabilities capabilities = camera_->getCapabilities();
	Napi::Object result = Napi::Object::New(env);
	SetRange(result, "exposureTime", capabilities.exposureTime);
	SetRange(result, "analogueGain", capabilities.analogueGain);
	SetRange(result, "lensPosition", capabilities.lensPosition);
	result.Set("afModes", MakeNames(env, capabilities.afModes));
	result.Set("awbModes", MakeNames(env, capabilities.awbModes));
	return result;
}
