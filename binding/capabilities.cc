// getCapabilities(): the engine's capability record as a fresh plain object.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <napi.h>

#include "binding/node_camera.h"

namespace {

// A range the engine does not report leaves its key off the result, so programs can test for the
// key. The environment is taken from result, which therefore must not be empty.
void SetRange(Napi::Object result, const char *key, const std::optional<lcam::ControlRange> &range)
{
	if (!range)
		return;
	Napi::Env env = result.Env();
	Napi::Object object = Napi::Object::New(env);
	if (object.IsEmpty())
		return;
	object.Set("min", Napi::Number::New(env, range->min));
	object.Set("max", Napi::Number::New(env, range->max));
	object.Set("default", Napi::Number::New(env, range->defaultValue));
	result.Set(key, object);
}

// An empty list gives an empty array, so unlike a range the key is still present. An empty Napi
// value means the array itself could not be created.
Napi::Array MakeNames(Napi::Env env, const std::vector<std::string> &names)
{
	Napi::Array array = Napi::Array::New(env, names.size());
	if (array.IsEmpty())
		return array;
	for (uint32_t index = 0; index < names.size(); ++index)
		array.Set(index, Napi::String::New(env, names[index]));
	return array;
}

} // namespace

Napi::Value NodeCamera::GetCapabilities(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	// Without an engine the answer is an object with no keys, not an error.
	if (!camera_)
		return Napi::Object::New(env);

	lcam::Capabilities capabilities = camera_->getCapabilities();
	// A value that could not be created has no environment and must not be used.
	Napi::Object result = Napi::Object::New(env);
	if (result.IsEmpty())
		return env.Undefined();
	SetRange(result, "exposureTime", capabilities.exposureTime);
	SetRange(result, "analogueGain", capabilities.analogueGain);
	SetRange(result, "lensPosition", capabilities.lensPosition);
	// The table points into the local capabilities record, which has to outlive the loop below.
	const std::pair<const char *, const std::vector<std::string> *> modes[] = {
		{ "afModes", &capabilities.afModes },
		{ "awbModes", &capabilities.awbModes },
		{ "exposureModes", &capabilities.exposureModes },
	};
	for (const auto &[key, names] : modes) {
		Napi::Array array = MakeNames(env, *names);
		// Stops at the first failure and returns what is there: if awbModes fails, the program's
		// object holds afModes and the ranges set before the loop, and the later keys are not
		// tried.
		if (array.IsEmpty())
			return result;
		result.Set(key, array);
	}
	SetRange(result, "brightness", capabilities.brightness);
	SetRange(result, "contrast", capabilities.contrast);
	SetRange(result, "saturation", capabilities.saturation);
	SetRange(result, "sharpness", capabilities.sharpness);
	SetRange(result, "colourGains", capabilities.colourGains);
	SetRange(result, "targetFps", capabilities.targetFps);
	return result;
}
