// NodeCamera: the native class behind the JavaScript class Camera.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <napi.h>

#include "lcam/camera_manager.h"

class EventChannel;

class NodeCamera : public Napi::ObjectWrap<NodeCamera>
{
public:
	// Defines the class Camera and the controls enumerations on exports.
	static Napi::Object Init(Napi::Env env, Napi::Object exports);

	explicit NodeCamera(const Napi::CallbackInfo &info);
	~NodeCamera() override;

	// The controls object found at where ("controls" in the configuration, "" for
	// setControls): a value of the wrong type leaves an error naming its key path pending.
	static lcam::ControlSettings ParseControls(Napi::Object controls, const std::string &where);
	static Napi::Object ControlsToObject(Napi::Env env, const lcam::ControlSettings &settings);

private:
	static Napi::Value List(const Napi::CallbackInfo &info);
	Napi::Value Start(const Napi::CallbackInfo &info);
	Napi::Value Stop(const Napi::CallbackInfo &info);
	Napi::Value SetControls(const Napi::CallbackInfo &info);
	Napi::Value RequestKeyframe(const Napi::CallbackInfo &info);
	Napi::Value GetControls(const Napi::CallbackInfo &info);
	Napi::Value GetCapabilities(const Napi::CallbackInfo &info);
	Napi::Value GetConfiguration(const Napi::CallbackInfo &info);
	Napi::Value On(const Napi::CallbackInfo &info);
	Napi::Value Close(const Napi::CallbackInfo &info);
	// What the JavaScript half of the class needs to know of the configuration: the kind of
	// each stream, in order, and whether frames carry metadata.
	Napi::Value Describe(const Napi::CallbackInfo &info);
	// A still of an on-demand stream from the next request (capture() only).
	Napi::Value RequestStill(const Napi::CallbackInfo &info);

	// Every method but close() refuses a closed camera with one clear error.
	template<Napi::Value (NodeCamera::*Method)(const Napi::CallbackInfo &)>
	Napi::Value WhileOpen(const Napi::CallbackInfo &info)
	{
		if (closed_)
			return ThrowClosed(info.Env());
		return (this->*Method)(info);
	}
	static Napi::Value ThrowClosed(Napi::Env env);

	// Stops capture, lets the handler go and destroys the engine; safe to call more than once.
	// Shutdown order: the channel closes first (no post waits or goes through from then on),
	// then the engine stops (its threads can no longer be blocked on us), then it is destroyed.
	void Teardown();
	static void OnEnvironmentTeardown(void *self);

	// stop(): the engine stops, the events still queued are dropped, then EndCapture().
	void StopCapture();
	// Capture ended without stop() and its error event was delivered: StopCapture().
	void OnCaptureEnded();
	// Stopping, once capture has run: lets go of what running capture holds (see running_).
	void EndCapture();
	// stop()'s work. keepCamera (capture() and frames() only) leaves the camera acquired and
	// configured, so that capture can start again.
	void StopCapture(bool keepCamera);

	napi_env env_;
	std::unique_ptr<lcam::CameraManager> camera_;
	// Owns the thread-safe function of running capture; shared with the engine's callbacks and
	// with the events in flight, which may outlive this object.
	std::shared_ptr<EventChannel> events_;
	// A handler was installed; the handler itself lives in the environment's HandlerStore.
	bool hasHandler_ = false;
	// Between a start() that succeeded and stop(). Only then does the instance hold the
	// process and itself: the channel's thread-safe function (which references the handler and
	// keeps the event loop alive) and a strong reference to the JavaScript object. Stopped, a
	// Camera that nothing else references is collected, and the process can end.
	bool running_ = false;
	bool cleanupHookAdded_ = false;
	// close() has run: the engine is gone and every method but close() throws.
	bool closed_ = false;
	// From the configuration, for Describe().
	std::vector<lcam::StreamConfig> streams_;
	bool metadata_ = false;
};
