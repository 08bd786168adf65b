// The trace file of the simulated camera: one JSON object per line for every event a test
// may assert on, appended and flushed line by line.
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <libcamera/control_ids.h>
#include <libcamera/controls.h>
#include <libcamera/geometry.h>

#include "json.h"
#include "newer_controls.h"

namespace sim {

Trace::~Trace()
{
	// open() creates a Trace only once fopen() has succeeded, so there is a file to close.
	fclose(file_);
}

std::unique_ptr<Trace> Trace::open(const std::string &path, std::string *error)
{
	// Append mode keeps the lines already in the file, and "e" closes the descriptor on exec so
	// that child processes do not inherit it.
	FILE *file = fopen(path.c_str(), "ae");
	if (!file) {
		*error = "LENTORA_SIM_TRACE: cannot open \"" + path + "\": " + strerror(errno);
		return nullptr;
	}
	return std::unique_ptr<Trace>(new Trace(file));
}

void Trace::write(const std::string &line)
{
	// The lock spans text, newline and flush, so lines from different threads cannot mix. Flushing
	// here lets a reader see the line at once, even if the process later dies.
	std::lock_guard<std::mutex> lock(mutex_);
	fputs(line.c_str(), file_);
	fputc('\n', file_);
	fflush(file_);
}

namespace {

std::string elementJson(libcamera::ControlType type, const uint8_t *item)
{
	using namespace libcamera;
	switch (type) {
	case ControlTypeBool:
		return *reinterpret_cast<const bool *>(item) ? "true" : "false";
	case ControlTypeByte:
		return std::to_string(*item);
	case ControlTypeInteger32:
		return std::to_string(*reinterpret_cast<const int32_t *>(item));
	case ControlTypeInteger64:
		return std::to_string(*reinterpret_cast<const int64_t *>(item));
	case ControlTypeFloat:
		return jsonFloat(*reinterpret_cast<const float *>(item));
	case ControlTypeRectangle: {
		const Rectangle *r = reinterpret_cast<const Rectangle *>(item);
		return "{\"x\":" + std::to_string(r->x) + ",\"y\":" + std::to_string(r->y) +
		       ",\"width\":" + std::to_string(r->width) +
		       ",\"height\":" + std::to_string(r->height) + "}";
	}
	case ControlTypeSize: {
		const Size *s = reinterpret_cast<const Size *>(item);
		return "{\"width\":" + std::to_string(s->width) +
		       ",\"height\":" + std::to_string(s->height) + "}";
	}
	// A type without a case above becomes null, which keeps the line valid JSON.
	default:
		return "null";
	}
}

// Derives the element size from the payload: two floats hold 8 bytes, so 4 each. The check avoids
// dividing by zero for an empty value.
size_t elementBytes(libcamera::ControlType type, const libcamera::ControlValue &value)
{
	return value.numElements() ? value.data().size() / value.numElements() : 0;
}

std::string valueJson(const libcamera::ControlValue &value)
{
	using namespace libcamera;
	// Strings are handled first because elementJson() has no case for them. The length is passed
	// explicitly, as the payload is not relied on to end in a null.
	if (value.type() == ControlTypeString) {
		auto bytes = value.data();
		return jsonQuote(
			std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
	}
	if (value.isNone())
		return "null";
	size_t size = elementBytes(value.type(), value);
	const uint8_t *data = value.data().data();
	if (!value.isArray())
		return elementJson(value.type(), data);
	// An array with no elements skips the loop and is written as [].
	std::string out = "[";
	for (size_t i = 0; i < value.numElements(); i++) {
		if (i)
			out += ",";
		out += elementJson(value.type(), data + i * size);
	}
	return out + "]";
}

} /* namespace */

std::string controlsJson(const libcamera::ControlList &controls)
{
	std::vector<unsigned int> ids;
	for (const auto &[id, value] : controls)
		ids.push_back(id);
	// A ControlList iterates in no fixed order; sorting by id makes equal lists give equal text.
	std::sort(ids.begin(), ids.end());

	// A list without an id map falls back to allControls(). An id missing from the chosen map is
	// written as its decimal number.
	const libcamera::ControlIdMap &idmap = controls.idMap() ? *controls.idMap() : allControls();
	std::string out = "{";
	for (unsigned int id : ids) {
		auto it = idmap.find(id);
		std::string name = it != idmap.end() ? it->second->name() : std::to_string(id);
		// The opening brace alone has length 1, so a comma is added from the second entry on.
		if (out.size() > 1)
			out += ",";
		out += jsonQuote(name) + ":" + valueJson(controls.get(id));
	}
	return out + "}";
}

} /* namespace sim */
