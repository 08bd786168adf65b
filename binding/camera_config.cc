// Configuration object to lcam::CameraConfig: presence by the `in` test, numbers as uint32.
#include "binding/camera_config.h"

#include <string>

#include "binding/node_camera.h"

namespace {

constexpr uint32_t kDefaultRawWidth = 2304;
constexpr uint32_t kDefaultRawHeight = 1296;

// Presence of key on object or its prototype chain; false also when the test itself failed.
bool Has(Napi::Object object, const char *key, bool &present)
{
	present = object.Has(key);
	return !object.Env().IsExceptionPending();
}

// Reads key as an unsigned 32-bit number when present, leaving value as it is otherwise.
bool ReadUint32(Napi::Object object, const char *key, uint32_t &value)
{
	bool present;
	if (!Has(object, key, present))
		return false;
	if (!present)
		return true;
	uint32_t number = object.Get(key).As<Napi::Number>().Uint32Value();
	if (object.Env().IsExceptionPending())
		return false;
	value = number;
	return true;
}

bool ReadRawStream(Napi::Object config, lcam::CameraConfig &record)
{
	bool present;
	if (!Has(config, "rawStream", present))
		return false;
	if (!present)
		return true;
	Napi::Object raw = config.Get("rawStream").As<Napi::Object>();
	lcam::StreamConfig stream{ lcam::StreamType::Raw, kDefaultRawWidth, kDefaultRawHeight };
	if (!ReadUint32(raw, "width", stream.width) || !ReadUint32(raw, "height", stream.height))
		return false;
	record.rawStream = stream;
	return true;
}

bool ReadStreams(Napi::Object config, lcam::CameraConfig &record)
{
	Napi::Env env = config.Env();
	bool present;
	if (!Has(config, "streams", present))
		return false;
	if (!present)
		return true;
	Napi::Array streams = config.Get("streams").As<Napi::Array>();

	// The length is read again before every element: the array may change under us through
	// getters.
	for (uint32_t index = 0;; ++index) {
		uint32_t length = streams.Length();
		if (env.IsExceptionPending())
			return false;
		if (index >= length)
			return true;

		Napi::Object entry = streams.Get(index).As<Napi::Object>();
		std::string type = entry.Get("type").As<Napi::String>().Utf8Value();
		if (env.IsExceptionPending())
			return false;

		lcam::StreamConfig stream;
		if (type == "jpeg")
			stream.type = lcam::StreamType::Jpeg;
		else if (type == "rgb")
			stream.type = lcam::StreamType::Rgb;
		else
			continue;
		if (!ReadUint32(entry, "width", stream.width) ||
		    !ReadUint32(entry, "height", stream.height))
			return false;
		record.streams.push_back(stream);
	}
}

bool ReadControls(Napi::Object config, lcam::CameraConfig &record)
{
	bool present;
	if (!Has(config, "controls", present))
		return false;
	if (!present)
		return true;
	lcam::ControlSettings controls =
		NodeCamera::ParseControls(config.Get("controls").As<Napi::Object>());
	if (config.Env().IsExceptionPending())
		return false;
	record.controls = controls;
	return true;
}

bool ReadQueueSize(Napi::Object config, lcam::CameraConfig &record)
{
	uint32_t size = static_cast<uint32_t>(record.jpegEncoderQueueSize);
	if (!ReadUint32(config, "jpegEncoderQueueSize", size))
		return false;
	record.jpegEncoderQueueSize = size;
	return true;
}

} // namespace

bool ReadCameraConfig(Napi::Object config, lcam::CameraConfig &record)
{
	return ReadRawStream(config, record) && ReadStreams(config, record) &&
	       ReadControls(config, record) && ReadQueueSize(config, record);
}
