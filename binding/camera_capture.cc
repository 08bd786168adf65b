// Event subscription, start, stop and the end of capture: the handler slot and the engine's
// callbacks.
#include <memory>
#include <string>

#include <napi.h>

#include "binding/addon_data.h"
#include "binding/event_channel.h"
#include "binding/event_data.h"
#include "binding/node_camera.h"
#include "binding/rgb_frame_memory.h"
#include "lcam/byte_vector_pool.h"

Napi::Value NodeCamera::On(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	if (!info[0].IsString() || !info[1].IsFunction()) {
		Napi::TypeError::New(env, "Expected event name and callback")
			.ThrowAsJavaScriptException();
		return env.Undefined();
	}

	// Both names fill the one handler slot; any other name is accepted and ignored.
	std::string name = info[0].As<Napi::String>().Utf8Value();
	if (name != "frame" && name != "error")
		return env.Undefined();

	Napi::Function handler = info[1].As<Napi::Function>();
	if (!env.GetInstanceData<AddonData>()->handlers.set(Value(), handler))
		return env.Undefined();
	hasHandler_ = true;
	// Running capture switches to the new handler at once; events already posted still
	// reach the old one.
	if (running_)
		events_->setHandler(env, handler);
	return env.Undefined();
}

Napi::Value NodeCamera::Start(const Napi::CallbackInfo &info)
{
	Napi::Env env = info.Env();
	if (!hasHandler_) {
		Napi::Error::New(env, "Event handler not set").ThrowAsJavaScriptException();
		return env.Undefined();
	}
	if (!camera_)
		return Napi::Boolean::New(env, false);
	// capture() and frames() pass true: their capture reads the camera's metadata to tell
	// when exposure has settled, whether or not the program asked for metadata.
	if (!running_)
		camera_->reportMetadata(
			metadata_ || (info[0].IsBoolean() && info[0].As<Napi::Boolean>().Value()));

	// The callbacks hold the channel, not this object: JPEG jobs keep copies of them.
	std::shared_ptr<EventChannel> channel = events_;
	// One pool of RGB copies per capture session. It retires as the engine stops (idle memory
	// freed, nothing kept after), while the copies still held by Buffers keep its store alive.
	auto copies = std::make_shared<lcam::ByteVectorPool>(kRgbIdleBytes);
	lcam::FrameCallback onFrame = [channel, copies](lcam::StreamType type,
							const lcam::Frame &frame) {
		channel->post(EventData::ForFrame(type, frame, *copies));
	};
	lcam::ErrorCallback onError = [channel](const std::string &message) {
		channel->post(EventData::ForError(message));
	};
	lcam::StoppingCallback onStopping = [channel, copies]() {
		channel->beginStopping();
		copies->retire();
	};
	// Delivered after the error event that says why, to OnCaptureEnded().
	lcam::EndedCallback onEnded = [channel]() {
		channel->post(EventData::ForCaptureEnded());
	};

	// A second start() while running leaves the running capture's road and references alone:
	// the engine refuses it with an error event through the road that is open.
	if (running_)
		return Napi::Boolean::New(
			env, camera_->start(std::move(onFrame), std::move(onError),
					    std::move(onStopping), std::move(onEnded)));

	// The road opens before the engine starts, so that a failed start's error event can be
	// posted; it is made from the handler the store holds now.
	Napi::Value handler = env.GetInstanceData<AddonData>()->handlers.get(Value());
	if (handler.IsEmpty())
		return env.Undefined();
	if (!handler.IsFunction()) {
		Napi::Error::New(env, "Event handler not set").ThrowAsJavaScriptException();
		return env.Undefined();
	}
	events_->setHandler(env, handler.As<Napi::Function>());
	if (env.IsExceptionPending())
		return env.Undefined();

	// Running capture keeps this object, and so the engine, alive even when the program holds
	// no reference to it.
	Ref();
	running_ = true;
	const bool started = camera_->start(std::move(onFrame), std::move(onError),
					    std::move(onStopping), std::move(onEnded));
	// After a failed start the error event already posted is still delivered; nothing is held
	// beyond it.
	if (!started)
		EndCapture();
	return Napi::Boolean::New(env, started);
}

Napi::Value NodeCamera::Stop(const Napi::CallbackInfo &info)
{
	// Only the module's JavaScript half reaches the native stop, and only it passes true.
	StopCapture(info[0].IsBoolean() && info[0].As<Napi::Boolean>().Value());
	return info.Env().Undefined();
}

void NodeCamera::StopCapture(bool keepCamera)
{
	// Capture threads blocked on a full queue give up while the engine waits for them, and
	// what they post meanwhile is dropped; the flag clears once they are gone, so that a later
	// start's error event still arrives. Once the engine has stopped, nothing more reaches the
	// handler: what is still queued, or still in the batch being delivered, is dropped.
	if (camera_) {
		events_->beginStopping();
		if (keepCamera)
			camera_->pause();
		else
			camera_->stop();
		events_->discard();
		events_->endStopping();
	}
	EndCapture();
}

void NodeCamera::OnCaptureEnded()
{
	// Capture ended on its own and the handler has had the error event that says why: the
	// Camera lets the camera, the process and itself go as stop() does. A later stop() finds
	// nothing to do.
	if (running_)
		StopCapture(false);
}

void NodeCamera::EndCapture()
{
	if (!running_)
		return;
	running_ = false;
	// Events still queued (a failed start's error) reach the handler; the channel holds it,
	// and the event loop, until they have.
	events_->releaseHandler();
	Unref();
}
