// ConfiguredStreams: the camera's configuration (generated for the asked streams, validated,
// applied) and the StreamLayout it made of each stream.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libcamera/camera.h>
#include <libcamera/stream.h>

#include "lcam/camera_manager.h"
#include "lcam/stream_layout.h"

namespace lcam {

class ConfiguredStreams
{
public:
	// Generates, validates and applies a configuration of the raw stream (when the camera
	// gives one beside the others) and the outputs. False with the reason in problem(), which
	// names the stream or count at fault.
	bool configure(libcamera::Camera &camera, const std::optional<StreamConfig> &rawStream,
		       const std::vector<StreamConfig> &streams);
	const std::string &problem() const { return problem_; }

	// The last generated configuration, null before the first; applied once configure()
	// succeeded.
	libcamera::CameraConfiguration *configuration() const { return config.get(); }
	// What the applied configuration made of the stream, null for one it does not hold.
	const StreamLayout *layout(const libcamera::Stream *stream) const;
	// The applied configuration's streams, outputs in the order they were asked for.
	StreamsInfo streamsInfo() const;

private:
	std::unique_ptr<libcamera::CameraConfiguration> config;
	std::map<const libcamera::Stream *, StreamLayout> layouts;
	std::string problem_; // why the last configure() failed
};

} // namespace lcam
