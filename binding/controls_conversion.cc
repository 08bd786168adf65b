// Control values between JavaScript objects and lcam::ControlSettings, and the two methods.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <napi.h>

#include "binding/checked_values.h"
#include "binding/node_camera.h"
#include "binding/unknown_names.h"
#include "lcam/control_fields.h"

namespace {

// Reads the keys of a controls object one by one: own properties only, undefined as left out.
// The first value of a wrong type throws an error that names its key path, and nothing is read
// after it (the caller then hands nothing to the engine).
class ControlsReader
{
public:
	ControlsReader(Napi::Object object, const std::string &where)
		: object_(object), where_(where)
	{
	}

	// Reads one key into its field: null hands the control back to the camera (see
	// lcam::handBack), any other value is checked and converted by the field's type.
	template<typename T>
	void read(const char *key, lcam::ControlSettings &settings,
		  std::optional<T> lcam::ControlSettings::*member)
	{
		Napi::Value value;
		if (!given(key, value))
			return;
		if (value.IsNull()) {
			lcam::handBack(settings, member);
			return;
		}
		convert(key, value, settings.*member);
	}

private:
	// Fraction dropped toward zero; a value beyond the 32-bit range (an infinity included)
	// gives the nearest end of the range rather than wrapping around; NaN gives 0.
	void convert(const char *key, Napi::Value value, std::optional<int32_t> &field)
	{
		if (isNumber(key, value))
			field = saturated(value.As<Napi::Number>().DoubleValue());
	}

	// Read as a double and rounded to the nearest float.
	void convert(const char *key, Napi::Value value, std::optional<float> &field)
	{
		if (isNumber(key, value))
			field = number(value);
	}

	// Red and blue gains: an array of exactly two numbers.
	void convert(const char *key, Napi::Value value, std::optional<std::array<float, 2>> &field)
	{
		constexpr const char *kExpected = "an array of two numbers [red, blue] or null";
		const std::string path = KeyPath(where_, key);
		if (!value.IsArray() || value.As<Napi::Array>().Length() != 2) {
			ThrowTypeMismatch(value.Env(), path, kExpected, value);
			return;
		}
		Napi::Array array = value.As<Napi::Array>();
		std::array<float, 2> gains;
		for (uint32_t i = 0; i < 2; i++) {
			Napi::Value gain = array.Get(i);
			if (gain.IsEmpty() || object_.Env().IsExceptionPending())
				return;
			if (!gain.IsNumber()) {
				ThrowTypeMismatch(value.Env(), IndexPath(path, i), "a number",
						  gain);
				return;
			}
			gains[i] = number(gain);
		}
		field = gains;
	}

	bool given(const char *key, Napi::Value &value)
	{
		if (object_.Env().IsExceptionPending())
			return false;
		bool present;
		return GetOwn(object_, key, value, present) && present;
	}

	bool isNumber(const char *key, Napi::Value value)
	{
		if (value.IsNumber())
			return true;
		return ThrowTypeMismatch(value.Env(), KeyPath(where_, key), "a number or null",
					 value);
	}

	static int32_t saturated(double value)
	{
		if (std::isnan(value))
			return 0;
		if (value <= std::numeric_limits<int32_t>::min())
			return std::numeric_limits<int32_t>::min();
		if (value >= std::numeric_limits<int32_t>::max())
			return std::numeric_limits<int32_t>::max();
		return static_cast<int32_t>(value);
	}

	static float number(Napi::Value value)
	{
		return static_cast<float>(value.As<Napi::Number>().DoubleValue());
	}

	Napi::Object object_;
	const std::string &where_;
};

const KnownNames &ControlNames()
{
	static const KnownNames names = [] {
		KnownNames list;
		lcam::forEachControlField([&](const char *key, auto, auto, lcam::ControlWrite) {
			list.push_back(key);
		});
		return list;
	}();
	return names;
}

void SetField(Napi::Object object, const char *key, const std::optional<int32_t> &field)
{
	if (field)
		object.Set(key, Napi::Number::New(object.Env(), *field));
}

// Widened to a double exactly: 0.1 reads back as 0.10000000149011612.
void SetField(Napi::Object object, const char *key, const std::optional<float> &field)
{
	if (field)
		object.Set(key, Napi::Number::New(object.Env(), static_cast<double>(*field)));
}

void SetField(Napi::Object object, const char *key,
	      const std::optional<std::array<float, 2>> &field)
{
	if (!field)
		return;
	Napi::Env env = object.Env();
	Napi::Array gains = Napi::Array::New(env, 2);
	if (gains.IsEmpty())
		return;
	gains.Set(0u, Napi::Number::New(env, static_cast<double>((*field)[0])));
	gains.Set(1u, Napi::Number::New(env, static_cast<double>((*field)[1])));
	object.Set(key, gains);
}

} // namespace

lcam::ControlSettings NodeCamera::ParseControls(Napi::Object controls, const std::string &where)
{
	lcam::ControlSettings settings;
	if (!WarnUnknownKeys(controls, UnknownName::Control, where, ControlNames()))
		return settings;
	ControlsReader reader(controls, where);
	lcam::forEachControlField([&](const char *key, auto member, auto, lcam::ControlWrite) {
		reader.read(key, settings, member);
	});
	return settings;
}

Napi::Object NodeCamera::ControlsToObject(Napi::Env env, const lcam::ControlSettings &settings)
{
	Napi::Object object = Napi::Object::New(env);
	if (object.IsEmpty())
		return object;
	lcam::forEachControlField(
		[&](const char *key, auto member, auto, lcam::ControlWrite write) {
			// A one-shot command (afTrigger) is never reported.
			if (write != lcam::ControlWrite::Once)
				SetField(object, key, settings.*member);
		});
	return object;
}

Napi::Value NodeCamera::SetControls(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	Napi::Value controls = info[0];
	if (!controls.IsObject() && !controls.IsFunction()) {
		Napi::TypeError::New(env, "Controls object expected").ThrowAsJavaScriptException();
		return env.Undefined();
	}

	// The whole object is converted before anything reaches the engine: a call that throws
	// changes nothing.
	lcam::ControlSettings settings = ParseControls(controls.As<Napi::Object>(), "");
	if (env.IsExceptionPending())
		return env.Undefined();
	bool applied = camera_ ? camera_->setControls(settings) : false;
	return Napi::Boolean::New(env, applied);
}

Napi::Value NodeCamera::GetControls(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	if (!camera_)
		return Napi::Object::New(env);
	return ControlsToObject(env, camera_->getControls());
}
