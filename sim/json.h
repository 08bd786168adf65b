// The JSON reader for scenario files and trace lines, and the escaper and number formats of
// trace lines.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class JsonValue
{
public:
	enum class Type { Null, Bool, Number, String, Array, Object };

	Type type = Type::Null;
	bool boolean = false;
	double number = 0;
	std::string string;
	std::vector<JsonValue> array;
	std::vector<std::pair<std::string, JsonValue>> object;

	bool isNull() const { return type == Type::Null; }
	bool isBool() const { return type == Type::Bool; }
	bool isNumber() const { return type == Type::Number; }
	bool isString() const { return type == Type::String; }
	bool isArray() const { return type == Type::Array; }
	bool isObject() const { return type == Type::Object; }

	/* Member lookup in an object; null when absent or when this is not an object. */
	const JsonValue *find(const std::string &key) const;

	/* Member and element access that chains: a null value when absent. */
	const JsonValue &operator[](const std::string &key) const;
	const JsonValue &operator[](size_t index) const;
};

/*
 * Parses text as one JSON document, members in document order; false with a message naming
 * the line and column on a syntax error.
 */
bool parseJson(const std::string &text, JsonValue *result, std::string *error);

/* Quotes and escapes text as a JSON string. */
std::string jsonQuote(const std::string &text);

/* Formats a number as JSON: integers without a fraction, other values with round-trip precision. */
std::string jsonNumber(double value);

/* Formats a float with the fewest digits that read back as the same float (0.1f gives 0.1). */
std::string jsonFloat(float value);

} /* namespace sim */
