// libcamera's Transform and Orientation helpers: composition, inversion, rotations, names.
#include <ostream>

#include <libcamera/orientation.h>
#include <libcamera/transform.h>

namespace libcamera {

namespace {

/* Transform of each Orientation, indexed by the EXIF value minus one. */
const Transform kOrientationTransforms[] = {
	Transform::Identity,	    /* Rotate0 */
	Transform::HFlip,	    /* Rotate0Mirror */
	Transform::Rot180,	    /* Rotate180 */
	Transform::VFlip,	    /* Rotate180Mirror */
	Transform::Transpose,	    /* Rotate90Mirror */
	Transform::Rot270,	    /* Rotate270 */
	Transform::Rot180Transpose, /* Rotate270Mirror */
	Transform::Rot90,	    /* Rotate90 */
};

Transform orientationToTransform(Orientation orientation)
{
	// The EXIF values run from 1 to 8, so subtracting one gives index 0 to 7. The caller must pass
	// one of those eight.
	return kOrientationTransforms[static_cast<int>(orientation) - 1];
}

Orientation transformToOrientation(Transform transform)
{
	// The table holds each of the eight transforms once, so at most one entry matches and the
	// search inverts orientationToTransform().
	for (int i = 0; i < 8; i++)
		if (kOrientationTransforms[i] == transform)
			return static_cast<Orientation>(i + 1);
	return Orientation::Rotate0;
}

int normalisedAngle(int angle)
{
	// The remainder keeps the sign of the dividend: -450 becomes -90 here, and adding 360 then
	// gives 270.
	angle %= 360;
	return angle < 0 ? angle + 360 : angle;
}

} /* namespace */

Transform operator*(Transform t0, Transform t1)
{
	/* Applying t0 first then t1: a transpose in t0 swaps the flips of t1. */
	Transform reordered = t1;
	if (!!(t0 & Transform::Transpose)) {
		reordered = t1 & Transform::Transpose;
		if (!!(t1 & Transform::HFlip))
			reordered |= Transform::VFlip;
		if (!!(t1 & Transform::VFlip))
			reordered |= Transform::HFlip;
	}
	// With the flips reordered, XOR combines the two, since equal flips or two transposes cancel.
	// Rot90 * Rot90: t1's VFlip becomes HFlip, the transposes cancel, and HFlip with VFlip
	// remains, which is Rot180.
	return reordered ^ t0;
}

Transform operator-(Transform t)
{
	/* Every transform is its own inverse except the two quarter rotations. */
	if (t == Transform::Rot90)
		return Transform::Rot270;
	if (t == Transform::Rot270)
		return Transform::Rot90;
	return t;
}

// Accepts multiples of 90, negative or beyond a full turn. Any other angle, such as 45, gives
// Identity with *success false; success may be null.
Transform transformFromRotation(int angle, bool *success)
{
	if (success)
		*success = true;
	switch (normalisedAngle(angle)) {
	case 0:
		return Transform::Identity;
	case 90:
		return Transform::Rot90;
	case 180:
		return Transform::Rot180;
	case 270:
		return Transform::Rot270;
	}
	if (success)
		*success = false;
	return Transform::Identity;
}

const char *transformToString(Transform t)
{
	static const char *const kNames[] = { "identity",  "hflip",  "vflip", "hvflip",
					      "transpose", "rot270", "rot90", "rot180transpose" };
	// The names are ordered by the transform's bit value, not by EXIF value as in
	// kOrientationTransforms. Rot180 is both flips combined, so it prints as "hvflip".
	return kNames[static_cast<int>(t) & 7];
}

Orientation orientationFromRotation(int angle, bool *success)
{
	if (success)
		*success = true;
	switch (normalisedAngle(angle)) {
	case 0:
		return Orientation::Rotate0;
	case 90:
		return Orientation::Rotate90;
	case 180:
		return Orientation::Rotate180;
	case 270:
		return Orientation::Rotate270;
	}
	if (success)
		*success = false;
	return Orientation::Rotate0;
}

Transform operator/(const Orientation &o1, const Orientation &o2)
{
	// Undoes o2, then applies o1, so that o2 * (o1 / o2) gives o1. Rotate180 / Rotate90 is Rot270
	// * Rot180, which is Rot90.
	return -orientationToTransform(o2) * orientationToTransform(o1);
}

Orientation operator*(const Orientation &o, const Transform &t)
{
	return transformToOrientation(orientationToTransform(o) * t);
}

std::ostream &operator<<(std::ostream &out, const Orientation &orientation)
{
	static const char *const kNames[] = { "Rotate0",	 "Rotate0Mirror",  "Rotate180",
					      "Rotate180Mirror", "Rotate90Mirror", "Rotate270",
					      "Rotate270Mirror", "Rotate90" };
	// Unlike the table lookup above, this tolerates values outside 1 to 8: 0 becomes -1 and prints
	// "Unknown".
	int index = static_cast<int>(orientation) - 1;
	out << (index >= 0 && index < 8 ? kNames[index] : "Unknown");
	return out;
}

} /* namespace libcamera */
