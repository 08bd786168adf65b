// The simulated ISP's colour side: tone tables and Y'CbCr matrices. sim/pattern.js computes the
// same bytes.
#include "pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace sim {

namespace {

void fillTable(uint8_t *table, double k, double offset, double contrast)
{
	for (int v = 0; v < 256; v++) {
		double exposed = std::clamp(std::floor(v * k + offset + 0.5), 0.0, 255.0);
		double out = std::floor((exposed - 128) * contrast + 128 + 0.5);
		table[v] = static_cast<uint8_t>(std::clamp(out, 0.0, 255.0));
	}
}

} /* namespace */

ToneTables::ToneTables(const ContentControls &controls)
{
	double scale = (static_cast<double>(controls.exposureTime) / 10000.0) *
		       static_cast<double>(controls.analogueGain);
	double offset = static_cast<double>(controls.brightness) * 255.0;
	double contrast = static_cast<double>(controls.contrast);
	fillTable(red, scale * static_cast<double>(controls.redGain), offset, contrast);
	fillTable(green, scale, offset, contrast);
	fillTable(blue, scale * static_cast<double>(controls.blueGain), offset, contrast);
}

const YuvMatrix &yuvMatrix(bool rec709, bool fullRange)
{
	/* Rounded so that every grey maps to chroma 128 and white to the top of the range. */
	static const YuvMatrix kRec601Full = { 77, 150, 29, 0, -43, -85, 128, 128, -107, -21 };
	static const YuvMatrix kRec601Limited = { 66, 129, 25, 16, -38, -74, 112, 112, -94, -18 };
	static const YuvMatrix kRec709Full = { 54, 183, 19, 0, -29, -99, 128, 128, -116, -12 };
	static const YuvMatrix kRec709Limited = { 47, 157, 16, 16, -26, -86, 112, 112, -102, -10 };
	if (rec709)
		return fullRange ? kRec709Full : kRec709Limited;
	return fullRange ? kRec601Full : kRec601Limited;
}

} /* namespace sim */
