// The per-request values the camera reports, read from a completed request's metadata.
#include "lcam/frame_metadata.h"

#include <libcamera/control_ids.h>

namespace lcam {

namespace {

// A control looked up by name, null when this libcamera has none of that name: the controls
// differ between versions (AeLocked gave way to AeState), and the headers of one version do not
// declare another's.
const libcamera::ControlId *controlNamed(const char *name)
{
	for (const auto &[id, control] : libcamera::controls::controls) {
		if (control->name() == name)
			return control;
	}
	return nullptr;
}

// The value of a control when the metadata holds one of the given scalar type.
std::optional<libcamera::ControlValue> scalar(const libcamera::ControlList &metadata,
					      const libcamera::ControlId *id,
					      libcamera::ControlType type)
{
	if (!id || !metadata.contains(id->id()))
		return std::nullopt;
	const libcamera::ControlValue &value = metadata.get(id->id());
	if (value.type() != type || value.isArray())
		return std::nullopt;
	return value;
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
	if (auto locked = scalar(metadata, aeLocked, libcamera::ControlTypeBool))
		values->aeLocked = locked->get<bool>();
	// libcamera's AeState: 2 is converged in every version that has it, 3 locked in the
	// draft one.
	else if (auto state = scalar(metadata, aeState, libcamera::ControlTypeInteger32))
		values->aeLocked = state->get<int32_t>() == 2 || state->get<int32_t>() == 3;
	if (auto locked = scalar(metadata, awbLocked, libcamera::ControlTypeBool))
		values->awbLocked = locked->get<bool>();
	return values;
}

} // namespace lcam
