// The JSON reader for scenario files and trace lines (over nlohmann-json) and the trace's
// number formatting.
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace sim {

const JsonValue *JsonValue::find(const std::string &key) const
{
	if (type != Type::Object)
		return nullptr;
	for (const auto &[name, value] : object)
		if (name == key)
			return &value;
	return nullptr;
}

const JsonValue &JsonValue::operator[](const std::string &key) const
{
	static const JsonValue null;
	const JsonValue *value = find(key);
	return value ? *value : null;
}

const JsonValue &JsonValue::operator[](size_t index) const
{
	static const JsonValue null;
	return index < array.size() ? array[index] : null;
}

namespace {

/*
 * Builds a JsonValue from nlohmann-json's SAX events, keeping members in document order (and
 * repeated keys, which the scenario reader reports by name).
 */
class Builder
{
public:
	using json = nlohmann::json;

	explicit Builder(JsonValue *root) : root_(root) {}

	const std::string &error() const { return error_; }

	bool null() { return place(JsonValue::Type::Null) != nullptr; }

	bool boolean(bool value)
	{
		place(JsonValue::Type::Bool)->boolean = value;
		return true;
	}

	bool number_integer(json::number_integer_t value)
	{
		return number(static_cast<double>(value));
	}
	bool number_unsigned(json::number_unsigned_t value)
	{
		return number(static_cast<double>(value));
	}
	bool number_float(json::number_float_t value, const json::string_t &)
	{
		return number(value);
	}

	bool string(json::string_t &value)
	{
		place(JsonValue::Type::String)->string = std::move(value);
		return true;
	}

	bool binary(json::binary_t &) { return false; }

	bool start_object(size_t) { return open(JsonValue::Type::Object); }
	bool start_array(size_t) { return open(JsonValue::Type::Array); }

	bool key(json::string_t &name)
	{
		key_ = std::move(name);
		return true;
	}

	bool end_object() { return close(); }
	bool end_array() { return close(); }

	bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &ex)
	{
		/* "[json.exception.parse_error.101] parse error at line 1, column 2: ...": the id
		 * goes. */
		std::string what = ex.what();
		size_t idEnd = what.find("] ");
		error_ = idEnd == std::string::npos ? what : what.substr(idEnd + 2);
		return false;
	}

private:
	/* Deeper documents are refused: the scenario has no use for them and the tree is recursive.
	 */
	static constexpr size_t kMaxDepth = 64;

	/* The slot of the next value: the root, the next array element or the member named last. */
	JsonValue *place(JsonValue::Type type)
	{
		JsonValue *slot = root_;
		if (!open_.empty()) {
			JsonValue *parent = open_.back();
			if (parent->isArray()) {
				slot = &parent->array.emplace_back();
			} else {
				parent->object.emplace_back(std::move(key_), JsonValue());
				slot = &parent->object.back().second;
			}
		}
		slot->type = type;
		return slot;
	}

	bool number(double value)
	{
		place(JsonValue::Type::Number)->number = value;
		return true;
	}

	bool open(JsonValue::Type type)
	{
		if (open_.size() >= kMaxDepth) {
			error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
			return false;
		}
		open_.push_back(place(type));
		return true;
	}

	bool close()
	{
		open_.pop_back();
		return true;
	}

	JsonValue *root_;
	/* The arrays and objects being filled, innermost last; each stays in place while it fills.
	 */
	std::vector<JsonValue *> open_;
	std::string key_;
	std::string error_;
};

} /* namespace */

bool parseJson(const std::string &text, JsonValue *result, std::string *error)
{
	*result = JsonValue();
	Builder builder(result);
	if (nlohmann::json::sax_parse(text, &builder))
		return true;
	*error = builder.error().empty() ? "not a JSON document" : builder.error();
	return false;
}

std::string jsonQuote(const std::string &text)
{
	std::string out = "\"";
	for (char c : text) {
		unsigned char u = static_cast<unsigned char>(c);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if (u < 0x20) {
			char buf[8];
			snprintf(buf, sizeof(buf), "\\u%04x", u);
			out += buf;
		} else {
			out += c;
		}
	}
	return out + "\"";
}

std::string jsonNumber(double value)
{
	if (!std::isfinite(value))
		return "null";
	char buf[32];
	if (value == std::floor(value) && std::fabs(value) < 1e15) {
		snprintf(buf, sizeof(buf), "%.0f", value);
		return buf;
	}
	for (int precision = 1; precision <= 17; precision++) {
		snprintf(buf, sizeof(buf), "%.*g", precision, value);
		if (std::strtod(buf, nullptr) == value)
			break;
	}
	return buf;
}

std::string jsonFloat(float value)
{
	if (!std::isfinite(value))
		return "null";
	/* A whole value as a plain integer (400, not the 4e+02 of the shortest %g). */
	if (value == std::floor(value) && std::fabs(value) < 1e15f)
		return jsonNumber(value);
	char buf[32];
	for (int precision = 1; precision <= 9; precision++) {
		snprintf(buf, sizeof(buf), "%.*g", precision, static_cast<double>(value));
		if (std::strtof(buf, nullptr) == value)
			break;
	}
	return buf;
}

} /* namespace sim */
