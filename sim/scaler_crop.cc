// The ISP's crop of the sensor (ScalerCrop), by the Raspberry Pi pipeline's rules.
#include "scaler_crop.h"

namespace sim {

using namespace libcamera;

Rectangle defaultScalerCrop(const Size &sensor, const std::vector<Size> &processedSizes)
{
	Size largest;
	for (const Size &size : processedSizes)
		if (largest < size)
			largest = size;
	if (largest.isNull())
		return Rectangle(sensor);
	// A 4608x2592 sensor with a 1280x960 largest stream gives 3456x2592, placed at x = (4608 -
	// 3456) / 2 = 576.
	return sensor.boundedToAspectRatio(largest).centeredTo(Rectangle(sensor).center());
}

Rectangle appliedScalerCrop(const Rectangle &asked, const Size &sensor)
{
	Rectangle crop = asked;
	// A zero side would leave no aspect ratio to divide by in the next step.
	if (!crop.width || !crop.height)
		crop = { 0, 0, 1, 1 };
	// Asked for 16x8, the 32x32 minimum widens to 2:1, so the crop becomes 64x32.
	const Size minimum = Size(kMinCropSide, kMinCropSide).expandedToAspectRatio(crop.size());
	const Size size = crop.size().expandedTo(minimum);
	return size.centeredTo(crop.center()).enclosedIn(Rectangle(sensor));
}

} /* namespace sim */
