// Debug lines: the NODE_DEBUG test, the switch and the text of a control record.
#include "lcam/debug_log.h"

#include <atomic>
#include <cctype>
#include <sstream>
#include <unistd.h>

#include "lcam/control_fields.h"
#include "lcam/diagnostics.h"

namespace lcam {

namespace {

// Matches a section against a NODE_DEBUG list, keeps the process-wide debug switch and writes
// lines through Diagnostics. The match only returns an answer: the switch changes through
// setDebugLog() alone, and debugLog() drops its text while it is off.
std::atomic<bool> enabled{ false };

bool sameLetter(char a, char b)
{
	// std::tolower is undefined for negative values, which a plain char can hold, hence the casts.
	return std::tolower(static_cast<unsigned char>(a)) ==
	       std::tolower(static_cast<unsigned char>(b));
}

// Whole-text match of pattern, where `*` stands for any run of characters.
bool globMatches(const std::string &pattern, size_t p, const std::string &text, size_t t)
{
	for (; p < pattern.size(); p++, t++) {
		if (pattern[p] == '*') {
			// Tries each tail of the text, the empty one included, so "lentora*" also matches
			// "lentora".
			for (size_t rest = t; rest <= text.size(); rest++)
				if (globMatches(pattern, p + 1, text, rest))
					return true;
			return false;
		}
		if (t >= text.size() || !sameLetter(pattern[p], text[t]))
			return false;
	}
	return t == text.size();
}

// The overloads dereference unchecked: the caller must pass a field that holds a value.
void appendValue(std::ostringstream &out, const std::optional<int32_t> &value)
{
	out << *value;
}

void appendValue(std::ostringstream &out, const std::optional<float> &value)
{
	out << *value;
}

void appendValue(std::ostringstream &out, const std::optional<std::array<float, 2>> &value)
{
	out << "[" << (*value)[0] << "," << (*value)[1] << "]";
}

} // namespace

bool debugSectionEnabled(const std::string &nodeDebug, const std::string &section)
{
	size_t start = 0;
	while (start <= nodeDebug.size()) {
		size_t end = nodeDebug.find(',', start);
		if (end == std::string::npos)
			end = nodeDebug.size();
		const std::string pattern = nodeDebug.substr(start, end - start);
		if (!pattern.empty() && globMatches(pattern, 0, section, 0))
			return true;
		// For "http,lentora", start goes from 0 to 5, then to 13, past the size of 12, which ends
		// the loop.
		start = end + 1;
	}
	return false;
}

void setDebugLog(bool on)
{
	enabled = on;
}

bool debugLogEnabled()
{
	return enabled.load(std::memory_order_relaxed);
}

void debugLog(const std::string &text)
{
	if (!debugLogEnabled())
		return;
	Diagnostics::standardError().write("LENTORA " + std::to_string(getpid()) + ": " + text +
					   "\n");
}

std::string describeSettings(const ControlSettings &settings)
{
	std::ostringstream out;
	forEachControlField([&](const char *key, auto member, auto, ControlWrite) {
		const auto &field = settings.*member;
		// A field given back by handBack() holds no value, so it is left out too.
		if (!field)
			return;
		if (out.tellp() > 0)
			out << " ";
		out << key << "=";
		appendValue(out, field);
	});
	return out.str();
}

} // namespace lcam
