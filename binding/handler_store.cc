// HandlerStore: the WeakMap from Camera objects to their handlers.
#include "binding/handler_store.h"

bool HandlerStore::create(Napi::Env env)
{
	Napi::Value constructor = env.Global().Get("WeakMap");
	// A global that is no function fails here without an exception pending; NodeCamera::Init then
	// throws its own.
	if (constructor.IsEmpty() || !constructor.IsFunction())
		return false;
	Napi::Object map = constructor.As<Napi::Function>().New({});
	if (map.IsEmpty())
		return false;
	Napi::Value set = map.Get("set");
	Napi::Value get = map.Get("get");
	if (set.IsEmpty() || get.IsEmpty() || !set.IsFunction() || !get.IsFunction())
		return false;
	// Stored only after every check, so a failed create() leaves all three references empty.
	map_ = Napi::Persistent(map);
	set_ = Napi::Persistent(set.As<Napi::Function>());
	get_ = Napi::Persistent(get.As<Napi::Function>());
	return true;
}

bool HandlerStore::set(Napi::Object camera, Napi::Function handler)
{
	// The detached method needs the map as its this value. Success returns the map, so an empty
	// result means failure.
	Napi::Value result = set_.Call(map_.Value(), { camera, handler });
	return !result.IsEmpty();
}

Napi::Value HandlerStore::get(Napi::Object camera)
{
	return get_.Call(map_.Value(), { camera });
}
