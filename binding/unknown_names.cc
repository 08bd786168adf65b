// Warnings about unknown names, with the closest known name as a hint.
#include "binding/unknown_names.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "binding/addon_data.h"

namespace {

// At most this many equally near names are offered.
constexpr size_t kMaxHints = 3;

// The code also starts the key WarnUnknown keeps in warnedNames, so each kind needs a distinct
// one.
const char *Code(UnknownName kind)
{
	switch (kind) {
	case UnknownName::StreamType:
		return "LENTORA_UNKNOWN_STREAM_TYPE";
	case UnknownName::ConfigKey:
		return "LENTORA_UNKNOWN_CONFIG_KEY";
	case UnknownName::Control:
		break;
	}
	return "LENTORA_UNKNOWN_CONTROL";
}

// Folds byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF, which a signed char can hold.
std::string Lower(const std::string &text)
{
	std::string lower = text;
	std::transform(lower.begin(), lower.end(), lower.begin(),
		       [](unsigned char c) { return char(std::tolower(c)); });
	return lower;
}

// Levenshtein distance kept in a single row: after pass i, row[j] is the cost of turning the first
// i bytes of a into the first j of b. A swap of two letters counts as two replacements, so "widht"
// to "width" is 2.
size_t EditDistance(const std::string &a, const std::string &b)
{
	std::vector<size_t> row(b.size() + 1);
	for (size_t j = 0; j <= b.size(); j++)
		row[j] = j;
	for (size_t i = 1; i <= a.size(); i++) {
		size_t diagonal = row[0];
		row[0] = i;
		for (size_t j = 1; j <= b.size(); j++) {
			// Saved before row[j] is overwritten, because the next column needs it as its
			// diagonal.
			const size_t above = row[j];
			row[j] = std::min({ row[j] + 1, row[j - 1] + 1,
					    diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
			diagonal = above;
		}
	}
	return row[b.size()];
}

// 0 for the same name in another case, 1 for a name that starts the other, else the edit
// distance.
size_t Nearness(const std::string &lowerName, const std::string &lowerKnown)
{
	if (lowerName == lowerKnown)
		return 0;
	const std::string &shorter = lowerName.size() < lowerKnown.size() ? lowerName : lowerKnown;
	const std::string &longer = lowerName.size() < lowerKnown.size() ? lowerKnown : lowerName;
	// "exposure" against "exposuretime" gives 1 here, where the edit distance would be 4. The
	// minimum of three bytes keeps an empty or one-letter name from matching every known name it
	// happens to start.
	if (shorter.size() >= 3 && longer.compare(0, shorter.size(), shorter) == 0)
		return 1;
	return EditDistance(lowerName, lowerKnown);
}

std::string Quoted(const std::string &name)
{
	return "\"" + name + "\"";
}

// The text starts with a space because WarnUnknown appends it to the message. With no close name
// to offer, it lists all the known ones.
std::string Hint(UnknownName kind, const std::string &name, const KnownNames &known)
{
	const std::vector<std::string> closest = ClosestNames(name, known);
	std::string hint;
	if (!closest.empty()) {
		hint = " Did you mean ";
		for (size_t i = 0; i < closest.size(); i++) {
			// Three names read "a", "b" or "c"; two read "a" or "b".
			if (i > 0)
				hint += i + 1 == closest.size() ? " or " : ", ";
			hint += Quoted(closest[i]);
		}
		return hint + "?";
	}
	switch (kind) {
	case UnknownName::StreamType:
		hint = " Known stream types: ";
		break;
	case UnknownName::ConfigKey:
		hint = " Known keys: ";
		break;
	case UnknownName::Control:
		hint = " Known controls: ";
		break;
	}
	for (size_t i = 0; i < known.size(); i++)
		hint += (i > 0 ? ", " : "") + Quoted(known[i]);
	return hint + ".";
}

std::string Message(UnknownName kind, const std::string &name, const std::string &where)
{
	const std::string in = where.empty() ? "" : " in " + where;
	switch (kind) {
	case UnknownName::StreamType:
		return "Unknown stream type " + Quoted(name) + in + ": the entry is skipped.";
	case UnknownName::ConfigKey:
		return "Unknown configuration key " + Quoted(name) + in + " is ignored.";
	case UnknownName::Control:
		break;
	}
	return "Unknown control " + Quoted(name) + in + " is ignored.";
}

void EmitWarning(Napi::Env env, const std::string &message, const char *code)
{
	Napi::Value process = env.Global().Get("process");
	if (process.IsObject()) {
		Napi::Value emit = process.As<Napi::Object>().Get("emitWarning");
		if (!emit.IsEmpty() && emit.IsFunction()) {
			Napi::Object options = Napi::Object::New(env);
			options.Set("type", "LentoraWarning");
			options.Set("code", code);
			emit.As<Napi::Function>().Call(
				process, { Napi::String::New(env, message), options });
		}
	}
	// A warning is advice: whatever went wrong emitting it stays out of the caller's way.
	if (env.IsExceptionPending())
		env.GetAndClearPendingException();
}

} // namespace

std::vector<std::string> ClosestNames(const std::string &name, const KnownNames &known)
{
	const std::string lowerName = Lower(name);
	const size_t limit = std::max<size_t>(2, name.size() / 3);
	size_t best = limit + 1;
	std::vector<std::string> closest;
	for (const char *candidate : known) {
		const size_t nearness = Nearness(lowerName, Lower(candidate));
		if (nearness > best)
			continue;
		// A strictly nearer name discards those gathered so far, so the names returned all share
		// one distance. Ties keep the order of known, and those past kMaxHints are dropped.
		if (nearness < best) {
			best = nearness;
			closest.clear();
		}
		if (closest.size() < kMaxHints)
			closest.emplace_back(candidate);
	}
	return closest;
}

void WarnUnknown(Napi::Env env, UnknownName kind, const std::string &name, const std::string &where,
		 const KnownNames &known)
{
	// A pending error is the caller's to report; nothing is called into JavaScript under it.
	if (env.IsExceptionPending())
		return;
	AddonData *data = env.GetInstanceData<AddonData>();
	const char *code = Code(kind);
	// The key leaves out where, so the same unknown key in two streams is reported once, with the
	// first place found. It is recorded before the warning is emitted, so a failed warning is not
	// tried again. Without addon data nothing is remembered and each call warns.
	if (data && !data->warnedNames.insert(std::string(code) + ":" + name).second)
		return;
	EmitWarning(env, Message(kind, name, where) + Hint(kind, name, known), code);
}

bool WarnUnknownKeys(Napi::Object object, UnknownName kind, const std::string &where,
		     const KnownNames &known)
{
	Napi::Env env = object.Env();
	napi_value keys;
	// Inherited and symbol keys are left out, and index keys arrive as strings, so they pass the
	// IsString check below and are reported too.
	napi_status status = napi_get_all_property_names(
		env, object, napi_key_own_only,
		static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
		napi_key_numbers_to_strings, &keys);
	// An error thrown by the object itself stays as it is; otherwise one is thrown here, so that
	// false always comes with an error pending.
	if (status != napi_ok) {
		if (!env.IsExceptionPending())
			Napi::Error::New(env).ThrowAsJavaScriptException();
		return false;
	}
	Napi::Array names(env, keys);
	const uint32_t count = names.Length();
	for (uint32_t i = 0; i < count && !env.IsExceptionPending(); i++) {
		Napi::Value key = names.Get(i);
		if (key.IsEmpty() || !key.IsString())
			continue;
		const std::string name = key.As<Napi::String>().Utf8Value();
		// The match is exact, case included: "Width" is unknown when known has "width", and the
		// hint then offers "width" at distance 0.
		const bool isKnown = std::any_of(known.begin(), known.end(),
						 [&name](const char *k) { return name == k; });
		if (!isKnown)
			WarnUnknown(env, kind, name, where, known);
	}
	return !env.IsExceptionPending();
}
