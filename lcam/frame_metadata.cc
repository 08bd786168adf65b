// The per-request values the camera reports, read from a completed request's metadata.
#include "lcam/frame_metadata.h"

#include <libcamera/control_ids.h>

namespace lcam {

namespace {

// A control read by name: its id, or the id of none, differs between libcamera versions
// (AeLocked gave way to AeState), and the headers of one version do not declare the other's.
const libcamera::ControlId *controlNamed(const char *name)
{
	for (const auto &[id, control] : libcamera::controls::controls) {
		if (control->name() == name)
			return control;
	}
	return nullptr;
}

std::optional<bool> boolValue(const libcamera::ControlList &metadata,
			      const libcamera::ControlId *id)
{
	if (!id || !metadata.contains(id->id()))
		return std::nullopt;
	const libcamera::ControlValue &value = metadata.get(id->id());
	if (value.type() != libcamera::ControlTypeBool || value.isArray())
		return std::nullopt;
	return value.get<bool>();
}

// libcamera's AeState: 2 is converged in every version that has it, 3 locked in the draft one.
std::optional<bool> aeStateConverged(const libcamera::ControlList &metadata,
				     const libcamera::ControlId *id)
{
	if (!id || !metadata.contains(id->id()))
		return std::nullopt;
	const libcamera::ControlValue &value = metadata.get(id->id());
	if (value.type() != libcamera::ControlTypeInteger32 || value.isArray())
		return std::nullopt;
	const int32_t state = value.get<int32_t>();
	return state == 2 || state == 3;
}

} // namespace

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

	static const libcamera::ControlId *const aeLocked = controlNamed("AeLocked");
	static const libcamera::ControlId *const aeState = controlNamed("AeState");
	static const libcamera::ControlId *const awbLocked = controlNamed("AwbLocked");
	values->aeLocked = boolValue(metadata, aeLocked);
	if (!values->aeLocked)
		values->aeLocked = aeStateConverged(metadata, aeState);
	values->awbLocked = boolValue(metadata, awbLocked);
	return values;
}

} // namespace lcam
