// Value checks by key path and the text that shows what a program gave.
#include "binding/checked_values.h"

#include <cmath>
#include <cstdio>

namespace {

// Longest text shown in full inside an error; longer ones are cut at a character boundary.
constexpr size_t kShownCharacters = 40;

// Text of 40 characters appears whole. With 41, the lead byte of the last one takes the count to
// 41, and the result is the first 40 followed by "..." inside the closing quote.
std::string QuotedText(const std::string &text)
{
	std::string quoted = "\"";
	size_t characters = 0;
	for (size_t i = 0; i < text.size(); i++) {
		// Unsigned, because a plain char may be negative for bytes from 0x80 up and would then
		// pass the control character test below. Of the two bytes of "é", 0xc3 and 0xa9, only the
		// first is counted.
		const unsigned char byte = static_cast<unsigned char>(text[i]);
		// A UTF-8 continuation byte belongs to the character already counted.
		if ((byte & 0xc0) != 0x80 && ++characters > kShownCharacters) {
			quoted += "...";
			break;
		}
		if (byte == '"' || byte == '\\') {
			quoted += '\\';
			quoted += char(byte);
		} else if (byte < 0x20) {
			char escaped[8];
			std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
			quoted += escaped;
		} else {
			quoted += char(byte);
		}
	}
	return quoted + "\"";
}

// The runtime's own text of a number or a BigInt (1e+21, -0 as 0, NaN): what the program
// would see printing it.
std::string RuntimeText(Napi::Value value)
{
	// Converting a number or BigInt runs no program code. An object's toString() could, so
	// DescribeValue() sends none here.
	Napi::String text = value.ToString();
	if (text.IsEmpty())
		return "?";
	return text.Utf8Value();
}

bool Throw(Napi::Error error)
{
	error.ThrowAsJavaScriptException();
	return false;
}

// Path "size[1]", expected "a number" and the value null give "size[1] must be a number (got
// null)".
std::string Message(const std::string &path, const std::string &expected, Napi::Value got)
{
	return path + " must be " + expected + " (got " + DescribeValue(got) + ")";
}

} // namespace

std::string KeyPath(const std::string &parent, const char *key)
{
	return parent.empty() ? std::string(key) : parent + "." + key;
}

std::string IndexPath(const std::string &parent, uint32_t index)
{
	return parent + "[" + std::to_string(index) + "]";
}

std::string DescribeValue(Napi::Value value)
{
	switch (value.Type()) {
	case napi_undefined:
		return "undefined";
	case napi_null:
		return "null";
	case napi_boolean:
		return value.As<Napi::Boolean>().Value() ? "true" : "false";
	case napi_number:
		return RuntimeText(value);
	case napi_bigint:
		// The runtime's text of 10n is "10", so the suffix is added to tell it from a number.
		return RuntimeText(value) + "n";
	case napi_string:
		return QuotedText(value.As<Napi::String>().Utf8Value());
	case napi_symbol:
		return "a symbol";
	case napi_function:
		return "a function";
	case napi_object:
	case napi_external:
		break;
	}
	// Arrays have the type napi_object as well, so they are told apart only here.
	if (value.IsArray())
		return "an array of length " + std::to_string(value.As<Napi::Array>().Length());
	return "an object";
}

bool ThrowTypeMismatch(Napi::Env env, const std::string &path, const std::string &expected,
		       Napi::Value got)
{
	return Throw(Napi::TypeError::New(env, Message(path, expected, got)));
}

bool ThrowOutOfRange(Napi::Env env, const std::string &path, const std::string &expected,
		     Napi::Value got)
{
	return Throw(Napi::RangeError::New(env, Message(path, expected, got)));
}

bool GetOwn(Napi::Object object, const char *key, Napi::Value &value, bool &given)
{
	Napi::Env env = object.Env();
	given = false;
	// A Proxy can throw from this lookup, so the pending error is checked before own is believed.
	const bool own = object.HasOwnProperty(key);
	if (env.IsExceptionPending())
		return false;
	if (!own)
		return true;
	// Read once: a getter could answer differently the second time, so callers check and convert
	// this same value.
	value = object.Get(key);
	if (value.IsEmpty() || env.IsExceptionPending())
		return false;
	given = !value.IsUndefined();
	return true;
}

bool CheckInteger(Napi::Value value, const std::string &path, double min, double max,
		  const std::string &expected, double &number)
{
	// Nothing is coerced: the string "5" is a type error.
	if (!value.IsNumber())
		return ThrowTypeMismatch(value.Env(), path, expected, value);
	number = value.As<Napi::Number>().DoubleValue();
	// The range test is negated so that NaN, which fails every comparison, is refused. With 0 to
	// 65535, 65536 fails the range, while 1.5 passes it and fails because its floor is 1. number
	// has been written by then, so callers must not use it after a false result.
	if (!(number >= min && number <= max) || std::floor(number) != number)
		return ThrowOutOfRange(value.Env(), path, expected, value);
	return true;
}
