// libcamera's PixelFormat: comparison, names and parsing.
#include <cctype>
#include <ostream>
#include <utility>

#include <libcamera/formats.h>
#include <libcamera/pixel_format.h>

namespace libcamera {

namespace {

/* Every format libcamera names, with the name PixelFormat::toString() gives it. */
const std::pair<PixelFormat, const char *> kFormatNames[] = {
	{ formats::R8, "R8" },
	{ formats::R10, "R10" },
	{ formats::R12, "R12" },
	{ formats::R16, "R16" },
	{ formats::RGB565, "RGB565" },
	{ formats::RGB565_BE, "RGB565_BE" },
	{ formats::RGB888, "RGB888" },
	{ formats::BGR888, "BGR888" },
	{ formats::XRGB8888, "XRGB8888" },
	{ formats::XBGR8888, "XBGR8888" },
	{ formats::RGBX8888, "RGBX8888" },
	{ formats::BGRX8888, "BGRX8888" },
	{ formats::ARGB8888, "ARGB8888" },
	{ formats::ABGR8888, "ABGR8888" },
	{ formats::RGBA8888, "RGBA8888" },
	{ formats::BGRA8888, "BGRA8888" },
	{ formats::RGB161616, "RGB161616" },
	{ formats::BGR161616, "BGR161616" },
	{ formats::YUYV, "YUYV" },
	{ formats::YVYU, "YVYU" },
	{ formats::UYVY, "UYVY" },
	{ formats::VYUY, "VYUY" },
	{ formats::AVUY8888, "AVUY8888" },
	{ formats::XVUY8888, "XVUY8888" },
	{ formats::NV12, "NV12" },
	{ formats::NV21, "NV21" },
	{ formats::NV16, "NV16" },
	{ formats::NV61, "NV61" },
	{ formats::NV24, "NV24" },
	{ formats::NV42, "NV42" },
	{ formats::YUV420, "YUV420" },
	{ formats::YVU420, "YVU420" },
	{ formats::YUV422, "YUV422" },
	{ formats::YVU422, "YVU422" },
	{ formats::YUV444, "YUV444" },
	{ formats::YVU444, "YVU444" },
	{ formats::MJPEG, "MJPEG" },
	{ formats::SRGGB8, "SRGGB8" },
	{ formats::SGRBG8, "SGRBG8" },
	{ formats::SGBRG8, "SGBRG8" },
	{ formats::SBGGR8, "SBGGR8" },
	{ formats::SRGGB10, "SRGGB10" },
	{ formats::SGRBG10, "SGRBG10" },
	{ formats::SGBRG10, "SGBRG10" },
	{ formats::SBGGR10, "SBGGR10" },
	{ formats::SRGGB12, "SRGGB12" },
	{ formats::SGRBG12, "SGRBG12" },
	{ formats::SGBRG12, "SGBRG12" },
	{ formats::SBGGR12, "SBGGR12" },
	{ formats::SRGGB14, "SRGGB14" },
	{ formats::SGRBG14, "SGRBG14" },
	{ formats::SGBRG14, "SGBRG14" },
	{ formats::SBGGR14, "SBGGR14" },
	{ formats::SRGGB16, "SRGGB16" },
	{ formats::SGRBG16, "SGRBG16" },
	{ formats::SGBRG16, "SGBRG16" },
	{ formats::SBGGR16, "SBGGR16" },
	{ formats::R10_CSI2P, "R10_CSI2P" },
	{ formats::R12_CSI2P, "R12_CSI2P" },
	{ formats::SRGGB10_CSI2P, "SRGGB10_CSI2P" },
	{ formats::SGRBG10_CSI2P, "SGRBG10_CSI2P" },
	{ formats::SGBRG10_CSI2P, "SGBRG10_CSI2P" },
	{ formats::SBGGR10_CSI2P, "SBGGR10_CSI2P" },
	{ formats::SRGGB12_CSI2P, "SRGGB12_CSI2P" },
	{ formats::SGRBG12_CSI2P, "SGRBG12_CSI2P" },
	{ formats::SGBRG12_CSI2P, "SGBRG12_CSI2P" },
	{ formats::SBGGR12_CSI2P, "SBGGR12_CSI2P" },
	{ formats::SRGGB14_CSI2P, "SRGGB14_CSI2P" },
	{ formats::SGRBG14_CSI2P, "SGRBG14_CSI2P" },
	{ formats::SGBRG14_CSI2P, "SGBRG14_CSI2P" },
	{ formats::SBGGR14_CSI2P, "SBGGR14_CSI2P" },
	{ formats::SRGGB10_IPU3, "SRGGB10_IPU3" },
	{ formats::SGRBG10_IPU3, "SGRBG10_IPU3" },
	{ formats::SGBRG10_IPU3, "SGBRG10_IPU3" },
	{ formats::SBGGR10_IPU3, "SBGGR10_IPU3" },
	{ formats::RGGB_PISP_COMP1, "RGGB_PISP_COMP1" },
	{ formats::GRBG_PISP_COMP1, "GRBG_PISP_COMP1" },
	{ formats::GBRG_PISP_COMP1, "GBRG_PISP_COMP1" },
	{ formats::BGGR_PISP_COMP1, "BGGR_PISP_COMP1" },
	{ formats::MONO_PISP_COMP1, "MONO_PISP_COMP1" },
};

} /* namespace */

// The fourcc and the modifier together identify a format, so the same pixel layout with another
// modifier is a different format. toString() relies on this when it searches the name table.
bool PixelFormat::operator==(const PixelFormat &other) const
{
	return fourcc_ == other.fourcc() && modifier_ == other.modifier_;
}

bool PixelFormat::operator<(const PixelFormat &other) const
{
	// Orders by fourcc first and by modifier on a tie, which agrees with operator==: two formats
	// are equal exactly when neither is less. Ordered containers keyed by PixelFormat, such as the
	// map in StreamFormats, depend on that.
	if (fourcc_ != other.fourcc_)
		return fourcc_ < other.fourcc_;
	return modifier_ < other.modifier_;
}

std::string PixelFormat::toString() const
{
	// The same table serves fromString(), so a name found here can be parsed back to the same
	// format.
	for (const auto &[format, name] : kFormatNames)
		if (format == *this)
			return name;
	// Tested before the fallback below, which would otherwise spell out the default format's
	// fourcc as if it were a real one.
	if (*this == PixelFormat())
		return "<INVALID>";
	// A format without a name is shown by its four characters, lowest byte first: 0x44434241 gives
	// "<ABCD>". The modifier is left out, so two formats that differ just in that can give the
	// same text. Seven chars hold the brackets, the four characters and the terminator.
	char fourcc[7] = { '<',
			   static_cast<char>(fourcc_),
			   static_cast<char>(fourcc_ >> 8),
			   static_cast<char>(fourcc_ >> 16),
			   static_cast<char>(fourcc_ >> 24),
			   '>',
			   '\0' };
	// Indices 1 to 4 are the characters between the brackets. Unprintable ones become dots, so
	// 0x00434241 gives "<ABC.>"; a zero byte left in place would end the string early. isprint()
	// is undefined for negative values, hence the cast.
	for (unsigned int i = 1; i < 5; i++)
		if (!isprint(static_cast<unsigned char>(fourcc[i])))
			fourcc[i] = '.';
	return fourcc;
}

PixelFormat PixelFormat::fromString(const std::string &name)
{
	// The match is exact and case-sensitive. The bracketed fourcc text from toString() is not in
	// the table, so it is not parsed back.
	for (const auto &[format, formatName] : kFormatNames)
		if (name == formatName)
			return format;
	// An unknown name yields the default format rather than an error; callers have to compare
	// against PixelFormat() to notice.
	return PixelFormat();
}

std::ostream &operator<<(std::ostream &out, const PixelFormat &f)
{
	out << f.toString();
	return out;
}

} /* namespace libcamera */
