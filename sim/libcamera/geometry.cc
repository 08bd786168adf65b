// libcamera's geometry types: points, sizes, size ranges and rectangles.
#include <algorithm>
#include <cmath>
#include <sstream>

#include <libcamera/geometry.h>

namespace libcamera {

// Does integer arithmetic on points, sizes, size ranges and rectangles, and writes them as text.
// Each toString() goes through the type's stream operator, so the text format is defined in one
// place. Products are widened to 64 bits where two 32-bit dimensions are multiplied, and divisions
// drop the fraction. Methods such as scaleBy() change the object itself, while scaledBy() and its
// like return a new one.
const std::string Point::toString() const
{
	std::stringstream ss;
	ss << *this;
	return ss.str();
}

bool operator==(const Point &lhs, const Point &rhs)
{
	return lhs.x == rhs.x && lhs.y == rhs.y;
}

std::ostream &operator<<(std::ostream &out, const Point &p)
{
	out << "(" << p.x << ", " << p.y << ")";
	return out;
}

const std::string Size::toString() const
{
	std::stringstream ss;
	ss << *this;
	return ss.str();
}

Size Size::boundedToAspectRatio(const Size &ratio) const
{
	if (!ratio.width || !ratio.height)
		return *this;
	// Cross-multiplying compares the two ratios without fractions. For 1920x1080 bounded to 4x3,
	// ratio1 is 5760 and ratio2 is 4320: the size is too wide, so the height stays and the width
	// becomes 4320 / 3 = 1440.
	uint64_t ratio1 = static_cast<uint64_t>(width) * ratio.height;
	uint64_t ratio2 = static_cast<uint64_t>(ratio.width) * height;
	if (ratio1 > ratio2)
		return { static_cast<unsigned int>(ratio2 / ratio.height), height };
	if (ratio1 < ratio2)
		return { width, static_cast<unsigned int>(ratio1 / ratio.width) };
	return *this;
}

Size Size::expandedToAspectRatio(const Size &ratio) const
{
	if (!ratio.width || !ratio.height)
		return *this;
	uint64_t ratio1 = static_cast<uint64_t>(width) * ratio.height;
	uint64_t ratio2 = static_cast<uint64_t>(ratio.width) * height;
	// The opposite choice to boundedToAspectRatio(): the side that is too short grows. For
	// 1920x1080 expanded to 4x3, 5760 is more than 4320, so the height becomes 5760 / 4 = 1440.
	if (ratio1 < ratio2)
		return { static_cast<unsigned int>(ratio2 / ratio.height), height };
	if (ratio1 > ratio2)
		return { width, static_cast<unsigned int>(ratio1 / ratio.width) };
	return *this;
}

Rectangle Size::centeredTo(const Point &center) const
{
	// The subtraction is unsigned and wraps, but storing it in an int brings the negative value
	// back: centre 0 and width 10 give -5. An odd width is halved downwards, so centre 10 and
	// width 5 give 8.
	int x = center.x - width / 2;
	int y = center.y - height / 2;
	return { x, y, width, height };
}

Size Size::operator*(float factor) const
{
	// Converting back to whole pixels cuts the fraction off: 5 times 1.5 is 7.
	return Size(width * factor, height * factor);
}

Size Size::operator/(float factor) const
{
	return Size(width / factor, height / factor);
}

Size &Size::operator*=(float factor)
{
	width *= factor;
	height *= factor;
	return *this;
}

Size &Size::operator/=(float factor)
{
	width /= factor;
	height /= factor;
	return *this;
}

bool operator==(const Size &lhs, const Size &rhs)
{
	return lhs.width == rhs.width && lhs.height == rhs.height;
}

bool operator<(const Size &lhs, const Size &rhs)
{
	/* Smaller area first, then smaller width: the ordering libcamera documents. */
	uint64_t lhsArea = static_cast<uint64_t>(lhs.width) * lhs.height;
	uint64_t rhsArea = static_cast<uint64_t>(rhs.width) * rhs.height;
	// When one size is smaller both ways the areas need no comparing. Otherwise 1366x768 (1049088)
	// sorts before 1280x1024 (1310720) despite its greater width, and 100x200 before 200x100
	// because the areas tie.
	if (lhs.width < rhs.width && lhs.height < rhs.height)
		return true;
	if (lhs.width >= rhs.width && lhs.height >= rhs.height)
		return false;
	if (lhsArea != rhsArea)
		return lhsArea < rhsArea;
	return lhs.width < rhs.width;
}

std::ostream &operator<<(std::ostream &out, const Size &s)
{
	out << s.width << "x" << s.height;
	return out;
}

bool SizeRange::contains(const Size &size) const
{
	// The limits are tested before the steps, so the unsigned subtractions cannot wrap. A step of
	// 0 turns its check off. With a minimum width of 64 and hStep 16, 80 passes and 72 does not.
	if (size.width < min.width || size.width > max.width || size.height < min.height ||
	    size.height > max.height || (hStep && (size.width - min.width) % hStep) ||
	    (vStep && (size.height - min.height) % vStep))
		return false;
	return true;
}

std::string SizeRange::toString() const
{
	std::stringstream ss;
	ss << *this;
	return ss.str();
}

bool operator==(const SizeRange &lhs, const SizeRange &rhs)
{
	// Steps are not compared: ranges with equal limits are equal even if their steps differ.
	return lhs.min == rhs.min && lhs.max == rhs.max;
}

std::ostream &operator<<(std::ostream &out, const SizeRange &sr)
{
	out << "(" << sr.min << ")-(" << sr.max << ")/(+" << sr.hStep << ",+" << sr.vStep << ")";
	return out;
}

const std::string Rectangle::toString() const
{
	std::stringstream ss;
	ss << *this;
	return ss.str();
}

Point Rectangle::center() const
{
	// The casts keep the sum signed, so a negative x works.
	return { x + static_cast<int>(width / 2), y + static_cast<int>(height / 2) };
}

Rectangle &Rectangle::scaleBy(const Size &numerator, const Size &denominator)
{
	// The denominator must not be 0 in either dimension. Position and size are scaled separately,
	// and a negative coordinate is rounded towards zero: -3 scaled by 1/2 gives -1.
	x = static_cast<int64_t>(x) * numerator.width / denominator.width;
	y = static_cast<int64_t>(y) * numerator.height / denominator.height;
	width = static_cast<uint64_t>(width) * numerator.width / denominator.width;
	height = static_cast<uint64_t>(height) * numerator.height / denominator.height;
	return *this;
}

Rectangle &Rectangle::translateBy(const Point &point)
{
	x += point.x;
	y += point.y;
	return *this;
}

Rectangle Rectangle::boundedTo(const Rectangle &bound) const
{
	int topLeftX = std::max(x, bound.x);
	int topLeftY = std::max(y, bound.y);
	int bottomRightX = std::min<int>(x + width, bound.x + bound.width);
	int bottomRightY = std::min<int>(y + height, bound.y + bound.height);
	// Rectangles that do not overlap would give a negative extent, which becomes 0. (0, 0)/100x100
	// bounded to (50, 60)/100x100 gives (50, 60)/50x40.
	unsigned int newWidth = std::max(bottomRightX - topLeftX, 0);
	unsigned int newHeight = std::max(bottomRightY - topLeftY, 0);
	return { topLeftX, topLeftY, newWidth, newHeight };
}

Rectangle Rectangle::enclosedIn(const Rectangle &boundary) const
{
	// Cut the size first: std::clamp needs its upper limit not to be below the lower one, which a
	// result larger than the boundary would break. Then (90, 0)/20x20 within (0, 0)/100x100 moves
	// to x = 80.
	Rectangle result(x, y, Size{ width, height }.boundedTo(boundary.size()));
	result.x =
		std::clamp<int>(result.x, boundary.x, boundary.x + boundary.width - result.width);
	result.y =
		std::clamp<int>(result.y, boundary.y, boundary.y + boundary.height - result.height);
	return result;
}

Rectangle Rectangle::scaledBy(const Size &numerator, const Size &denominator) const
{
	Rectangle result(*this);
	return result.scaleBy(numerator, denominator);
}

Rectangle Rectangle::translatedBy(const Point &point) const
{
	return { x + point.x, y + point.y, width, height };
}

bool operator==(const Rectangle &lhs, const Rectangle &rhs)
{
	return lhs.x == rhs.x && lhs.y == rhs.y && lhs.width == rhs.width &&
	       lhs.height == rhs.height;
}

std::ostream &operator<<(std::ostream &out, const Rectangle &r)
{
	out << "(" << r.x << ", " << r.y << ")/" << r.width << "x" << r.height;
	return out;
}

} /* namespace libcamera */
