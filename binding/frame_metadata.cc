// The metadata object of a frame event: what the camera reported for the frame's request.
#include "binding/frame_metadata.h"

#include <optional>

namespace {

// The test is for presence, not value: a reported 0 still sets its key, while an absent value sets
// none and reads as undefined in JavaScript. The cast lets one template serve integer and
// floating-point values; integers stay exact up to 2^53.
template<typename T>
void SetIfReported(Napi::Env env, Napi::Object object, const char *key,
		   const std::optional<T> &value)
{
	if (value)
		object.Set(key, Napi::Number::New(env, static_cast<double>(*value)));
}

} // namespace

Napi::Object FrameMetadataToObject(Napi::Env env, const lcam::FrameMetadata &metadata)
{
	Napi::Object object = Napi::Object::New(env);
	// Without an object there is nothing to set keys on, so the empty value itself is returned.
	if (object.IsEmpty())
		return object;
	SetIfReported(env, object, "exposureTime", metadata.exposureTime);
	SetIfReported(env, object, "analogueGain", metadata.analogueGain);
	SetIfReported(env, object, "digitalGain", metadata.digitalGain);
	SetIfReported(env, object, "colourTemperature", metadata.colourTemperature);
	if (metadata.colourGains) {
		Napi::Array gains = Napi::Array::New(env, 2);
		gains.Set(uint32_t(0), Napi::Number::New(env, (*metadata.colourGains)[0]));
		gains.Set(uint32_t(1), Napi::Number::New(env, (*metadata.colourGains)[1]));
		object.Set("colourGains", gains);
	}
	SetIfReported(env, object, "lux", metadata.lux);
	SetIfReported(env, object, "focusFoM", metadata.focusFoM);
	SetIfReported(env, object, "afState", metadata.afState);
	SetIfReported(env, object, "lensPosition", metadata.lensPosition);
	SetIfReported(env, object, "frameDuration", metadata.frameDuration);
	SetIfReported(env, object, "sensorTemperature", metadata.sensorTemperature);
	// Booleans bypass SetIfReported, whose cast would turn them into 0 or 1. A reported false
	// still sets the key to false.
	if (metadata.aeLocked)
		object.Set("aeLocked", Napi::Boolean::New(env, *metadata.aeLocked));
	if (metadata.awbLocked)
		object.Set("awbLocked", Napi::Boolean::New(env, *metadata.awbLocked));
	return object;
}
