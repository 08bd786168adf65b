// libcamera's control values, control information, the control information map and the
// control list, which refuses (and logs) a control its validator does not accept.
#include <cstring>
#include <iomanip>
#include <sstream>

#include <libcamera/controls.h>
#include <libcamera/geometry.h>

#include "control_validator.h"
#include "log.h"

namespace libcamera {

namespace {

// Stores typed control values and keeps them in lists and information maps keyed by control id. A
// ControlValue's byte count is its element count times the element size chosen here; that product
// decides between inline and heap storage, so reserve(), release() and data() have to agree on it.
// Assignment and set() replace the contents through reserve(), which frees the old storage first.
// ControlInfoMap turns a numeric id into a ControlId pointer through its id map before it searches
// itself. ControlList::set() writes through the mutable find(), which asks the validator and
// creates the entry, while get() reads through the const one.
size_t elementSize(ControlType type)
{
	switch (type) {
	case ControlTypeNone:
		return 0;
	case ControlTypeBool:
	case ControlTypeByte:
	case ControlTypeString:
		return 1;
	case ControlTypeInteger32:
	case ControlTypeFloat:
		return 4;
	case ControlTypeInteger64:
		return 8;
	case ControlTypeRectangle:
		return sizeof(Rectangle);
	case ControlTypeSize:
		return sizeof(Size);
	}
	return 0;
}

std::string hexId(unsigned int id)
{
	// Eight digits padded with zeros follow the prefix: id 30001 becomes 0x00007531.
	std::stringstream ss;
	ss << "0x" << std::hex << std::setw(8) << std::setfill('0') << id;
	return ss.str();
}

} /* namespace */

/* Values of up to 8 bytes live inline in value_; larger ones in heap storage_. */
ControlValue::ControlValue() : type_(ControlTypeNone), isArray_(false), numElements_(0)
{
	value_ = 0;
}

ControlValue::~ControlValue()
{
	release();
}

ControlValue::ControlValue(const ControlValue &other)
	: type_(ControlTypeNone), isArray_(false), numElements_(0)
{
	// The assignment below reaches release(), which reads type_ and numElements_; starting as an
	// empty value keeps it from freeing storage this object never had.
	value_ = 0;
	*this = other;
}

ControlValue &ControlValue::operator=(const ControlValue &other)
{
	if (this == &other)
		return *this;
	set(other.type_, other.isArray_, other.data().data(), other.numElements_,
	    elementSize(other.type_));
	return *this;
}

void ControlValue::release()
{
	// Has to run while type_ and numElements_ still describe the old contents, as they alone tell
	// whether storage_ is in use. Two 4-byte integers (8 bytes) stay inline, three (12 bytes) are
	// on the heap.
	size_t size = numElements_ * elementSize(type_);
	if (size > sizeof(value_)) {
		delete[] reinterpret_cast<uint8_t *>(storage_);
		storage_ = nullptr;
	}
}

Span<const uint8_t> ControlValue::data() const
{
	size_t size = numElements_ * elementSize(type_);
	const uint8_t *bytes = size > sizeof(value_) ? reinterpret_cast<const uint8_t *>(storage_)
						     : reinterpret_cast<const uint8_t *>(&value_);
	return { bytes, size };
}

Span<uint8_t> ControlValue::data()
{
	Span<const uint8_t> bytes = const_cast<const ControlValue *>(this)->data();
	return { const_cast<uint8_t *>(bytes.data()), bytes.size() };
}

void ControlValue::reserve(ControlType type, bool isArray, std::size_t numElements)
{
	// Free first: once type_ and numElements_ change, the size of the old contents can no longer
	// be worked out.
	release();
	type_ = type;
	isArray_ = isArray;
	numElements_ = numElements;
	size_t size = numElements * elementSize(type);
	if (size > sizeof(value_))
		storage_ = new uint8_t[size]();
	else
		value_ = 0;
}

void ControlValue::set(ControlType type, bool isArray, const void *data, std::size_t numElements,
		       std::size_t elementSize)
{
	/* Copy first: data may point into this value's own storage. */
	size_t size = numElements * elementSize;
	std::vector<uint8_t> copy(static_cast<const uint8_t *>(data),
				  static_cast<const uint8_t *>(data) + size);
	// reserve() takes the element size from the type, so the elementSize passed in must be the
	// same one, or the copy below would not match the space reserved.
	reserve(type, isArray, numElements);
	if (size)
		memcpy(this->data().data(), copy.data(), size);
}

std::string ControlValue::toString() const
{
	if (type_ == ControlTypeNone)
		return "<ValueType Error>";
	const uint8_t *bytes = data().data();
	// Each character is one element, so numElements_ is the length and no terminator is needed.
	if (type_ == ControlTypeString)
		return std::string(reinterpret_cast<const char *>(bytes), numElements_);

	std::stringstream ss;
	for (unsigned int i = 0; i < numElements_; i++) {
		const uint8_t *item = bytes + i * elementSize(type_);
		switch (type_) {
		case ControlTypeBool:
			ss << (*reinterpret_cast<const bool *>(item) ? "true" : "false");
			break;
		case ControlTypeByte:
			// Without the cast the stream would write the byte as a character instead of a number.
			ss << static_cast<unsigned int>(*item);
			break;
		case ControlTypeInteger32:
			ss << *reinterpret_cast<const int32_t *>(item);
			break;
		case ControlTypeInteger64:
			ss << *reinterpret_cast<const int64_t *>(item);
			break;
		case ControlTypeFloat:
			/* libcamera writes floats with std::to_string: 1.000000. */
			ss << std::to_string(*reinterpret_cast<const float *>(item));
			break;
		case ControlTypeRectangle:
			ss << reinterpret_cast<const Rectangle *>(item)->toString();
			break;
		case ControlTypeSize:
			ss << reinterpret_cast<const Size *>(item)->toString();
			break;
		default:
			break;
		}
		if (i + 1 != numElements_)
			ss << ", ";
	}
	// The integers 1 and 2 give "[ 1, 2 ]". An array of one element keeps its brackets, which sets
	// it apart from a single value.
	if (isArray_)
		return "[ " + ss.str() + " ]";
	return ss.str();
}

bool ControlValue::operator==(const ControlValue &other) const
{
	if (type_ != other.type_ || numElements_ != other.numElements_ ||
	    isArray_ != other.isArray_)
		return false;
	// Type and count match by now, so both spans have the same length. The comparison is of raw
	// bytes: the floats 0.0 and -0.0 differ here.
	return memcmp(data().data(), other.data().data(), data().size()) == 0;
}

ControlInfo::ControlInfo(const ControlValue &min, const ControlValue &max, const ControlValue &def)
	: min_(min), max_(max), def_(def)
{
}

ControlInfo::ControlInfo(Span<const ControlValue> values, const ControlValue &def)
{
	// Without values there is no first or last to take, so the members keep their defaults and def
	// is ignored.
	if (values.empty())
		return;
	// The caller's order matters: the first and last values become the limits without being
	// compared. A def of type none is replaced by the first value.
	min_ = values.front();
	max_ = values.back();
	def_ = !def.isNone() ? def : values.front();
	values_.assign(values.begin(), values.end());
}

ControlInfo::ControlInfo(std::set<bool> values, bool def) : min_(false), max_(true), def_(def)
{
	// A set has no duplicates, so one element means a fixed control: { true } gives true for both
	// limits, while def_ stays as passed.
	if (values.size() == 1)
		min_ = max_ = *values.begin();
	for (bool value : values)
		values_.push_back(ControlValue(value));
}

ControlInfo::ControlInfo(bool value) : min_(value), max_(value), def_(value)
{
	values_.push_back(ControlValue(value));
}

std::string ControlInfo::toString() const
{
	std::stringstream ss;
	ss << "[" << min_.toString() << ".." << max_.toString() << "]";
	return ss.str();
}

// Keeps the address of idmap, not a copy, so idmap must outlive this map. A failed validate() is
// logged but does not stop construction.
ControlInfoMap::ControlInfoMap(std::initializer_list<Map::value_type> init,
			       const ControlIdMap &idmap)
	: Map(init), idmap_(&idmap)
{
	validate();
}

ControlInfoMap::ControlInfoMap(Map &&info, const ControlIdMap &idmap)
	: Map(std::move(info)), idmap_(&idmap)
{
	validate();
}

bool ControlInfoMap::validate()
{
	for (const auto &[id, info] : *this) {
		auto it = idmap_->find(id->id());
		// The id map must hold the very same ControlId object, not just an equal number, because
		// lookups by number go on with the pointer found there. The first mismatch ends the check.
		if (it == idmap_->end() || it->second != id) {
			sim::logLine("ERROR", "Controls",
				     "Control " + hexId(id->id()) + " (" + id->name() +
					     ") is missing from the id map");
			return false;
		}
	}
	return true;
}

ControlInfoMap::mapped_type &ControlInfoMap::at(unsigned int key)
{
	// Two steps, number to ControlId and then ControlId to information; an unknown number throws
	// in the first, where find() would return end().
	return at(idmap_->at(key));
}

const ControlInfoMap::mapped_type &ControlInfoMap::at(unsigned int key) const
{
	return at(idmap_->at(key));
}

ControlInfoMap::size_type ControlInfoMap::count(unsigned int key) const
{
	if (!idmap_)
		return 0;
	// A control known to the id map may still be absent from this map, so the second lookup
	// decides.
	auto it = idmap_->find(key);
	return it == idmap_->end() ? 0 : count(it->second);
}

ControlInfoMap::iterator ControlInfoMap::find(unsigned int key)
{
	if (!idmap_)
		return end();
	auto it = idmap_->find(key);
	return it == idmap_->end() ? end() : find(it->second);
}

ControlInfoMap::const_iterator ControlInfoMap::find(unsigned int key) const
{
	if (!idmap_)
		return end();
	auto it = idmap_->find(key);
	return it == idmap_->end() ? end() : find(it->second);
}

ControlList::ControlList() : validator_(nullptr), idmap_(nullptr), infoMap_(nullptr) {}

ControlList::ControlList(const ControlIdMap &idmap, const ControlValidator *validator)
	: validator_(validator), idmap_(&idmap), infoMap_(nullptr)
{
}

ControlList::ControlList(const ControlInfoMap &infoMap, const ControlValidator *validator)
	/* A default-constructed info map has no id map; never bind a reference through it. */
	: validator_(validator), idmap_(infoMap.empty() ? nullptr : &infoMap.idmap()),
	  infoMap_(&infoMap)
{
}

void ControlList::merge(const ControlList &source, MergePolicy policy)
{
	for (const auto &[id, value] : source) {
		// KeepExisting leaves values already in this list alone; otherwise the source's value
		// replaces them.
		if (policy == MergePolicy::KeepExisting && contains(id))
			continue;
		controls_[id] = value;
	}
}

bool ControlList::contains(unsigned int id) const
{
	return controls_.find(id) != controls_.end();
}

const ControlValue &ControlList::get(unsigned int id) const
{
	// Shared by all failed lookups, so that a reference can be returned even when the control is
	// missing.
	static const ControlValue zero;
	const ControlValue *value = find(id);
	return value ? *value : zero;
}

void ControlList::set(unsigned int id, const ControlValue &value)
{
	// A null slot means the validator refused the id; find() has logged it already and the list is
	// unchanged.
	ControlValue *slot = find(id);
	if (!slot)
		return;
	*slot = value;
}

const ControlValue *ControlList::find(unsigned int id) const
{
	auto it = controls_.find(id);
	if (it == controls_.end()) {
		sim::logLine("ERROR", "Controls", "Control " + hexId(id) + " not found");
		return nullptr;
	}
	return &it->second;
}

ControlValue *ControlList::find(unsigned int id)
{
	// Without a validator every id is accepted. The id map only adds the control's name to the
	// message, so it may be null.
	if (validator_ && !validator_->validate(id)) {
		std::string name;
		if (idmap_) {
			auto it = idmap_->find(id);
			if (it != idmap_->end())
				name = " (" + it->second->name() + ")";
		}
		sim::logLine("ERROR", "Controls",
			     "Control " + hexId(id) + name + " is not valid for " +
				     validator_->name());
		return nullptr;
	}
	// Inserts an empty value when the id is new, so a mere call of this overload makes contains()
	// true for it.
	return &controls_[id];
}

} /* namespace libcamera */
