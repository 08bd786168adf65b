// HandlerStore: each Camera's event handler, held where the garbage collector can see it.
#pragma once

#include <napi.h>

// A handler usually refers to its Camera (it calls camera.stop()). Held by a native strong
// reference, or by a thread-safe function, it would be a garbage-collection root that keeps
// its Camera alive, and the Camera the handler, forever. The store keeps every handler in a
// WeakMap keyed by its Camera instead: the entry lives exactly as long as the Camera is
// reachable from elsewhere, so a Camera and a handler that refer to each other are collected
// together. Only running capture holds the handler strongly (its thread-safe function).
//
// One store per environment, used on that environment's JavaScript thread only.
class HandlerStore
{
public:
	// Creates the WeakMap; false with the runtime's error pending.
	bool create(Napi::Env env);

	// Installs handler as camera's, in place of any earlier one (which the store then no
	// longer holds). False with the runtime's error pending.
	bool set(Napi::Object camera, Napi::Function handler);
	// camera's handler; an empty value with the runtime's error pending when the lookup
	// failed, undefined when none was installed.
	Napi::Value get(Napi::Object camera);

private:
	Napi::ObjectReference map_;
	// The map's own methods, taken when the store was made, so that a program that replaces
	// WeakMap.prototype's methods later cannot reach the handlers.
	Napi::FunctionReference set_;
	Napi::FunctionReference get_;
};
