// Configuration object to lcam::CameraConfig: presence by the `in` test, numbers as uint32.
#include "binding/camera_config.h"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "binding/node_camera.h"

namespace {

constexpr double kMaxEncoderThreads = 4294967295.0;
constexpr double kMaxQueueSize = 4294967295.0;
// H.264 rates from a trickle to beyond any level's limit; openh264 takes a signed 32-bit rate.
constexpr double kMinBitrate = 10000;
constexpr double kMaxBitrate = 2000000000;
constexpr double kMaxKeyframeInterval = 100000;
// More output streams than any camera has: libcamera would be handed every entry to validate.
constexpr uint32_t kMaxStreams = 16;

// Presence of key on object or its prototype chain; false also when the test itself failed.
bool Has(Napi::Object object, const char *key, bool &present)
{
	present = object.Has(key);
	return !object.Env().IsExceptionPending();
}

// The value of key; false when the lookup failed (a throwing getter, say). A failed lookup
// yields a value without an environment, which must never be used.
bool Get(Napi::Object object, const char *key, Napi::Value &value)
{
	value = object.Get(key);
	return !value.IsEmpty() && !object.Env().IsExceptionPending();
}

// The value of key when the key is present (the `in` test: inherited keys and keys holding
// undefined count); false when the test or the lookup failed.
bool GetPresent(Napi::Object object, const char *key, Napi::Value &value, bool &present)
{
	if (!Has(object, key, present))
		return false;
	return !present || Get(object, key, value);
}

// The value of key in given, when the key is present and its value is not undefined: an option
// passed on unset keeps its default. False when the lookup failed.
bool GetGiven(Napi::Object object, const char *key, Napi::Value &value, bool &given)
{
	bool present;
	given = false;
	if (!GetPresent(object, key, value, present))
		return false;
	given = present && !value.IsUndefined();
	return true;
}

// Reads key as an unsigned 32-bit number when present, leaving value as it is otherwise.
bool ReadUint32(Napi::Object object, const char *key, uint32_t &value)
{
	bool present;
	Napi::Value number;
	if (!GetPresent(object, key, number, present))
		return false;
	if (!present)
		return true;
	uint32_t converted = number.As<Napi::Number>().Uint32Value();
	if (object.Env().IsExceptionPending())
		return false;
	value = converted;
	return true;
}

// Reads key as a boolean into field when given (undefined counts as absent, so that an option
// passed on unset keeps its default); a value of another type is a TypeError.
bool ReadGivenBoolean(Napi::Object object, const char *key, bool &field)
{
	bool given;
	Napi::Value value;
	if (!GetGiven(object, key, value, given))
		return false;
	if (!given)
		return true;
	bool converted = value.As<Napi::Boolean>().Value();
	if (object.Env().IsExceptionPending())
		return false;
	field = converted;
	return true;
}

bool ReadRawStream(Napi::Object config, lcam::CameraConfig &record)
{
	bool present;
	Napi::Value raw;
	if (!GetPresent(config, "rawStream", raw, present))
		return false;
	if (!present)
		return true;
	lcam::StreamConfig stream = lcam::kDefaultRawStream;
	if (!ReadUint32(raw.As<Napi::Object>(), "width", stream.width) ||
	    !ReadUint32(raw.As<Napi::Object>(), "height", stream.height))
		return false;
	record.rawStream = stream;
	return true;
}

// The path of a stream's key in messages: streams[1].bitrate.
std::string StreamKey(uint32_t index, const char *key)
{
	return "streams[" + std::to_string(index) + "]." + key;
}

// An integer key of an h264 stream from min to max; undefined counts as absent.
bool ReadStreamInteger(Napi::Object entry, uint32_t index, const char *key, double min, double max,
		       const char *unit, uint32_t &field)
{
	Napi::Env env = entry.Env();
	bool given;
	Napi::Value value;
	if (!GetGiven(entry, key, value, given))
		return false;
	if (!given)
		return true;
	const std::string range = "an integer from " + std::to_string(uint64_t(min)) + " to " +
				  std::to_string(uint64_t(max)) + " (" + unit + ")";
	if (!value.IsNumber()) {
		Napi::TypeError::New(env, StreamKey(index, key) + " must be " + range)
			.ThrowAsJavaScriptException();
		return false;
	}
	const double number = value.As<Napi::Number>().DoubleValue();
	if (!(number >= min && number <= max) || std::floor(number) != number) {
		Napi::RangeError::New(env, StreamKey(index, key) + " must be " + range)
			.ThrowAsJavaScriptException();
		return false;
	}
	field = static_cast<uint32_t>(number);
	return true;
}

// A key of an h264 stream that names one of choices (their values in order); undefined counts
// as absent.
template<typename Field>
bool ReadStreamChoice(Napi::Object entry, uint32_t index, const char *key,
		      std::initializer_list<std::pair<const char *, Field>> choices, Field &field)
{
	Napi::Env env = entry.Env();
	bool given;
	Napi::Value value;
	if (!GetGiven(entry, key, value, given))
		return false;
	if (!given)
		return true;
	std::string names;
	for (const auto &[name, choice] : choices)
		names += std::string(names.empty() ? "" : ", ") + "\"" + name + "\"";
	const std::string message = StreamKey(index, key) + " must be one of " + names;
	if (!value.IsString()) {
		Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
		return false;
	}
	const std::string text = value.As<Napi::String>().Utf8Value();
	for (const auto &[name, choice] : choices) {
		if (text == name) {
			field = choice;
			return true;
		}
	}
	Napi::RangeError::New(env, message + ", not \"" + text + "\"").ThrowAsJavaScriptException();
	return false;
}

// The keys of an h264 stream beside its size.
bool ReadH264Options(Napi::Object entry, uint32_t index, lcam::H264Options &options)
{
	using lcam::H264EncoderChoice;
	using lcam::H264Profile;
	return ReadStreamInteger(entry, index, "bitrate", kMinBitrate, kMaxBitrate,
				 "bits per second", options.bitrate) &&
	       ReadStreamInteger(entry, index, "keyframeInterval", 1, kMaxKeyframeInterval,
				 "frames", options.keyframeInterval) &&
	       ReadStreamChoice<H264Profile>(entry, index, "profile",
					     { { "baseline", H264Profile::Baseline },
					       { "main", H264Profile::Main },
					       { "high", H264Profile::High } },
					     options.profile) &&
	       ReadStreamChoice<H264EncoderChoice>(entry, index, "encoder",
						   { { "auto", H264EncoderChoice::Auto },
						     { "v4l2", H264EncoderChoice::V4l2 },
						     { "openh264", H264EncoderChoice::Openh264 } },
						   options.encoder);
}

bool ReadStreams(Napi::Object config, lcam::CameraConfig &record)
{
	Napi::Env env = config.Env();
	bool present;
	Napi::Value value;
	if (!GetPresent(config, "streams", value, present))
		return false;
	if (!present)
		return true;
	Napi::Array streams = value.As<Napi::Array>();

	// The length is read again before every element: the array may change under us through
	// getters.
	for (uint32_t index = 0;; ++index) {
		uint32_t length = streams.Length();
		if (env.IsExceptionPending())
			return false;
		if (length > kMaxStreams) {
			Napi::RangeError::New(env, "streams must have at most 16 entries")
				.ThrowAsJavaScriptException();
			return false;
		}
		if (index >= length)
			return true;

		Napi::Value element = streams.Get(index);
		if (element.IsEmpty() || env.IsExceptionPending())
			return false;
		Napi::Object entry = element.As<Napi::Object>();
		Napi::Value typeValue;
		if (!Get(entry, "type", typeValue))
			return false;
		std::string type = typeValue.As<Napi::String>().Utf8Value();
		if (env.IsExceptionPending())
			return false;

		lcam::StreamConfig stream;
		std::optional<lcam::StreamType> known = lcam::deliverableStreamType(type);
		if (!known)
			continue;
		stream.type = *known;
		if (!ReadUint32(entry, "width", stream.width) ||
		    !ReadUint32(entry, "height", stream.height) ||
		    !ReadGivenBoolean(entry, "onDemand", stream.onDemand))
			return false;
		if (stream.onDemand && stream.type != lcam::StreamType::Jpeg) {
			Napi::TypeError::New(env, "streams[" + std::to_string(index) +
							  "].onDemand is for jpeg streams only")
				.ThrowAsJavaScriptException();
			return false;
		}
		if (stream.type == lcam::StreamType::H264 &&
		    !ReadH264Options(entry, index, stream.h264))
			return false;
		record.streams.push_back(stream);
	}
}

bool ReadControls(Napi::Object config, lcam::CameraConfig &record)
{
	bool present;
	Napi::Value value;
	if (!GetPresent(config, "controls", value, present))
		return false;
	if (!present)
		return true;
	lcam::ControlSettings controls = NodeCamera::ParseControls(value.As<Napi::Object>());
	if (config.Env().IsExceptionPending())
		return false;
	record.controls = controls;
	return true;
}

// Reads key as a number when present into field (a fraction drops toward zero); a number for
// which valid() fails is a RangeError with message rather than a silent conversion. A value of
// another type is a TypeError, as for every number of the configuration.
template<typename Valid, typename Field>
bool ReadCheckedNumber(Napi::Object config, const char *key, Valid valid, const char *message,
		       Field &field)
{
	Napi::Env env = config.Env();
	bool present;
	Napi::Value value;
	if (!GetPresent(config, key, value, present))
		return false;
	if (!present)
		return true;
	const double number = value.As<Napi::Number>().DoubleValue();
	if (env.IsExceptionPending())
		return false;
	if (!valid(number)) {
		Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
		return false;
	}
	field = static_cast<Field>(number);
	return true;
}

// The encoder queue's capacity, a fraction counting as its whole part. A number that would wrap
// (a negative, NaN, an infinity, one beyond 32 bits) is a RangeError: -1 would wrap to the
// largest capacity and turn the bound on waiting frames off.
bool ReadQueueSize(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadCheckedNumber(
		config, "jpegEncoderQueueSize",
		[](double size) { return size >= 0 && size <= kMaxQueueSize; },
		"jpegEncoderQueueSize must be a number from 0 to 4294967295",
		record.jpegEncoderQueueSize);
}

// The number of encoder workers: a positive integer. A number that cannot count threads (a
// fraction, 0, a negative, NaN, one beyond 32 bits) is a RangeError.
bool ReadEncoderThreads(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadCheckedNumber(
		config, "jpegEncoderThreads",
		[](double count) {
			return count >= 1 && count <= kMaxEncoderThreads &&
			       std::floor(count) == count;
		},
		"jpegEncoderThreads must be a positive integer", record.jpegEncoderThreads);
}

// "metadata": a boolean; undefined counts as absent, so that an option passed on unset keeps
// the default.
bool ReadMetadata(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadGivenBoolean(config, "metadata", record.metadata);
}

// "camera": an index into Camera.list() or a camera id; undefined counts as absent (the first
// camera), so that an option passed on unset keeps the default.
bool ReadCameraSelection(Napi::Object config, lcam::CameraConfig &record)
{
	Napi::Env env = config.Env();
	bool given;
	Napi::Value value;
	if (!GetGiven(config, "camera", value, given))
		return false;
	if (!given)
		return true;
	if (value.IsString()) {
		std::string id = value.As<Napi::String>().Utf8Value();
		if (env.IsExceptionPending())
			return false;
		record.camera = id;
		return true;
	}
	if (!value.IsNumber()) {
		Napi::TypeError::New(env,
				     "camera must be an index into Camera.list() or a camera id")
			.ThrowAsJavaScriptException();
		return false;
	}
	const double index = value.As<Napi::Number>().DoubleValue();
	if (env.IsExceptionPending())
		return false;
	if (!(index >= 0 && index <= UINT32_MAX) || std::floor(index) != index) {
		Napi::RangeError::New(env, "camera index must be an integer from 0")
			.ThrowAsJavaScriptException();
		return false;
	}
	record.camera = static_cast<uint32_t>(index);
	return true;
}

} // namespace

bool ReadCameraConfig(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadRawStream(config, record) && ReadStreams(config, record) &&
	       ReadControls(config, record) && ReadQueueSize(config, record) &&
	       ReadEncoderThreads(config, record) && ReadMetadata(config, record) &&
	       ReadCameraSelection(config, record);
}
