// Names the module does not know (a stream type, a configuration key, a control): ignored as
// before, so that a program written for a later version keeps working, but said once.
#pragma once

#include <string>
#include <vector>

#include <napi.h>

enum class UnknownName {
	StreamType, // "LENTORA_UNKNOWN_STREAM_TYPE": the entry is skipped
	ConfigKey,  // "LENTORA_UNKNOWN_CONFIG_KEY": the key is ignored
	Control,    // "LENTORA_UNKNOWN_CONTROL": the control is ignored
};

using KnownNames = std::vector<const char *>;

// Warns with process.emitWarning (type "LentoraWarning", the kind's code) that name, found in
// where (a key path; empty at the top level), is not one of known, with the closest known
// names as a hint. Each kind and name is warned about once per environment. A warning that
// cannot be emitted is given up: it never turns into an exception of the caller.
void WarnUnknown(Napi::Env env, UnknownName kind, const std::string &name, const std::string &where,
		 const KnownNames &known);

// Warns, as above, about every own enumerable string key of object that known lacks. False
// when the keys cannot be listed (a Proxy that throws), with that error pending.
bool WarnUnknownKeys(Napi::Object object, UnknownName kind, const std::string &where,
		     const KnownNames &known);

// The names of known nearest to name (case ignored; a name that starts the other, or the
// other way round, counts as near), or none when nothing is near enough to be a likely typo.
std::vector<std::string> ClosestNames(const std::string &name, const KnownNames &known);
