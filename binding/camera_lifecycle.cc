// NodeCamera's life: construction from the configuration, destruction, environment teardown.
#include <memory>
#include <string>

#include <napi.h>

#include "binding/camera_config.h"
#include "binding/event_channel.h"
#include "binding/exit_guard.h"
#include "binding/node_camera.h"

namespace {

// Error "Failed to initialize camera", the message callers compare, with the cause on it: its
// stable code as `code`, and the engine's reason as `cause` (not enumerable, as the cause
// given to JavaScript's own Error constructor).
void ThrowSetupFailure(Napi::Env env, lcam::SetupFailure failure, const std::string &reason)
{
	Napi::Error error = Napi::Error::New(env, "Failed to initialize camera");
	Napi::Object object = error.Value();
	const lcam::SetupFailureText &text = lcam::describe(failure);
	if (*text.code)
		object.Set("code", text.code);
	object.DefineProperty(Napi::PropertyDescriptor::Value(
		"cause", Napi::String::New(env, reason),
		static_cast<napi_property_attributes>(napi_writable | napi_configurable)));
	error.ThrowAsJavaScriptException();
}

} // namespace

NodeCamera::NodeCamera(const Napi::CallbackInfo &info)
	: Napi::ObjectWrap<NodeCamera>(info), env_(info.Env()),
	  events_(std::make_shared<EventChannel>())
{
	Napi::Env env = info.Env();
	if (!events_->open(env))
		return;
	// The channel drops the hook when it closes (Teardown), before this object goes.
	events_->setCaptureEndedHandler([this] { OnCaptureEnded(); });
	Napi::Value config = info[0];
	if (!config.IsObject() && !config.IsFunction()) {
		Napi::TypeError::New(env, "Configuration object expected")
			.ThrowAsJavaScriptException();
		return;
	}

	// A value that cannot be converted ends construction before any engine exists: a failed
	// initialisation on top of it would raise a second exception, which ends the process.
	lcam::CameraConfig record;
	if (!ReadCameraConfig(config.As<Napi::Object>(), record))
		return;
	streams_ = record.streams;
	metadata_ = record.metadata;
	// Newest frames first: one frame per JPEG or RGB stream may wait for the handler.
	if (record.dropOldFrames) {
		uint64_t droppable = 0;
		for (size_t i = 0; i < record.streams.size() && i < 64; i++) {
			const lcam::StreamConfig &stream = record.streams[i];
			if ((stream.type == lcam::StreamType::Jpeg ||
			     stream.type == lcam::StreamType::Rgb) &&
			    !stream.onDemand)
				droppable |= uint64_t(1) << i;
		}
		events_->setFrameDrop(droppable);
	}

	camera_ = std::make_unique<lcam::CameraManager>();
	if (!camera_->initialize(record)) {
		ThrowSetupFailure(env, camera_->lastFailure(), camera_->lastError());
		return;
	}

	// The environment can end while capture runs (a terminated worker, the end of the main
	// script): the engine's threads must be stopped then, on this thread, before the runtime
	// goes away. process.exit() on the main thread runs no such hook: the exit guard covers it.
	napi_status status = napi_add_env_cleanup_hook(env, OnEnvironmentTeardown, this);
	if (status != napi_ok) {
		Napi::Error::New(env).ThrowAsJavaScriptException();
		return;
	}
	cleanupHookAdded_ = true;
	StopAtProcessExit(events_, camera_.get());
}

NodeCamera::~NodeCamera()
{
	if (cleanupHookAdded_) {
		napi_remove_env_cleanup_hook(env_, OnEnvironmentTeardown, this);
		cleanupHookAdded_ = false;
	}
	Teardown();
}

void NodeCamera::OnEnvironmentTeardown(void *self)
{
	NodeCamera *camera = static_cast<NodeCamera *>(self);
	camera->cleanupHookAdded_ = false;
	camera->Teardown();
}

void NodeCamera::Teardown()
{
	// The strong reference of running capture goes with the object itself: destruction comes
	// from the collector or from the environment's end, never while a method runs.
	running_ = false;
	events_->close();
	if (camera_) {
		ForgetAtProcessExit(camera_.get());
		camera_->stop();
		camera_.reset();
	}
}
