// The simulated camera scenario: cameras, content mode and injected faults, read from
// LENTORA_SIM_CONFIG each time a camera manager starts.
#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <libcamera/color_space.h>
#include <libcamera/control_ids.h>

#include "frame_layout.h"
#include "json.h"
#include "newer_controls.h"
#include "pipeline.h"

namespace sim {

namespace {

/* Shortest frames of the default modes, microseconds: 56 and 120 frames a second. */
constexpr double kFullModeFrameDuration = 17849;
constexpr double kBinnedModeFrameDuration = 8333;

// Walks the parsed JSON from the top level down, one method per kind of value. Each method takes
// the value's path as `key`, checks the value before storing it, and returns false at the first
// error, which the callers pass straight up. What was stored before the error stays in the output,
// so a caller must not use the output after a false return.
class Reader
{
public:
	// The string is borrowed, not copied, so it has to outlive the reader.
	explicit Reader(std::string *error) : error_(error) {}

	// Returns false so that a check can report and leave in one statement, `return fail(...)`.
	// With the key "cameras[0].rotation" the text starts LENTORA_SIM_CONFIG: "cameras[0].rotation"
	// must be.
	bool fail(const std::string &key, const std::string &what)
	{
		*error_ = "LENTORA_SIM_CONFIG: \"" + key + "\" " + what;
		return false;
	}

	bool boolean(const JsonValue &v, const std::string &key, bool *out)
	{
		if (!v.isBool())
			return fail(key, "must be true or false");
		*out = v.boolean;
		return true;
	}

	bool string(const JsonValue &v, const std::string &key, std::string *out)
	{
		if (!v.isString() || v.string.empty())
			return fail(key, "must be a non-empty string");
		*out = v.string;
		return true;
	}

	bool positive(const JsonValue &v, const std::string &key, unsigned int *out,
		      unsigned int max)
	{
		// All the tests come before the cast because converting a double outside the range of
		// unsigned int is undefined. Comparing with floor() turns away fractions such as 2.5, and
		// NaN too, as it differs from itself.
		if (!v.isNumber() || v.number != std::floor(v.number) || v.number < 1 ||
		    v.number > max)
			return fail(key, "must be an integer from 1 to " + std::to_string(max));
		*out = static_cast<unsigned int>(v.number);
		return true;
	}

	// Reduces three spellings to a first failing call and a count: true gives fromCall 1, false
	// gives 0 (no fault), 3 gives 3, and {"count": 2} gives fromCall 1 with count 2. The boolean
	// and number forms leave `count` as it was.
	bool fault(const JsonValue &v, const std::string &key, Fault *out)
	{
		if (v.isBool()) {
			out->fromCall = v.boolean ? 1 : 0;
			return true;
		}
		// Zero is accepted here and means the same as false. The upper bound keeps the cast within
		// unsigned int.
		if (v.isNumber() && v.number == std::floor(v.number) && v.number >= 0 &&
		    v.number <= 1e9) {
			out->fromCall = static_cast<unsigned int>(v.number);
			return true;
		}
		if (v.isObject()) {
			for (const auto &[name, member] : v.object) {
				unsigned int *slot = name == "from"    ? &out->fromCall
						     : name == "count" ? &out->count
								       : nullptr;
				if (!slot)
					return fail(key + "." + name,
						    "is not a known key (from, count)");
				// Inside the object form both members must be at least 1, so {"from": 0} is an
				// error although a bare 0 is not.
				if (!positive(member, key + "." + name, slot, 1000000000))
					return false;
			}
			// "from" was left out, as in {"count": 2} or {}: the fault begins at the first call.
			if (!out->fromCall)
				out->fromCall = 1;
			return true;
		}
		return fail(key, "must be true, false, a call number (fail from that call on) or "
				 "{\"from\": N, \"count\": K} (K calls from the Nth)");
	}

	// Unlike the other faults this one also needs to know which result to give, so it fills two
	// fields: `validateResult` with the result and `validate` with the calls it applies to. A bare
	// true is refused because it names no result.
	bool validateFault(const JsonValue &v, Faults *faults)
	{
		const std::string key = "faults.validate";
		if (v.isBool() && !v.boolean)
			return true;
		if (v.isString() && (v.string == "adjusted" || v.string == "invalid")) {
			faults->validate.fromCall = 1;
			faults->validateResult = v.string;
			return true;
		}
		const JsonValue *result = v.find("result");
		const JsonValue *from = v.find("from");
		if (v.isObject() && result && result->isString() &&
		    (result->string == "adjusted" || result->string == "invalid")) {
			for (const auto &[name, member] : v.object)
				if (name != "result" && name != "from")
					return fail(key + "." + name, "is not a known key");
			faults->validateResult = result->string;
			// Set before "from" is read, so that a missing "from" means the first call. A given
			// "from" goes through fault() and takes the forms it takes; false or 0 there sets
			// fromCall back to 0.
			faults->validate.fromCall = 1;
			if (from && !fault(*from, key + ".from", &faults->validate))
				return false;
			return true;
		}
		return fail(key, "must be \"adjusted\", \"invalid\", false or "
				 "{\"result\": \"adjusted\"|\"invalid\", \"from\": N}");
	}

	// Changes the range it is given instead of building a new one: a member that is not named
	// keeps the value the caller put there. The checks at the end therefore cover inherited values
	// as well as new ones.
	bool controlRange(const JsonValue &v, const std::string &key, ControlRange *range)
	{
		if (!v.isObject())
			return fail(
				key,
				"must be an object with \"min\", \"max\" and \"default\", or null");
		for (const auto &[name, member] : v.object) {
			double *slot = name == "min"	   ? &range->min
				       : name == "max"	   ? &range->max
				       : name == "default" ? &range->def
							   : nullptr;
			if (!slot)
				return fail(key + "." + name,
					    "is not a known key (min, max, default)");
			// A null default is a valid setting: the control is listed without one. `def` keeps
			// its old number, which the range check below then ignores because hasDefault is
			// false.
			if (slot == &range->def && member.isNull()) {
				range->hasDefault = false;
				continue;
			}
			if (!member.isNumber())
				return fail(key + "." + name, slot == &range->def
								      ? "must be a number or null"
								      : "must be a number");
			*slot = member.number;
			// A number given for "default" also turns the default on for a control that had none,
			// such as ExposureTime in defaultCamera().
			if (slot == &range->def)
				range->hasDefault = true;
		}
		// Checked after the loop, since min, max and default may come in any order. Contrast
		// starts as 0..32 with default 1, so {"max": 0.5} alone fails on the default; the
		// configuration has to change "default" along with it.
		if (range->min > range->max)
			return fail(key, "has min above max");
		if (range->hasDefault && (range->def < range->min || range->def > range->max))
			return fail(key + ".default", "lies outside min..max");
		return true;
	}

	/* [min, max]: non-negative numbers, min not above max. */
	bool modeLimit(const JsonValue &v, const std::string &key, std::optional<ModeLimit> *out)
	{
		// The size is tested first, so the two elements exist by the time they are read. Equal
		// bounds pass: [5, 5] pins the value to 5. `out` is written only when the whole pair is
		// valid.
		if (!v.isArray() || v.array.size() != 2 || !v.array[0].isNumber() ||
		    !v.array[1].isNumber() || v.array[0].number < 0 ||
		    v.array[0].number > v.array[1].number)
			return fail(key,
				    "must be [min, max]: two numbers from 0, min not above max");
		*out = ModeLimit{ v.array[0].number, v.array[1].number };
		return true;
	}

	bool sensorModeList(const JsonValue &v, const std::string &key,
			    ScenarioCamera *scenarioCamera)
	{
		if (!v.isArray() || v.array.empty())
			return fail(key, "must be a non-empty array of {\"width\", \"height\"}");
		// The given list replaces what the camera had; it does not add to it.
		scenarioCamera->sensorModes.clear();
		for (size_t i = 0; i < v.array.size(); i++) {
			const JsonValue &mode = v.array[i];
			const std::string k = key + "[" + std::to_string(i) + "]";
			const JsonValue *width = mode.find("width");
			const JsonValue *height = mode.find("height");
			if (!mode.isObject() || !width || !height)
				return fail(k, "must be an object with \"width\" and \"height\"");
			SensorMode m;
			for (const auto &[name, value] : mode.object) {
				// Picks the optional limit the key names. A null pointer means the key is either a
				// dimension, read after the loop, or unknown. A limit the mode does not name stays
				// unset.
				std::optional<ModeLimit> *limit =
					name == "frameDurationLimits" ? &m.frameDurationLimits
					: name == "exposureTime"      ? &m.exposureTime
					: name == "analogueGain"      ? &m.analogueGain
								      : nullptr;
				if (limit) {
					if (!modeLimit(value, k + "." + name, limit))
						return false;
				} else if (name != "width" && name != "height") {
					return fail(
						k + "." + name,
						"is not a known key (width, height, "
						"frameDurationLimits, exposureTime, analogueGain)");
				}
			}
			// The sensor's size is the upper bound for each mode, so sensorWidth and sensorHeight
			// must hold their final values before this method runs; camera() sees to that.
			if (!positive(*width, k + ".width", &m.width,
				      scenarioCamera->sensorWidth) ||
			    !positive(*height, k + ".height", &m.height,
				      scenarioCamera->sensorHeight))
				return false;
			// Even sides keep whole 2x2 Bayer quads. The upper bound was already enforced by
			// positive() above.
			if (m.width % 2 || m.height % 2 || m.width < 16 || m.height < 16)
				return fail(k, "must be even, from 16x16 up to the sensor size");
			scenarioCamera->sensorModes.push_back(m);
		}
		return true;
	}

	// Builds a camera in layers: defaults first, then the keys that replace or reshape those
	// defaults ("pipeline", "lens", "controlVersion"), then everything else in a loop. The first
	// three are looked up by name ahead of the loop so that their place in the JSON object does
	// not matter.
	bool camera(const JsonValue &v, const std::string &key, unsigned int index,
		    ScenarioCamera *scenarioCamera)
	{
		if (!v.isObject())
			return fail(key, "must be an object");
		*scenarioCamera = defaultCamera(index);
		/* A USB camera starts from a webcam's defaults, which the other keys then change.
		 */
		const JsonValue *pipeline = v.find("pipeline");
		// This assignment overwrites the whole camera, so it must come before any other key is
		// stored. A wrong value of "pipeline" passes through here and is reported in the loop
		// below.
		if (pipeline && pipeline->isString() && pipeline->string == "uvc")
			*scenarioCamera = usbCamera(index);
		const JsonValue *lens = v.find("lens");
		if (lens && !boolean(*lens, key + ".lens", &scenarioCamera->lens))
			return false;
		// Also runs for a USB camera, which starts without a lens. Because it precedes "controls",
		// a configuration can still put one of these controls back by giving it a range.
		if (!scenarioCamera->lens) {
			scenarioCamera->controls.erase("AfMode");
			scenarioCamera->controls.erase("AfTrigger");
			scenarioCamera->controls.erase("LensPosition");
		}
		/*
		 * "0.5" lists ExposureTimeMode and AnalogueGainMode, which switch ExposureTime and
		 * AnalogueGain to libcamera 0.5's rules (capture_loop.cc). Read before "controls",
		 * so that the ranges it adds can be changed there.
		 */
		const JsonValue *version = v.find("controlVersion");
		if (version) {
			if (!version->isString() ||
			    (version->string != "0.3" && version->string != "0.5"))
				return fail(key + ".controlVersion", "must be \"0.3\" or \"0.5\"");
			if (version->string == "0.5") {
				// Both modes take the values 0 and 1, with 0 as the listed default. "0.3" is
				// accepted but adds nothing.
				scenarioCamera->controls["ExposureTimeMode"] = { 0, 1, 0, true };
				scenarioCamera->controls["AnalogueGainMode"] = { 0, 1, 0, true };
			}
		}
		for (const auto &[name, member] : v.object) {
			const std::string k = key + "." + name;
			if (name == "id") {
				if (!string(member, k, &scenarioCamera->id))
					return false;
			} else if (name == "model") {
				if (!string(member, k, &scenarioCamera->model))
					return false;
			} else if (name == "lens") {
				// Already applied before the loop; the branch exists so that the key is not
				// reported as unknown.
				continue;
			} else if (name == "location") {
				if (!member.isString() ||
				    (member.string != "front" && member.string != "back" &&
				     member.string != "external"))
					return fail(k,
						    "must be \"front\", \"back\" or \"external\"");
				scenarioCamera->location = member.string;
			} else if (name == "controlVersion") {
				continue;
			} else if (name == "pipeline") {
				if (!member.isString() || !findPipeline(member.string))
					return fail(
						k, "must be \"generic\", \"raw16\", \"packedRaw\", "
						   "\"semiPlanar\" or \"uvc\"");
				// Stores the name for every pipeline. For "uvc" the camera already carries it from
				// usbCamera(); the others keep the defaults of defaultCamera().
				scenarioCamera->pipeline = member.string;
			} else if (name == "processedFormats") {
				if (!member.isArray() || member.array.empty())
					return fail(k, "must be a non-empty array of format names");
				for (size_t i = 0; i < member.array.size(); i++) {
					const JsonValue &format = member.array[i];
					const std::string fk = k + "[" + std::to_string(i) + "]";
					if (!format.isString() ||
					    !isProcessedFormat(libcamera::PixelFormat::fromString(
						    format.string)))
						return fail(
							fk,
							"must name a processed format the simulation "
							"draws (YUV420, NV12, NV21, YUYV, RGB888, BGR888, "
							"XRGB8888)");
					scenarioCamera->processedFormats.push_back(format.string);
				}
			} else if (name == "rotation") {
				if (!member.isNumber() ||
				    (member.number != 0 && member.number != 90 &&
				     member.number != 180 && member.number != 270))
					return fail(k, "must be 0, 90, 180 or 270");
				scenarioCamera->rotation = static_cast<int>(member.number);
			} else if (name == "huffmanTables") {
				if (!boolean(member, k, &scenarioCamera->huffmanTables))
					return false;
			} else if (name == "colorSpace") {
				const std::optional<libcamera::ColorSpace> space =
					member.isString()
						? libcamera::ColorSpace::fromString(member.string)
						: std::nullopt;
				// A name can be a valid colour space and still be refused: "sRGB" parses, but its
				// Y'CbCr encoding is None.
				if (!space || space->ycbcrEncoding ==
						      libcamera::ColorSpace::YcbcrEncoding::None)
					return fail(k, "must name a Y'CbCr colour space (\"sYCC\", "
						       "\"SMPTE170M\", \"Rec709\", or four parts "
						       "such as \"Rec709/sRGB/Rec601/Limited\")");
				scenarioCamera->usbColorSpace = member.string;
			} else if (name == "exposureDelay") {
				if (!member.isNumber() ||
				    member.number != std::floor(member.number) ||
				    member.number < 0 || member.number > 8)
					return fail(k, "must be an integer from 0 to 8 (frames)");
				scenarioCamera->exposureDelay =
					static_cast<unsigned int>(member.number);
			} else if (name == "sceneDistance") {
				// Written as negated comparisons so that NaN, for which every comparison is false,
				// is refused as well.
				if (!member.isNumber() || !(member.number >= 0.01) ||
				    !(member.number <= 1000))
					return fail(k,
						    "must be a number from 0.01 to 1000 (metres)");
				scenarioCamera->sceneDistance = member.number;
			} else if (name == "rowAlignment") {
				if (!positive(member, k, &scenarioCamera->rowAlignment, 4096))
					return false;
			} else if (name == "processedStreams") {
				if (!positive(member, k, &scenarioCamera->processedStreams, 8))
					return false;
			} else if (name == "sensor") {
				if (!member.isObject())
					return fail(
						k,
						"must be an object with \"width\" and \"height\"");
				// "modes" is only remembered in the loop and read after it. Each mode is checked
				// against the sensor's size, and the object may list "modes" ahead of "width" and
				// "height".
				const JsonValue *modes = nullptr;
				for (const auto &[dim, value] : member.object) {
					if (dim == "modes") {
						modes = &value;
						continue;
					}
					unsigned int *slot =
						dim == "width"	  ? &scenarioCamera->sensorWidth
						: dim == "height" ? &scenarioCamera->sensorHeight
								  : nullptr;
					if (!slot)
						return fail(
							k + "." + dim,
							"is not a known key (width, height, modes)");
					if (!positive(value, k + "." + dim, slot, 16384))
						return false;
				}
				// Tested on the final pair, so a configuration that gives one dimension is checked
				// together with the default of the other.
				if (scenarioCamera->sensorWidth % 2 ||
				    scenarioCamera->sensorHeight % 2)
					return fail(k, "must have an even width and height");
				if (modes && !sensorModeList(*modes, k + ".modes", scenarioCamera))
					return false;
			} else if (name == "controls") {
				if (!member.isObject())
					return fail(
						k,
						"must be an object of control ranges by libcamera name");
				for (const auto &[control, range] : member.object) {
					const std::string ck = k + "." + control;
					const libcamera::ControlId *id = controlByName(control);
					if (!id)
						return fail(ck, "is not a libcamera control");
					auto type = id->type();
					// A range is a numeric min, max and default, which a rectangle, size or string
					// control cannot be given.
					if (type != libcamera::ControlTypeBool &&
					    type != libcamera::ControlTypeInteger32 &&
					    type != libcamera::ControlTypeInteger64 &&
					    type != libcamera::ControlTypeFloat)
						return fail(
							ck,
							"has a type the simulation cannot range");
					if (range.isNull()) {
						// null takes the control off the camera's list; naming one that is not
						// there has no effect.
						scenarioCamera->controls.erase(control);
						continue;
					}
					// Starts from the range the camera already has, so {"ExposureTime": {"max":
					// 500}} gives 100..500 on a default camera. The copy is stored back only once
					// it has passed the checks.
					ControlRange r = scenarioCamera->controls.count(control)
								 ? scenarioCamera->controls[control]
								 : ControlRange{};
					if (!controlRange(range, ck, &r))
						return false;
					scenarioCamera->controls[control] = r;
				}
			} else {
				return fail(k, "is not a known key");
			}
		}
		return true;
	}

	// Resets the output, reads the top-level keys, then settles what depends on more than one of
	// them. An absent "cameras" key yields one default camera, whereas an empty array yields none,
	// which is how to simulate a machine without cameras.
	bool scenario(const JsonValue &root, Scenario *out)
	{
		if (!root.isObject())
			return fail("(top level)", "must be a JSON object");
		*out = Scenario();
		bool camerasGiven = false;
		for (const auto &[name, member] : root.object) {
			if (name == "cameras") {
				camerasGiven = true;
				if (!member.isArray())
					return fail("cameras", "must be an array");
				for (size_t i = 0; i < member.array.size(); i++) {
					ScenarioCamera scenarioCamera;
					if (!camera(member.array[i],
						    "cameras[" + std::to_string(i) + "]", i,
						    &scenarioCamera))
						return false;
					// Compared with the cameras read so far, so the error names the later of two
					// equal ids. The default ids differ by index; a clash comes from an "id" key.
					for (const ScenarioCamera &other : out->cameras)
						if (other.id == scenarioCamera.id)
							return fail("cameras[" + std::to_string(i) +
									    "].id",
								    "repeats the id \"" +
									    scenarioCamera.id +
									    "\"");
					out->cameras.push_back(scenarioCamera);
				}
			} else if (name == "static") {
				if (!boolean(member, "static", &out->staticContent))
					return false;
			} else if (name == "modeLimits") {
				if (!boolean(member, "modeLimits", &out->modeLimits))
					return false;
			} else if (name == "faults") {
				if (!member.isObject())
					return fail("faults", "must be an object");
				if (!faults(member, &out->faults))
					return false;
			} else {
				return fail(name, "is not a known key");
			}
		}
		if (!camerasGiven)
			out->cameras.push_back(defaultCamera(0));
		// Copied to the cameras after the loop because "modeLimits" may follow "cameras" in the
		// file. sensorModes() receives a camera and not the scenario, so each one carries the
		// setting.
		for (ScenarioCamera &scenarioCamera : out->cameras)
			scenarioCamera.defaultModeLimits = out->modeLimits;
		return true;
	}

	bool faults(const JsonValue &v, Faults *f)
	{
		// Maps each key to the field it fills. The pointers refer into *f, so fault() writes the
		// result in place, and a new fault that follows the common form needs just a line here.
		// "validate" and "replug" have forms of their own and are handled before the lookup.
		const std::map<std::string, Fault *> table = {
			{ "managerStart", &f->managerStart },
			{ "acquire", &f->acquire },
			{ "generateConfiguration", &f->generateConfiguration },
			{ "configure", &f->configure },
			{ "allocate", &f->allocate },
			{ "noPlanes", &f->noPlanes },
			{ "createRequest", &f->createRequest },
			{ "start", &f->start },
			{ "queueRequest", &f->queueRequest },
			{ "noTimestamp", &f->noTimestamp },
			{ "frameError", &f->frameError },
			{ "unplug", &f->unplug },
		};
		for (const auto &[name, member] : v.object) {
			if (name == "validate") {
				if (!validateFault(member, f))
					return false;
				continue;
			}
			// A delay in milliseconds, not a call number, so it bypasses fault(); 0 is allowed.
			if (name == "replug") {
				if (!member.isNumber() ||
				    member.number != std::floor(member.number) ||
				    member.number < 0 || member.number > 3600000)
					return fail(
						"faults.replug",
						"must be an integer from 0 to 3600000 (milliseconds)");
				f->replugMs = static_cast<int>(member.number);
				continue;
			}
			auto it = table.find(name);
			if (it == table.end())
				return fail("faults." + name, "is not a known fault");
			if (!fault(member, "faults." + name, it->second))
				return false;
		}
		return true;
	}

private:
	std::string *error_;
};

} /* namespace */

// Returns the configured modes or, when there are none, the full sensor and its halves and
// quarters, largest area first. A 1920x1080 sensor gives 1920x1080, 960x540 and 480x270. The list
// has at least one entry in either case.
std::vector<SensorMode> sensorModes(const ScenarioCamera &scenarioCamera)
{
	std::vector<SensorMode> modes = scenarioCamera.sensorModes;
	if (modes.empty()) {
		/*
		 * The frame durations of a Raspberry Pi camera module 3 (IMX708) as its IPA reports
		 * them: its 2304x1296 mode runs at up to 56.03 frames a second, its fastest (the
		 * binned and cropped 1536x864) at 120.13; the longest frame is the camera's own
		 * bound. The smaller modes here take the fastest rate, which the board's CSI-2
		 * receiver and ISP give no mode beyond.
		 */
		const double longest =
			scenarioCamera.controls.count("FrameDurationLimits")
				? scenarioCamera.controls.at("FrameDurationLimits").max
				: 1000000;
		for (unsigned int binning : { 1, 2, 4 }) {
			/* Binned sizes stay even, as Bayer quads need. */
			unsigned int width = scenarioCamera.sensorWidth / binning / 2 * 2;
			// Dividing by 2 and multiplying again drops an odd last row: 1084 / 4 is 271, which
			// becomes 270.
			unsigned int height = scenarioCamera.sensorHeight / binning / 2 * 2;
			const double shortest =
				binning == 1 ? kFullModeFrameDuration : kBinnedModeFrameDuration;
			// Stays empty when the scenario turns the default limits off. Otherwise the upper
			// bound is raised to the lower one if need be: with FrameDurationLimits capped at
			// 5000, the full mode gets 17849..17849 and not a range whose min exceeds its max.
			std::optional<ModeLimit> durations;
			if (scenarioCamera.defaultModeLimits)
				durations = ModeLimit{ shortest, std::max(shortest, longest) };
			// The full mode is kept however small the sensor is, so the result is not empty. A
			// 50x50 sensor keeps 50x50 and 24x24, and drops 12x12.
			if (binning == 1 || (width >= 16 && height >= 16))
				modes.push_back({ width, height, durations, {}, {} });
		}
	}
	// A stable sort keeps modes of equal area in the order the configuration lists them, which
	// matters when two modes share a size but differ in their limits.
	std::stable_sort(modes.begin(), modes.end(), [](const SensorMode &a, const SensorMode &b) {
		return uint64_t(a.width) * a.height > uint64_t(b.width) * b.height;
	});
	return modes;
}

ScenarioCamera defaultCamera(unsigned int index)
{
	ScenarioCamera scenarioCamera;
	scenarioCamera.id = "/base/soc/i2c0mux/i2c@1/imx708@1a";
	// Camera 0 keeps the plain id and camera 1 gets "/1" at the end, so default cameras do not
	// trip the duplicate check in Reader::scenario().
	if (index)
		scenarioCamera.id += "/" + std::to_string(index);
	scenarioCamera.model = "imx708";
	/*
	 * Defaults where the Raspberry Pi's IPA lists them: the image tuning and the lens, and an
	 * enumeration's first value; none for the exposure, gain, white balance and frame
	 * duration controls, whose value the algorithms choose.
	 */
	constexpr bool listed = true, none = false;
	// Each entry is min, max, default and whether that default is listed. Where it is not, the 0
	// is a filler that may lie outside the range, as for ExposureTime, and is not to be read as a
	// value.
	scenarioCamera.controls = {
		{ "AeEnable", { 0, 1, 0, none } },
		{ "AeExposureMode", { 0, 3, 0, listed } },
		{ "ExposureTime", { 100, 1000000, 0, none } },
		{ "AnalogueGain", { 1.0, 16.0, 0, none } },
		{ "AwbEnable", { 0, 1, 0, none } },
		{ "AwbMode", { 0, 7, 0, listed } },
		{ "ColourGains", { 0.0, 32.0, 0, none } },
		{ "Brightness", { -1.0, 1.0, 0.0, listed } },
		{ "Contrast", { 0.0, 32.0, 1.0, listed } },
		{ "Saturation", { 0.0, 32.0, 1.0, listed } },
		{ "Sharpness", { 0.0, 16.0, 1.0, listed } },
		{ "FrameDurationLimits", { 0, 1000000, 0, none } },
		{ "AfMode", { 0, 2, 0, listed } },
		{ "AfTrigger", { 0, 1, 0, listed } },
		{ "LensPosition", { 0.0, 15.0, 1.0, listed } },
	};
	return scenarioCamera;
}

// Builds on a fresh ScenarioCamera, not on defaultCamera(), so its control list is just the one
// set below and holds no autofocus or white balance entries.
ScenarioCamera usbCamera(unsigned int index)
{
	ScenarioCamera scenarioCamera;
	/*
	 * uvcvideo's id: the USB controller's firmware node, the port path with configuration and
	 * interface, then vendor:product (a Logitech C270 here). Camera i sits on port i + 1.
	 */
	scenarioCamera.id = "/base/scb/pcie@7d500000/pci@0,0/usb@0,0-" + std::to_string(index + 1) +
			    ":1.0-046d:0825";
	scenarioCamera.model = "HD USB Camera";
	scenarioCamera.location = "external";
	scenarioCamera.pipeline = "uvc";
	scenarioCamera.lens = false;
	scenarioCamera.sensorWidth = 1920;
	scenarioCamera.sensorHeight = 1080;
	scenarioCamera.processedStreams = 1;
	scenarioCamera.exposureDelay = 0;
	/*
	 * What libcamera's uvcvideo pipeline maps from a C270's V4L2 controls, as it maps them:
	 * exposure (auto, and absolute in 100 us units: 3..2047, default 156), gain (0..255,
	 * default 32) and contrast (0..255, default 32) as factors with 1.0 at the V4L2 default
	 * and the far end at 4.0, brightness (0..255, default 128: -1..127/128) and saturation (0
	 * at the V4L2 minimum, 1.0 at its default 32 of 0..255). No sharpness (uvcvideo maps none),
	 * frame duration, white balance gains or lens.
	 */
	const double gainFloor = 1.0 - 3.0 * 32 / (255 - 32);
	constexpr bool listed = true;
	// Gain and contrast rise by 3.0 over the 223 steps from 32 to 255; the same slope down to step
	// 0 gives 1.0 - 96 / 223, about 0.57. Exposure is multiplied by 100 to get microseconds: 3,
	// 2047 and 156 become 300, 204700 and 15600.
	scenarioCamera.controls = {
		{ "AeEnable", { 0, 1, 1, listed } },
		{ "ExposureTime", { 300, 204700, 15600, listed } },
		{ "AnalogueGain", { gainFloor, 4.0, 1.0, listed } },
		{ "Brightness", { -1.0, 127.0 / 128, 0.0, listed } },
		{ "Contrast", { gainFloor, 4.0, 1.0, listed } },
		{ "Saturation", { 0.0, 255.0 / 32, 1.0, listed } },
	};
	return scenarioCamera;
}

// Syntax errors are reported here, errors of content by the Reader. Invalid JSON leaves *scenario
// untouched, while a content error can leave it partly filled.
bool parseScenario(const std::string &text, Scenario *scenario, std::string *error)
{
	JsonValue root;
	std::string syntax;
	if (!parseJson(text, &root, &syntax)) {
		*error = "LENTORA_SIM_CONFIG: invalid JSON: " + syntax;
		return false;
	}
	return Reader(error).scenario(root, scenario);
}

bool loadScenario(Scenario *scenario, std::string *error)
{
	const char *env = std::getenv("LENTORA_SIM_CONFIG");
	// Unset and empty are treated alike: one default camera, the same camera list that the
	// configuration {} gives.
	if (!env || !*env) {
		*scenario = Scenario();
		scenario->cameras.push_back(defaultCamera(0));
		return true;
	}
	std::string text = env;
	// No JSON text can begin with "@", so the prefix cannot be mistaken for an inline
	// configuration. The rest of the value is the path, and the file's text is parsed as JSON
	// without a second look for "@".
	if (text[0] == '@') {
		std::ifstream file(text.substr(1));
		if (!file) {
			*error = "LENTORA_SIM_CONFIG: cannot read the file \"" + text.substr(1) +
				 "\"";
			return false;
		}
		std::stringstream contents;
		contents << file.rdbuf();
		text = contents.str();
	}
	return parseScenario(text, scenario, error);
}

} /* namespace sim */
