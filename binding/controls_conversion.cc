// Control values between JavaScript objects and lcam::ControlSettings, and the two methods.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <napi.h>

#include "binding/node_camera.h"
#include "lcam/control_fields.h"

namespace {

// Reads the keys of a controls object one by one. After the first failure the runtime's error
// stays pending and every later key counts as missing, so the first failure is what JavaScript
// sees.
class ControlsReader
{
public:
	explicit ControlsReader(Napi::Object object) : object_(object) {}

	// Reads one key into its field. null hands the control back to the camera (see
	// lcam::handBack); any other value is converted by the field's type.
	template<typename T>
	void read(const char *key, lcam::ControlSettings &settings,
		  std::optional<T> lcam::ControlSettings::*member)
	{
		if (!present(key))
			return;
		Napi::Value value;
		const bool got = get(key, value);
		if (got && value.IsNull()) {
			lcam::handBack(settings, member);
			return;
		}
		convert(got, value, settings.*member);
	}

private:
	// Fraction dropped toward zero; a value beyond the 32-bit range (an infinity included)
	// gives the nearest end of the range rather than wrapping around; NaN gives 0.
	static void convert(bool got, Napi::Value value, std::optional<int32_t> &field)
	{
		// A value that is not a number leaves the runtime's TypeError pending.
		field = got ? saturated(value.As<Napi::Number>().DoubleValue()) : 0;
	}

	// Read as a double and rounded to the nearest float.
	static void convert(bool got, Napi::Value value, std::optional<float> &field)
	{
		field = got ? number(value) : 0.0f;
	}

	// Red and blue gains from the first two elements; a shorter array sets nothing.
	static void convert(bool got, Napi::Value value, std::optional<std::array<float, 2>> &field)
	{
		if (!got)
			return;
		Napi::Array array = value.As<Napi::Array>();
		if (array.Length() < 2)
			return;
		// An element that cannot be fetched or read counts as 0.
		Napi::Value red = array.Get(0u);
		Napi::Value blue = array.Get(1u);
		field = std::array<float, 2>{ red.IsEmpty() ? 0.0f : number(red),
					      blue.IsEmpty() ? 0.0f : number(blue) };
	}

	// The `in` test: inherited keys and keys holding undefined count.
	bool present(const char *key)
	{
		if (object_.Env().IsExceptionPending())
			return false;
		bool found = object_.Has(key);
		return found && !object_.Env().IsExceptionPending();
	}

	// A failed lookup (a throwing getter) yields a value without an environment, never used.
	bool get(const char *key, Napi::Value &value)
	{
		value = object_.Get(key);
		return !value.IsEmpty();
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
};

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

lcam::ControlSettings NodeCamera::ParseControls(Napi::Object controls)
{
	lcam::ControlSettings settings;
	ControlsReader reader(controls);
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
	lcam::ControlSettings settings = ParseControls(controls.As<Napi::Object>());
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
