// Module entry: Node-API 9 registration of the lentora.js addon.
#include <napi.h>

#include "binding/node_camera.h"

static Napi::Object RegisterModule(Napi::Env env, Napi::Object exports)
{
	return NodeCamera::Init(env, exports);
}

// Defines napi_register_module_v1 and node_api_module_get_api_version_v1 (returns NAPI_VERSION, 9).
NODE_API_MODULE(lentora, RegisterModule)
