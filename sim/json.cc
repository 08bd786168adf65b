// A small JSON reader for scenario files and an escaper for trace lines.
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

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

class Parser
{
public:
	Parser(const std::string &text) : text_(text) {}

	bool document(JsonValue *result, std::string *error)
	{
		if (!value(result, 0) || (skipSpace(), pos_ != text_.size())) {
			if (error_.empty())
				error_ = "unexpected text";
			*error = error_ + " at offset " + std::to_string(pos_);
			return false;
		}
		return true;
	}

private:
	static constexpr int kMaxDepth = 64;

	void skipSpace()
	{
		while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
					      text_[pos_] == '\n' || text_[pos_] == '\r'))
			pos_++;
	}

	bool literal(const char *word)
	{
		std::string w(word);
		if (text_.compare(pos_, w.size(), w) != 0)
			return false;
		pos_ += w.size();
		return true;
	}

	bool value(JsonValue *out, int depth)
	{
		if (depth > kMaxDepth) {
			error_ = "nesting too deep";
			return false;
		}
		skipSpace();
		if (pos_ >= text_.size()) {
			error_ = "unexpected end";
			return false;
		}
		char c = text_[pos_];
		if (c == '{')
			return object(out, depth);
		if (c == '[')
			return array(out, depth);
		if (c == '"') {
			out->type = JsonValue::Type::String;
			return string(&out->string);
		}
		if (literal("true")) {
			out->type = JsonValue::Type::Bool;
			out->boolean = true;
			return true;
		}
		if (literal("false")) {
			out->type = JsonValue::Type::Bool;
			out->boolean = false;
			return true;
		}
		if (literal("null")) {
			out->type = JsonValue::Type::Null;
			return true;
		}
		return number(out);
	}

	bool number(JsonValue *out)
	{
		size_t start = pos_;
		if (pos_ < text_.size() && text_[pos_] == '-')
			pos_++;
		size_t digits = pos_;
		while (pos_ < text_.size() && isdigit(static_cast<unsigned char>(text_[pos_])))
			pos_++;
		if (pos_ == digits) {
			error_ = "invalid value";
			return false;
		}
		if (pos_ < text_.size() && text_[pos_] == '.') {
			pos_++;
			size_t frac = pos_;
			while (pos_ < text_.size() && isdigit(static_cast<unsigned char>(text_[pos_])))
				pos_++;
			if (pos_ == frac) {
				error_ = "invalid number";
				return false;
			}
		}
		if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
			pos_++;
			if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
				pos_++;
			size_t exp = pos_;
			while (pos_ < text_.size() && isdigit(static_cast<unsigned char>(text_[pos_])))
				pos_++;
			if (pos_ == exp) {
				error_ = "invalid number";
				return false;
			}
		}
		out->type = JsonValue::Type::Number;
		out->number = std::strtod(text_.substr(start, pos_ - start).c_str(), nullptr);
		return true;
	}

	static void appendUtf8(std::string *s, unsigned int cp)
	{
		if (cp < 0x80) {
			*s += static_cast<char>(cp);
		} else if (cp < 0x800) {
			*s += static_cast<char>(0xc0 | (cp >> 6));
			*s += static_cast<char>(0x80 | (cp & 0x3f));
		} else if (cp < 0x10000) {
			*s += static_cast<char>(0xe0 | (cp >> 12));
			*s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
			*s += static_cast<char>(0x80 | (cp & 0x3f));
		} else {
			*s += static_cast<char>(0xf0 | (cp >> 18));
			*s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
			*s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
			*s += static_cast<char>(0x80 | (cp & 0x3f));
		}
	}

	bool hex4(unsigned int *cp)
	{
		if (pos_ + 4 > text_.size())
			return false;
		*cp = 0;
		for (int i = 0; i < 4; i++) {
			char c = text_[pos_++];
			*cp <<= 4;
			if (c >= '0' && c <= '9')
				*cp |= c - '0';
			else if (c >= 'a' && c <= 'f')
				*cp |= c - 'a' + 10;
			else if (c >= 'A' && c <= 'F')
				*cp |= c - 'A' + 10;
			else
				return false;
		}
		return true;
	}

	bool string(std::string *out)
	{
		pos_++;
		while (pos_ < text_.size()) {
			char c = text_[pos_++];
			if (c == '"')
				return true;
			if (static_cast<unsigned char>(c) < 0x20) {
				error_ = "control character in string";
				return false;
			}
			if (c != '\\') {
				*out += c;
				continue;
			}
			if (pos_ >= text_.size())
				break;
			char e = text_[pos_++];
			switch (e) {
			case '"': *out += '"'; break;
			case '\\': *out += '\\'; break;
			case '/': *out += '/'; break;
			case 'b': *out += '\b'; break;
			case 'f': *out += '\f'; break;
			case 'n': *out += '\n'; break;
			case 'r': *out += '\r'; break;
			case 't': *out += '\t'; break;
			case 'u': {
				unsigned int cp;
				if (!hex4(&cp)) {
					error_ = "invalid \\u escape";
					return false;
				}
				if (cp >= 0xd800 && cp < 0xdc00 && text_.compare(pos_, 2, "\\u") == 0) {
					pos_ += 2;
					unsigned int low;
					if (!hex4(&low) || low < 0xdc00 || low >= 0xe000) {
						error_ = "invalid surrogate pair";
						return false;
					}
					cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
				}
				appendUtf8(out, cp);
				break;
			}
			default:
				error_ = "invalid escape";
				return false;
			}
		}
		error_ = "unterminated string";
		return false;
	}

	bool array(JsonValue *out, int depth)
	{
		out->type = JsonValue::Type::Array;
		pos_++;
		skipSpace();
		if (pos_ < text_.size() && text_[pos_] == ']') {
			pos_++;
			return true;
		}
		while (true) {
			out->array.emplace_back();
			if (!value(&out->array.back(), depth + 1))
				return false;
			skipSpace();
			if (pos_ < text_.size() && text_[pos_] == ',') {
				pos_++;
				continue;
			}
			if (pos_ < text_.size() && text_[pos_] == ']') {
				pos_++;
				return true;
			}
			error_ = "expected ',' or ']'";
			return false;
		}
	}

	bool object(JsonValue *out, int depth)
	{
		out->type = JsonValue::Type::Object;
		pos_++;
		skipSpace();
		if (pos_ < text_.size() && text_[pos_] == '}') {
			pos_++;
			return true;
		}
		while (true) {
			skipSpace();
			if (pos_ >= text_.size() || text_[pos_] != '"') {
				error_ = "expected a member name";
				return false;
			}
			std::string key;
			if (!string(&key))
				return false;
			skipSpace();
			if (pos_ >= text_.size() || text_[pos_] != ':') {
				error_ = "expected ':'";
				return false;
			}
			pos_++;
			JsonValue member;
			if (!value(&member, depth + 1))
				return false;
			out->object.emplace_back(std::move(key), std::move(member));
			skipSpace();
			if (pos_ < text_.size() && text_[pos_] == ',') {
				pos_++;
				continue;
			}
			if (pos_ < text_.size() && text_[pos_] == '}') {
				pos_++;
				return true;
			}
			error_ = "expected ',' or '}'";
			return false;
		}
	}

	const std::string &text_;
	size_t pos_ = 0;
	std::string error_;
};

} /* namespace */

bool parseJson(const std::string &text, JsonValue *result, std::string *error)
{
	*result = JsonValue();
	return Parser(text).document(result, error);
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
	char buf[32];
	for (int precision = 1; precision <= 9; precision++) {
		snprintf(buf, sizeof(buf), "%.*g", precision, static_cast<double>(value));
		if (std::strtof(buf, nullptr) == value)
			break;
	}
	return buf;
}

} /* namespace sim */
