// libcamera's ColorSpace: the predefined spaces, names and parsing.
#include <sstream>
#include <utility>
#include <vector>

#include <libcamera/color_space.h>
#include <libcamera/formats.h>

#include "frame_layout.h"

namespace libcamera {

const ColorSpace ColorSpace::Raw = { Primaries::Raw, TransferFunction::Linear, YcbcrEncoding::None,
				     Range::Full };
const ColorSpace ColorSpace::Srgb = { Primaries::Rec709, TransferFunction::Srgb,
				      YcbcrEncoding::None, Range::Full };
// Differs from Srgb in the encoding alone, so adjust() can turn one into the other by changing
// that field.
const ColorSpace ColorSpace::Sycc = { Primaries::Rec709, TransferFunction::Srgb,
				      YcbcrEncoding::Rec601, Range::Full };
const ColorSpace ColorSpace::Smpte170m = { Primaries::Smpte170m, TransferFunction::Rec709,
					   YcbcrEncoding::Rec601, Range::Limited };
const ColorSpace ColorSpace::Rec709 = { Primaries::Rec709, TransferFunction::Rec709,
					YcbcrEncoding::Rec709, Range::Limited };
const ColorSpace ColorSpace::Rec2020 = { Primaries::Rec2020, TransferFunction::Rec709,
					 YcbcrEncoding::Rec2020, Range::Limited };

namespace {

// Serves both directions, toString() and fromString(), so a name added here is printed and parsed
// alike. The table is built on the first call and holds copies of the constants.
const std::vector<std::pair<ColorSpace, const char *>> &namedSpaces()
{
	static const std::vector<std::pair<ColorSpace, const char *>> spaces = {
		{ ColorSpace::Raw, "RAW" },	  { ColorSpace::Srgb, "sRGB" },
		{ ColorSpace::Sycc, "sYCC" },	  { ColorSpace::Smpte170m, "SMPTE170M" },
		{ ColorSpace::Rec709, "Rec709" }, { ColorSpace::Rec2020, "Rec2020" },
	};
	return spaces;
}

// These four tables are indexed by the enumerators' numeric values, so their order must follow the
// enums: toString() reads them by value and parsePart() casts the index back. An enumerator
// without an entry would make toString() read past the end.
const char *const kPrimaries[] = { "RAW", "SMPTE170M", "Rec709", "Rec2020" };
const char *const kTransfers[] = { "Linear", "sRGB", "Rec709" };
const char *const kEncodings[] = { "None", "Rec601", "Rec709", "Rec2020" };
const char *const kRanges[] = { "Full", "Limited" };

// N is deduced from the table, which bounds the search. The match is exact, case included, and
// *out keeps its value when nothing matches.
template<typename E, size_t N>
bool parsePart(const std::string &text, const char *const (&names)[N], E *out)
{
	for (size_t i = 0; i < N; i++) {
		if (text == names[i]) {
			*out = static_cast<E>(i);
			return true;
		}
	}
	return false;
}

} /* namespace */

std::string ColorSpace::toString() const
{
	// A named space wins over the four-part form: Smpte170m prints as SMPTE170M, but the same
	// space in full range prints as SMPTE170M/Rec709/Rec601/Full.
	for (const auto &[space, name] : namedSpaces())
		if (space == *this)
			return name;
	std::stringstream ss;
	ss << kPrimaries[static_cast<int>(primaries)] << "/"
	   << kTransfers[static_cast<int>(transferFunction)] << "/"
	   << kEncodings[static_cast<int>(ycbcrEncoding)] << "/"
	   << kRanges[static_cast<int>(range)];
	return ss.str();
}

std::string ColorSpace::toString(const std::optional<ColorSpace> &colorSpace)
{
	// fromString() does not know this word and returns nullopt for it, so an unset space survives
	// the round trip.
	if (!colorSpace)
		return "Unset";
	return colorSpace->toString();
}

std::optional<ColorSpace> ColorSpace::fromString(const std::string &str)
{
	for (const auto &[space, name] : namedSpaces())
		if (str == name)
			return space;

	std::vector<std::string> parts;
	std::stringstream ss(str);
	std::string part;
	// An empty string gives no parts, and a single trailing slash adds none.
	while (std::getline(ss, part, '/'))
		parts.push_back(part);
	if (parts.size() != 4)
		return std::nullopt;
	// Only a starting value: all four fields are overwritten before the space is returned.
	ColorSpace space = Raw;
	if (!parsePart(parts[0], kPrimaries, &space.primaries) ||
	    !parsePart(parts[1], kTransfers, &space.transferFunction) ||
	    !parsePart(parts[2], kEncodings, &space.ycbcrEncoding) ||
	    !parsePart(parts[3], kRanges, &space.range))
		return std::nullopt;
	return space;
}

// Returns true when the space was changed, which validateColorSpaces() reports as Adjusted.
bool ColorSpace::adjust(PixelFormat format)
{
	/* libcamera's rules, by the format's colour encoding (MJPEG counts as Y'CbCr). */
	const bool raw = sim::isSensorFormat(format);
	const bool yuv =
		format == formats::YUV420 || format == formats::YVU420 || format == formats::NV12 ||
		format == formats::NV21 || format == formats::YUV422 || format == formats::NV16 ||
		format == formats::NV61 || format == formats::YUYV || format == formats::YVYU ||
		format == formats::UYVY || format == formats::VYUY || format == formats::MJPEG;
	if (raw) {
		if (*this == ColorSpace::Raw)
			return false;
		*this = ColorSpace::Raw;
		return true;
	}
	// Any format neither raw nor listed above lands here. Primaries and transfer function stay, so
	// sYCC becomes sRGB.
	if (!yuv) {
		/* RGB: no Y'CbCr encoding, full range. */
		bool adjusted = ycbcrEncoding != YcbcrEncoding::None || range != Range::Full;
		ycbcrEncoding = YcbcrEncoding::None;
		range = Range::Full;
		return adjusted;
	}
	// An encoding already set is kept, whatever the range.
	if (ycbcrEncoding != YcbcrEncoding::None)
		return false;
	/* A Y'CbCr format needs an encoding: the likeliest for the primaries and transfer. */
	ycbcrEncoding = YcbcrEncoding::Rec601;
	// Both fields must match: sRGB has Rec709 primaries but its own transfer function, so it keeps
	// Rec601 and becomes sYCC.
	if (transferFunction == TransferFunction::Rec709 && primaries == Primaries::Rec709)
		ycbcrEncoding = YcbcrEncoding::Rec709;
	else if (transferFunction == TransferFunction::Rec709 && primaries == Primaries::Rec2020)
		ycbcrEncoding = YcbcrEncoding::Rec2020;
	return true;
}

bool operator==(const ColorSpace &lhs, const ColorSpace &rhs)
{
	return lhs.primaries == rhs.primaries && lhs.transferFunction == rhs.transferFunction &&
	       lhs.ycbcrEncoding == rhs.ycbcrEncoding && lhs.range == rhs.range;
}

} /* namespace libcamera */
