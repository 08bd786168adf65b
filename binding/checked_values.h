// Reading values of the configuration and of setControls() by key path: own properties only,
// undefined as left out, and errors that name the key, what it expects and what it got.
#pragma once

#include <cstdint>
#include <string>

#include <napi.h>

// "parent.key", or "key" at the top level: the path as the program wrote it.
std::string KeyPath(const std::string &parent, const char *key);
// "parent[index]".
std::string IndexPath(const std::string &parent, uint32_t index);

// How an error shows the value it got: text quoted (and shortened), numbers as JavaScript
// writes them, "null", "undefined", "an object", "an array of length 2", "a function"...
std::string DescribeValue(Napi::Value value);

// Throws "<path> must be <expected> (got <value>)": a TypeError for a value of the wrong type,
// a RangeError for a number outside what the key takes. Both return false, for `return
// ThrowTypeMismatch(...)` in readers that report failure by a false result.
bool ThrowTypeMismatch(Napi::Env env, const std::string &path, const std::string &expected,
		       Napi::Value got);
bool ThrowOutOfRange(Napi::Env env, const std::string &path, const std::string &expected,
		     Napi::Value got);

// The value of object's own property key. given is false when the object has no such own
// property (inherited ones do not count, so a polluted Object.prototype changes nothing) or
// when it holds undefined (left out, like an absent key). False when the lookup itself failed
// (a throwing getter, a Proxy), with its error pending.
bool GetOwn(Napi::Object object, const char *key, Napi::Value &value, bool &given);

// Calls read(value) with the own property key of object when it is given, and returns its
// result; true when the key is left out, false when the lookup failed (see GetOwn).
template<typename Read> bool ReadGiven(Napi::Object object, const char *key, Read read)
{
	bool given;
	Napi::Value value;
	if (!GetOwn(object, key, value, given))
		return false;
	return !given || read(value);
}

// value as a whole number from min to max: a TypeError when it is no number, a RangeError
// when it is a fraction, NaN or outside. expected is the wording of both ("an integer from 0
// to 65535").
bool CheckInteger(Napi::Value value, const std::string &path, double min, double max,
		  const std::string &expected, double &number);
