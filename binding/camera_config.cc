// Configuration object to lcam::CameraConfig: own properties only, undefined as left out, every
// value checked with an error that names its key path.
#include "binding/camera_config.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "binding/checked_values.h"
#include "binding/node_camera.h"
#include "binding/unknown_names.h"

namespace {

// Beyond any sensor; 0 keeps the camera's proposal.
constexpr double kMaxSize = 65535;
constexpr double kMaxQueueSize = 4294967295.0;
// More output streams than any camera has: libcamera would be handed every entry to validate.
constexpr uint32_t kMaxStreams = 16;
// H.264 rates from a trickle to beyond any level's limit; openh264 takes a signed 32-bit rate.
constexpr double kMinBitrate = 10000;
constexpr double kMaxBitrate = 2000000000;
constexpr double kMaxKeyframeInterval = 100000;

// The names this version reads. A name not listed is warned about and otherwise ignored.
const KnownNames kConfigKeys = { "camera",
				 "streams",
				 "rawStream",
				 "controls",
				 "jpegEncoderQueueSize",
				 "jpegEncoderThreads",
				 "metadata",
				 "dropOldFrames" };
const KnownNames kStreamKeys = { "type", "width", "height", "onDemand" };
const KnownNames kH264StreamKeys = { "type",	 "width",   "height",
				     "onDemand", "bitrate", "keyframeInterval",
				     "profile",	 "encoder" };
const KnownNames kRawStreamKeys = { "width", "height" };
const KnownNames kStreamTypes = { "jpeg", "rgb", "h264" };

const std::string kSizeExpected = "an integer from 0 to 65535";

// A width or height: an integer from 0 (the camera's proposal) to kMaxSize.
bool ReadSize(Napi::Object object, const std::string &where, const char *key, uint32_t &size)
{
	return ReadGiven(object, key, [&](Napi::Value value) {
		double number;
		if (!CheckInteger(value, KeyPath(where, key), 0, kMaxSize, kSizeExpected, number))
			return false;
		size = static_cast<uint32_t>(number);
		return true;
	});
}

// A boolean key; left out, the field keeps its default.
bool ReadFlag(Napi::Object object, const std::string &where, const char *key, bool &field)
{
	return ReadGiven(object, key, [&](Napi::Value value) {
		if (!value.IsBoolean())
			return ThrowTypeMismatch(object.Env(), KeyPath(where, key), "true or false",
						 value);
		field = value.As<Napi::Boolean>().Value();
		return true;
	});
}

bool ReadRawStream(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadGiven(config, "rawStream", [&](Napi::Value value) {
		if (!value.IsObject())
			return ThrowTypeMismatch(config.Env(), "rawStream",
						 "an object { width, height }", value);
		Napi::Object raw = value.As<Napi::Object>();
		lcam::StreamConfig stream = lcam::kDefaultRawStream;
		if (!WarnUnknownKeys(raw, UnknownName::ConfigKey, "rawStream", kRawStreamKeys) ||
		    !ReadSize(raw, "rawStream", "width", stream.width) ||
		    !ReadSize(raw, "rawStream", "height", stream.height))
			return false;
		record.rawStream = stream;
		return true;
	});
}

// An integer key of an h264 stream from min to max, in unit.
bool ReadStreamInteger(Napi::Object entry, const std::string &path, const char *key, double min,
		       double max, const char *unit, uint32_t &field)
{
	return ReadGiven(entry, key, [&](Napi::Value value) {
		const std::string expected = "an integer from " + std::to_string(uint64_t(min)) +
					     " to " + std::to_string(uint64_t(max)) + " " + unit;
		double number;
		if (!CheckInteger(value, KeyPath(path, key), min, max, expected, number))
			return false;
		field = static_cast<uint32_t>(number);
		return true;
	});
}

// A key of an h264 stream that names one of choices (their values in order).
template<typename Field>
bool ReadStreamChoice(Napi::Object entry, const std::string &path, const char *key,
		      std::initializer_list<std::pair<const char *, Field>> choices, Field &field)
{
	return ReadGiven(entry, key, [&](Napi::Value value) {
		std::string expected;
		size_t left = choices.size();
		for (const auto &[name, choice] : choices) {
			expected += std::string("\"") + name + "\"";
			if (--left)
				expected += left == 1 ? " or " : ", ";
		}
		if (!value.IsString())
			return ThrowTypeMismatch(entry.Env(), KeyPath(path, key), expected, value);
		const std::string text = value.As<Napi::String>().Utf8Value();
		for (const auto &[name, choice] : choices) {
			if (text == name) {
				field = choice;
				return true;
			}
		}
		return ThrowOutOfRange(entry.Env(), KeyPath(path, key), expected, value);
	});
}

// The keys of an h264 stream beside its size.
bool ReadH264Options(Napi::Object entry, const std::string &path, lcam::H264Options &options)
{
	using lcam::H264EncoderChoice;
	using lcam::H264Profile;
	return ReadStreamInteger(entry, path, "bitrate", kMinBitrate, kMaxBitrate,
				 "bits per second", options.bitrate) &&
	       ReadStreamInteger(entry, path, "keyframeInterval", 1, kMaxKeyframeInterval, "frames",
				 options.keyframeInterval) &&
	       ReadStreamChoice<H264Profile>(entry, path, "profile",
					     { { "baseline", H264Profile::Baseline },
					       { "main", H264Profile::Main },
					       { "high", H264Profile::High } },
					     options.profile) &&
	       ReadStreamChoice<H264EncoderChoice>(entry, path, "encoder",
						   { { "auto", H264EncoderChoice::Auto },
						     { "v4l2", H264EncoderChoice::V4l2 },
						     { "openh264", H264EncoderChoice::Openh264 } },
						   options.encoder);
}

// One entry of "streams": false with an error pending, or true with skip set for an entry of
// an unknown type (warned about).
bool ReadStream(Napi::Value element, const std::string &path, lcam::StreamConfig &stream,
		bool &skip)
{
	Napi::Env env = element.Env();
	if (!element.IsObject())
		return ThrowTypeMismatch(env, path, "an object { type, width, height }", element);
	Napi::Object entry = element.As<Napi::Object>();

	bool given;
	Napi::Value typeValue;
	if (!GetOwn(entry, "type", typeValue, given))
		return false;
	if (!given || !typeValue.IsString())
		return ThrowTypeMismatch(env, KeyPath(path, "type"),
					 "\"jpeg\", \"rgb\" or \"h264\"",
					 typeValue.IsEmpty() ? env.Undefined() : typeValue);
	const std::string type = typeValue.As<Napi::String>().Utf8Value();

	std::optional<lcam::StreamType> known = lcam::deliverableStreamType(type);
	skip = !known;
	if (skip) {
		WarnUnknown(env, UnknownName::StreamType, type, path, kStreamTypes);
		return true;
	}
	stream.type = *known;
	const bool h264 = stream.type == lcam::StreamType::H264;
	if (!WarnUnknownKeys(entry, UnknownName::ConfigKey, path,
			     h264 ? kH264StreamKeys : kStreamKeys) ||
	    !ReadSize(entry, path, "width", stream.width) ||
	    !ReadSize(entry, path, "height", stream.height) ||
	    !ReadFlag(entry, path, "onDemand", stream.onDemand))
		return false;
	// A still on demand is one JPEG image from a request: the other kinds have no such frame.
	if (stream.onDemand && stream.type != lcam::StreamType::Jpeg) {
		Napi::TypeError::New(env, KeyPath(path, "onDemand") + " is for jpeg streams only")
			.ThrowAsJavaScriptException();
		return false;
	}
	return !h264 || ReadH264Options(entry, path, stream.h264);
}

bool ReadStreams(Napi::Object config, lcam::CameraConfig &record)
{
	Napi::Env env = config.Env();
	return ReadGiven(config, "streams", [&](Napi::Value value) {
		if (!value.IsArray())
			return ThrowTypeMismatch(env, "streams", "an array of streams", value);
		Napi::Array streams = value.As<Napi::Array>();

		// The length is read again before every element: the array may change under us
		// through getters.
		for (uint32_t index = 0;; ++index) {
			uint32_t length = streams.Length();
			if (env.IsExceptionPending())
				return false;
			if (length > kMaxStreams)
				return ThrowOutOfRange(env, "streams",
						       "an array of at most 16 streams", value);
			if (index >= length)
				return true;

			Napi::Value element = streams.Get(index);
			if (element.IsEmpty() || env.IsExceptionPending())
				return false;
			lcam::StreamConfig stream;
			bool skip = false;
			if (!ReadStream(element, IndexPath("streams", index), stream, skip))
				return false;
			stream.index = index;
			if (!skip)
				record.streams.push_back(stream);
		}
	});
}

bool ReadControls(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadGiven(config, "controls", [&](Napi::Value value) {
		if (!value.IsObject())
			return ThrowTypeMismatch(config.Env(), "controls",
						 "an object of control values", value);
		lcam::ControlSettings controls =
			NodeCamera::ParseControls(value.As<Napi::Object>(), "controls");
		if (config.Env().IsExceptionPending())
			return false;
		record.controls = controls;
		return true;
	});
}

// The encoder queue's capacity, a fraction counting as its whole part. A number that would wrap
// (a negative, NaN, an infinity, one beyond 32 bits) is a RangeError: -1 would wrap to the
// largest capacity and turn the bound on waiting frames off.
bool ReadQueueSize(Napi::Object config, lcam::CameraConfig &record)
{
	constexpr const char *kExpected = "a number from 0 to 4294967295";
	Napi::Env env = config.Env();
	return ReadGiven(config, "jpegEncoderQueueSize", [&](Napi::Value value) {
		if (!value.IsNumber())
			return ThrowTypeMismatch(env, "jpegEncoderQueueSize", kExpected, value);
		const double size = value.As<Napi::Number>().DoubleValue();
		if (!(size >= 0 && size <= kMaxQueueSize))
			return ThrowOutOfRange(env, "jpegEncoderQueueSize", kExpected, value);
		record.jpegEncoderQueueSize = static_cast<uint64_t>(size);
		return true;
	});
}

// The number of encoder workers, from 1 to lcam::kMaxEncoderThreads.
bool ReadEncoderThreads(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadGiven(config, "jpegEncoderThreads", [&](Napi::Value value) {
		double count;
		if (!CheckInteger(value, "jpegEncoderThreads", 1, lcam::kMaxEncoderThreads,
				  "an integer from 1 to " +
					  std::to_string(lcam::kMaxEncoderThreads),
				  count))
			return false;
		record.jpegEncoderThreads = static_cast<uint32_t>(count);
		return true;
	});
}

bool ReadMetadata(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadFlag(config, "", "metadata", record.metadata);
}

// "dropOldFrames": a boolean, as "metadata".
bool ReadDropOldFrames(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadFlag(config, "", "dropOldFrames", record.dropOldFrames);
}

// "camera": an index into Camera.list() or a camera id; left out, the first camera.
bool ReadCameraSelection(Napi::Object config, lcam::CameraConfig &record)
{
	constexpr const char *kExpected = "an index into Camera.list() or a camera id";
	Napi::Env env = config.Env();
	return ReadGiven(config, "camera", [&](Napi::Value value) {
		if (value.IsString()) {
			record.camera = value.As<Napi::String>().Utf8Value();
			return true;
		}
		if (!value.IsNumber())
			return ThrowTypeMismatch(env, "camera", kExpected, value);
		double index;
		if (!CheckInteger(value, "camera", 0, 4294967295.0,
				  "an integer from 0 to 4294967295 or a camera id", index))
			return false;
		record.camera = static_cast<uint32_t>(index);
		return true;
	});
}

} // namespace

bool ReadCameraConfig(Napi::Object config, lcam::CameraConfig &record)
{
	return WarnUnknownKeys(config, UnknownName::ConfigKey, "", kConfigKeys) &&
	       ReadRawStream(config, record) && ReadStreams(config, record) &&
	       ReadControls(config, record) && ReadQueueSize(config, record) &&
	       ReadEncoderThreads(config, record) && ReadMetadata(config, record) &&
	       ReadDropOldFrames(config, record) && ReadCameraSelection(config, record);
}
