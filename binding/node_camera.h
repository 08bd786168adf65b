// NodeCamera: the native class behind the JavaScript class Camera.
#pragma once

#include <memory>

#include <napi.h>

#include "lcam/camera_manager.h"

class NodeCamera : public Napi::ObjectWrap<NodeCamera>
{
public:
	// Defines the class Camera and the controls enumerations on exports.
	static Napi::Object Init(Napi::Env env, Napi::Object exports);

	explicit NodeCamera(const Napi::CallbackInfo &info);
	~NodeCamera() override;

	static lcam::ControlSettings ParseControls(Napi::Object controls);
	static Napi::Object ControlsToObject(Napi::Env env, const lcam::ControlSettings &settings);

private:
	Napi::Value Start(const Napi::CallbackInfo &info);
	Napi::Value Stop(const Napi::CallbackInfo &info);
	Napi::Value SetControls(const Napi::CallbackInfo &info);
	Napi::Value GetControls(const Napi::CallbackInfo &info);
	Napi::Value GetCapabilities(const Napi::CallbackInfo &info);
	Napi::Value On(const Napi::CallbackInfo &info);

	std::unique_ptr<lcam::CameraManager> camera_;
	Napi::ThreadSafeFunction tsfn_;
	bool hasHandler_ = false;
};
