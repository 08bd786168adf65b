// Camera.requestKeyframe(): the next frame of every h264 stream is a keyframe.
#include <napi.h>

#include "binding/node_camera.h"

Napi::Value NodeCamera::RequestKeyframe(const Napi::CallbackInfo &info)
{
	// Any time: before start() it makes the first frame one (which it is anyway), while
	// stopped it does nothing, and without an h264 stream it does nothing.
	if (camera_)
		camera_->requestKeyframe();
	return info.Env().Undefined();
}
