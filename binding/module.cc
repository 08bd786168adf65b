// Module entry: Node-API 9 registration of the lentora.js addon.
#include <cstdlib>

#include <napi.h>

#include "binding/node_camera.h"
#include "lcam/debug_log.h"

static Napi::Object RegisterModule(Napi::Env env, Napi::Object exports)
{
	// NODE_DEBUG=lentora turns on the debug lines, read as util.debuglog reads the variable.
	if (const char *nodeDebug = std::getenv("NODE_DEBUG"))
		lcam::setDebugLog(lcam::debugSectionEnabled(nodeDebug, "lentora"));
	return NodeCamera::Init(env, exports);
}

// Defines napi_register_module_v1 and node_api_module_get_api_version_v1 (returns NAPI_VERSION, 9).
NODE_API_MODULE(lentora, RegisterModule)
