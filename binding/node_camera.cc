// Registration of the class Camera: its methods, its static list(), and the controls enumerations.
#include "binding/node_camera.h"

#include <initializer_list>
#include <utility>

#include "binding/addon_data.h"

namespace {

using Enumeration = std::initializer_list<std::pair<const char *, int>>;

Napi::Object MakeEnumeration(Napi::Env env, Enumeration members)
{
	Napi::Object object = Napi::Object::New(env);
	for (const auto &[name, value] : members)
		object.Set(name, Napi::Number::New(env, value));
	return object;
}

} // namespace

Napi::Object NodeCamera::Init(Napi::Env env, Napi::Object exports)
{
	// The methods the module's JavaScript half wraps (lib/camera.js) are left configurable:
	// it takes them off the prototype and puts its own in their place, fixed like the others.
	// "describe" and "requestStill" are taken off and not replaced.
	constexpr auto wrapped = napi_configurable;
	Napi::Function cameraClass = DefineClass(
		env, "Camera",
		{
			StaticMethod<&NodeCamera::List>("list"),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::Start>>("start",
										   wrapped),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::Stop>>("stop", wrapped),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::SetControls>>(
				"setControls"),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::RequestKeyframe>>(
				"requestKeyframe"),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::GetControls>>(
				"getControls"),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::GetCapabilities>>(
				"getCapabilities"),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::GetConfiguration>>(
				"getConfiguration"),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::On>>("on", wrapped),
			InstanceMethod<&NodeCamera::Close>("close", wrapped),
			InstanceMethod<&NodeCamera::Describe>("describe", wrapped),
			InstanceMethod<&NodeCamera::WhileOpen<&NodeCamera::RequestStill>>(
				"requestStill", wrapped),
		});

	// The runtime deletes the instance data (and so the reference) when this environment ends.
	auto *data = new AddonData;
	data->cameraConstructor = Napi::Persistent(cameraClass);
	env.SetInstanceData(data);
	data->streamIndexKey = Napi::Persistent(Napi::Symbol::New(env, "lentora.js stream index"));
	if (!data->handlers.create(env)) {
		if (!env.IsExceptionPending())
			Napi::Error::New(env, "WeakMap is not available")
				.ThrowAsJavaScriptException();
		return exports;
	}

	exports.Set("Camera", cameraClass);

	Napi::Object controls = Napi::Object::New(env);
	controls.Set("ExposureMode", MakeEnumeration(env, {
								  { "NORMAL", 0 },
								  { "SHORT", 1 },
								  { "LONG", 2 },
								  { "CUSTOM", 3 },
							  }));
	controls.Set("AfMode", MakeEnumeration(env, {
							    { "MANUAL", 0 },
							    { "AUTO", 1 },
							    { "CONTINUOUS", 2 },
						    }));
	controls.Set("AfTrigger", MakeEnumeration(env, {
							       { "START", 0 },
							       { "CANCEL", 1 },
						       }));
	controls.Set("AwbMode", MakeEnumeration(env, {
							     { "AUTO", 0 },
							     { "INCANDESCENT", 1 },
							     { "TUNGSTEN", 2 },
							     { "FLUORESCENT", 3 },
							     { "INDOOR", 4 },
							     { "DAYLIGHT", 5 },
							     { "CLOUDY", 6 },
							     { "CUSTOM", 7 },
						     }));
	exports.Set("controls", controls);

	return exports;
}
