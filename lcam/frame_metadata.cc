// The per-request values the camera reports, read from a completed request's metadata.
#include "lcam/frame_metadata.h"

#include <libcamera/control_ids.h>

namespace lcam {

std::shared_ptr<const FrameMetadata> readFrameMetadata(const libcamera::ControlList &metadata)
{
	namespace controls = libcamera::controls;

	auto values = std::make_shared<FrameMetadata>();
	values->exposureTime = metadata.get(controls::ExposureTime);
	values->analogueGain = metadata.get(controls::AnalogueGain);
	values->digitalGain = metadata.get(controls::DigitalGain);
	values->colourTemperature = metadata.get(controls::ColourTemperature);
	values->lux = metadata.get(controls::Lux);
	values->focusFoM = metadata.get(controls::FocusFoM);
	values->afState = metadata.get(controls::AfState);
	values->lensPosition = metadata.get(controls::LensPosition);
	values->frameDuration = metadata.get(controls::FrameDuration);
	values->sensorTemperature = metadata.get(controls::SensorTemperature);
	if (auto gains = metadata.get(controls::ColourGains))
		values->colourGains = std::array<float, 2>{ (*gains)[0], (*gains)[1] };
	return values;
}

} // namespace lcam
