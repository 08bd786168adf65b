// Camera construction and methods. Placeholder bodies until capture and controls are wired up.
#include "binding/node_camera.h"

NodeCamera::NodeCamera(const Napi::CallbackInfo &info)
	: Napi::ObjectWrap<NodeCamera>(info)
{
	Napi::Env env = info.Env();
	Napi::Value config = info[0];
	// A call without arguments ends here too, since info[0] is then undefined. Functions pass
	// because they can carry properties like other objects.
	if (!config.IsObject() && !config.IsFunction()) {
		Napi::TypeError::New(env, "Configuration object expected").ThrowAsJavaScriptException();
		return;
	}

	lcam::CameraConfig record;
	camera_ = std::make_unique<lcam::CameraManager>();
	// camera_ stays set after a failed initialisation, so the destructor still calls stop() on it.
	if (!camera_->initialize(record))
		Napi::Error::New(env, "Failed to initialize camera").ThrowAsJavaScriptException();
}

NodeCamera::~NodeCamera()
{
	// Null when the constructor returned at its type check, before the engine was made. The engine
	// is stopped first, then the handler's function is released, and the engine is destroyed last.
	if (camera_)
		camera_->stop();
	if (hasHandler_)
		tsfn_.Release();
	camera_.reset();
}

Napi::Value NodeCamera::Start(const Napi::CallbackInfo &info)
{
	Napi::Error::New(info.Env(), "Event handler not set").ThrowAsJavaScriptException();
	return info.Env().Undefined();
}

Napi::Value NodeCamera::Stop(const Napi::CallbackInfo &info)
{
	camera_->stop();
	return info.Env().Undefined();
}

Napi::Value NodeCamera::SetControls(const Napi::CallbackInfo &info)
{
	return Napi::Boolean::New(info.Env(), camera_->setControls({}));
}

Napi::Value NodeCamera::GetControls(const Napi::CallbackInfo &info)
{
	// A new object on each call, so what a program writes into it stays its own.
	return Napi::Object::New(info.Env());
}

Napi::Value NodeCamera::GetCapabilities(const Napi::CallbackInfo &info)
{
	return Napi::Object::New(info.Env());
}

Napi::Value NodeCamera::On(const Napi::CallbackInfo &info)
{
	return info.Env().Undefined();
}
