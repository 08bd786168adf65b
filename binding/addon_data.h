// AddonData: the state each environment (main thread, worker) keeps for the module.
#pragma once

#include <set>
#include <string>

#include <napi.h>

#include "binding/handler_store.h"

// Created at registration and deleted by the runtime when its environment ends; every member
// is created, used and deleted on that environment's JavaScript thread.
struct AddonData {
	Napi::FunctionReference cameraConstructor;
	HandlerStore handlers;
	// The key under which each frame object carries the index of its stream, for the module's
	// JavaScript half (a symbol: invisible to Object.keys and JSON).
	Napi::Reference<Napi::Symbol> streamIndexKey;
	// The unknown names already warned about, by code and name (see unknown_names.h).
	std::set<std::string> warnedNames;
};
