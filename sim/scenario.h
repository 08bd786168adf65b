// The simulated camera scenario: cameras, content mode and injected faults, read from
// LENTORA_SIM_CONFIG each time a camera manager starts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

/* Range of one control a camera lists, in the control's own unit. */
struct ControlRange {
	double min = 0;
	double max = 0;
	double def = 0;
	/*
	 * false: the camera lists no default, as a board's IPA lists none for many controls. Brace
	 * lists give all four members: GCC 12's AddressSanitizer build corrupts a std::map built
	 * from an initializer list whose elements leave this one to its default initializer.
	 */
	bool hasDefault = true;
};

/* The lower and upper end of a limit the sensor has in one of its modes. */
struct ModeLimit {
	double min;
	double max;
};

/*
 * A size the sensor reads out at: raw streams come in these sizes only. The configuration's mode
 * gives the camera its FrameDurationLimits, ExposureTime and AnalogueGain ranges, as a board's
 * IPA sets them from the sensor mode at configure(); a limit the mode does not give keeps the
 * camera's own range.
 */
struct SensorMode {
	unsigned int width;
	unsigned int height;
	std::optional<ModeLimit> frameDurationLimits; /* microseconds */
	std::optional<ModeLimit> exposureTime;	      /* microseconds */
	std::optional<ModeLimit> analogueGain;
};

struct ScenarioCamera {
	std::string id;
	std::string model;
	unsigned int sensorWidth = 2304;
	unsigned int sensorHeight = 1296;
	/*
	 * Empty: the full sensor, and binned by 2 and by 4 (those of at least 16x16), with the
	 * frame rates of a Raspberry Pi camera module 3 (sensorModes()).
	 */
	std::vector<SensorMode> sensorModes;
	/*
	 * false: those default modes bound no frame duration, so frames come as fast as asked,
	 * for the tests and benchmarks that need rates no board gives.
	 */
	bool defaultModeLimits = true;
	bool lens = true;
	/* Bytes the first plane's rows are padded to, as an ISP's DMA needs. */
	unsigned int rowAlignment = 64;
	unsigned int processedStreams = 2;
	std::string location = "back";
	/* The pipeline the camera acts as (pipeline.h): "generic", "raw16", "packedRaw", ... */
	std::string pipeline = "generic";
	/* Processed formats offered in place of the pipeline's, by libcamera name; empty: its own.
	 */
	std::vector<std::string> processedFormats;
	int rotation = 0; /* properties::Rotation, degrees */
	/*
	 * Frames by which ExposureTime and AnalogueGain lag the request that sets them: a
	 * Raspberry Pi's sensors take them two frames late; a webcam applies its own.
	 */
	unsigned int exposureDelay = 2;
	/* How far away the test card stands, in metres: the lens focuses it at 1 / distance. */
	double sceneDistance = 1.0;
	/* MJPEG frames carry their DHT segments; many webcams leave them out. */
	bool huffmanTables = true;
	/*
	 * The colour space a USB camera reports for its stream, by libcamera name: by default a
	 * webcam's V4L2 sRGB, which libcamera's uvcvideo pipeline reports as limited-range BT.601.
	 */
	std::string usbColorSpace = "Rec709/sRGB/Rec601/Limited";
	/* Controls the camera lists, by libcamera name; a null entry in the scenario removes one.
	 */
	std::map<std::string, ControlRange> controls;
};

/*
 * One injected failure: the step fails from its Nth call on (1 = every call), 0 = never; with a
 * count, only that many calls fail, and the step works again after them.
 */
struct Fault {
	unsigned int fromCall = 0;
	unsigned int count = 0; /* 0: every call from fromCall on */

	bool armed() const { return fromCall != 0; }
	/* Counts a call and tells whether this call fails. */
	bool hit(unsigned int *calls) const
	{
		++*calls;
		return fromCall != 0 && *calls >= fromCall &&
		       (count == 0 || *calls - fromCall < count);
	}
};

struct Faults {
	Fault managerStart;
	Fault acquire;
	Fault generateConfiguration;
	Fault validate;
	std::string validateResult; /* "adjusted" or "invalid" when validate is armed */
	Fault configure;
	Fault allocate;
	Fault noPlanes;
	Fault createRequest;
	Fault start;
	Fault queueRequest;
	Fault noTimestamp;
	Fault frameError;
	Fault unplug;
	/* Milliseconds after an unplug until the camera is plugged back; negative: never. */
	int replugMs = -1;
};

struct Scenario {
	std::vector<ScenarioCamera> cameras;
	bool staticContent = false;
	/* The scenario's "modeLimits", given to every camera as defaultModeLimits. */
	bool modeLimits = true;
	Faults faults;
};

/* The sensor's modes, largest first: those of the scenario, or the default ones. */
std::vector<SensorMode> sensorModes(const ScenarioCamera &scenarioCamera);

/* The camera offered when no scenario is given, and the base of every configured camera. */
ScenarioCamera defaultCamera(unsigned int index);

/* The base of a camera whose "pipeline" is "uvc": a USB webcam. */
ScenarioCamera usbCamera(unsigned int index);

/*
 * Reads the scenario from LENTORA_SIM_CONFIG (JSON text, or '@' and a file path); unset gives
 * the default scenario. False with a message naming the offending key when it is invalid.
 */
bool loadScenario(Scenario *scenario, std::string *error);

/* Parses scenario text; exposed for tests. */
bool parseScenario(const std::string &text, Scenario *scenario, std::string *error);

} /* namespace sim */
