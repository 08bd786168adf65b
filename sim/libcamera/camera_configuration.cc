// libcamera's CameraConfiguration, and the simulated camera's validation rules: at most one
// raw and a few processed streams, supported formats, sizes aligned and bounded to the sensor.
#include "camera_private.h"

#include <algorithm>
#include <utility>

#include <libcamera/formats.h>
#include <libcamera/transform.h>

#include "log.h"
#include "pipeline.h"

namespace libcamera {

bool SensorConfiguration::isValid() const
{
	return bitDepth && binning.binX && binning.binY && skipping.xOddInc && skipping.yOddInc &&
	       skipping.xEvenInc && skipping.yEvenInc && !outputSize.isNull();
}

CameraConfiguration::CameraConfiguration() : orientation(Orientation::Rotate0) {}

CameraConfiguration::~CameraConfiguration() {}

void CameraConfiguration::addConfiguration(const StreamConfiguration &cfg)
{
	config_.push_back(cfg);
}

StreamConfiguration &CameraConfiguration::at(unsigned int index)
{
	if (index >= config_.size()) {
		/* libcamera does not check the index; the simulation refuses to read past it. */
		sim::logFatal("Camera", "CameraConfiguration::at(" + std::to_string(index) +
						") past the " + std::to_string(config_.size()) +
						" streams of the configuration");
	}
	return config_[index];
}

const StreamConfiguration &CameraConfiguration::at(unsigned int index) const
{
	return const_cast<CameraConfiguration *>(this)->at(index);
}

CameraConfiguration::iterator CameraConfiguration::begin()
{
	return config_.begin();
}

CameraConfiguration::const_iterator CameraConfiguration::begin() const
{
	return config_.begin();
}

CameraConfiguration::iterator CameraConfiguration::end()
{
	return config_.end();
}

CameraConfiguration::const_iterator CameraConfiguration::end() const
{
	return config_.end();
}

bool CameraConfiguration::empty() const
{
	return config_.empty();
}

std::size_t CameraConfiguration::size() const
{
	return config_.size();
}

CameraConfiguration::Status CameraConfiguration::validateColorSpaces(ColorSpaceFlags flags)
{
	Status status = Valid;
	for (StreamConfiguration &cfg : config_) {
		if (!cfg.colorSpace)
			continue;
		if (cfg.colorSpace->adjust(cfg.pixelFormat))
			status = Adjusted;
	}
	return status;
}

SimCameraConfiguration::SimCameraConfiguration(std::shared_ptr<Camera> camera)
	: camera_(std::move(camera))
{
}

CameraConfiguration::Status SimCameraConfiguration::validate()
{
	return run(true);
}

CameraConfiguration::Status SimCameraConfiguration::check()
{
	return run(false);
}

namespace {

/* Between 1 and 32 buffers. */
void boundBufferCount(StreamConfiguration &cfg, CameraConfiguration::Status &status)
{
	if (cfg.bufferCount < 1 || cfg.bufferCount > 32) {
		cfg.bufferCount = cfg.bufferCount < 1 ? 1 : 32;
		status = CameraConfiguration::Adjusted;
	}
}

} /* namespace */

/*
 * libcamera's uvcvideo rules: the entries are capped to the one stream, a format the camera
 * does not offer becomes its first, the size becomes the largest offered one not above the
 * request in Size's order (the smallest when all are), every configuration gets four buffers,
 * and stride, frame size and colour space are the device's.
 */
CameraConfiguration::Status
SimCameraConfiguration::validateUsb(const sim::ScenarioCamera &scenarioCamera, Status status)
{
	if (config_.size() > 1) {
		config_.resize(1);
		roles.resize(1);
		status = Adjusted;
	}
	StreamConfiguration &cfg = config_[0];
	const std::vector<PixelFormat> offered = sim::pipelineOf(scenarioCamera).processed;
	if (std::find(offered.begin(), offered.end(), cfg.pixelFormat) == offered.end()) {
		cfg.pixelFormat = *std::min_element(offered.begin(), offered.end());
		status = Adjusted;
	}
	/* The largest size not above the request in Size's order (which weighs the area). */
	std::vector<Size> sizes = sim::usbSizes(scenarioCamera);
	std::sort(sizes.begin(), sizes.end());
	Size size = sizes.front();
	for (const Size &candidate : sizes) {
		if (candidate > cfg.size)
			break;
		size = candidate;
	}
	if (size != cfg.size) {
		cfg.size = size;
		status = Adjusted;
	}
	/* uvcvideo gives every configuration four buffers, whatever was asked. */
	cfg.bufferCount = 4;
	const std::optional<ColorSpace> space =
		ColorSpace::fromString(scenarioCamera.usbColorSpace);
	if (space && cfg.colorSpace != space) {
		cfg.colorSpace = space;
		status = Adjusted;
	}
	sim::FrameLayout layout;
	sim::frameLayout(cfg.pixelFormat, cfg.size,
			 sim::rowAlignment(scenarioCamera, cfg.pixelFormat), &layout);
	cfg.stride = layout.stride;
	cfg.frameSize = layout.frameSize;
	return status;
}

bool SimCameraConfiguration::isRawStream(size_t index) const
{
	/*
	 * The format decides, as the Raspberry Pi pipeline decides: any Bayer or monochrome
	 * format is a raw stream whatever its role; an unknown one is raw when the role is.
	 */
	const PixelFormat &format = config_[index].pixelFormat;
	return sim::isSensorFormat(format) ||
	       (!sim::isProcessedFormat(format) && roles[index] == StreamRole::Raw);
}

CameraConfiguration::Status SimCameraConfiguration::run(bool injectFaults)
{
	Camera::Private *d = camera_->_d();
	const sim::ScenarioCamera &scenarioCamera = d->scenarioCamera();
	sim::Session &session = d->session();
	const sim::Faults &faults = session.scenario().faults;

	bool forced = injectFaults && session.inject(faults.validate, "validate", d->id_);
	if (forced && faults.validateResult == "invalid")
		return Invalid;
	if (config_.empty())
		return Invalid;

	Status status = Valid;
	roles.resize(config_.size(), StreamRole::StillCapture);

	/*
	 * The sensor flips its readout horizontally and vertically, as a board's sensor does, but
	 * cannot transpose it. As libcamera's CameraSensor decides: the transform from the
	 * mounting orientation (the rotation property) to the one asked for is applied, unless it
	 * would need a transposition; then the image keeps the mounting orientation. A USB camera
	 * does neither.
	 */
	Orientation applied = Orientation::Rotate0;
	if (!sim::pipelineOf(scenarioCamera).usb) {
		const Orientation mount = orientationFromRotation(scenarioCamera.rotation);
		applied = !!((orientation / mount) & Transform::Transpose) ? mount : orientation;
	}
	if (applied != orientation) {
		orientation = applied;
		status = Adjusted;
	}

	if (sim::pipelineOf(scenarioCamera).usb)
		return validateUsb(scenarioCamera, forced ? Adjusted : status);

	/*
	 * One raw stream and processedStreams processed ones at most. More is Invalid, as an
	 * ISP pipeline answers: dropping streams would leave the application with fewer than
	 * it made (GStreamer, for one, expects one per pad).
	 */
	unsigned int raw = 0;
	unsigned int processed = 0;
	for (size_t i = 0; i < config_.size(); i++) {
		if (isRawStream(i))
			raw++;
		else
			processed++;
	}
	if (raw > 1 || processed > scenarioCamera.processedStreams) {
		sim::logLine("ERROR", "Camera",
			     "Invalid number of streams requested: " + std::to_string(raw) +
				     " raw and " + std::to_string(processed) +
				     " processed, the camera gives at most 1 and " +
				     std::to_string(scenarioCamera.processedStreams));
		return Invalid;
	}

	Size sensor(scenarioCamera.sensorWidth, scenarioCamera.sensorHeight);
	const sim::Pipeline pipeline = sim::pipelineOf(scenarioCamera);
	for (size_t i = 0; i < config_.size(); i++) {
		StreamConfiguration &cfg = config_[i];
		bool isRaw = isRawStream(i);

		PixelFormat format =
			isRaw ? pipeline.raw
			      : sim::processedFormat(pipeline, cfg.pixelFormat, roles[i]);
		if (format != cfg.pixelFormat) {
			cfg.pixelFormat = format;
			status = Adjusted;
		}

		/*
		 * Raw streams come in the sensor's modes only; processed ones in even sizes (4:2:0
		 * chroma) from 16x16 up to the sensor, which the ISP scales to, in the pipeline's
		 * width steps.
		 */
		Size size = cfg.size;
		if (forced)
			size = Size(size.width / 2, size.height / 2);
		if (isRaw)
			size = sim::rawSize(scenarioCamera, size);
		else
			size = size.boundedTo(sensor)
				       .expandedTo(Size(16, 16))
				       .alignedDownTo(2, 2)
				       .alignedDownTo(pipeline.widthAlignment, 2);
		if (size != cfg.size) {
			cfg.size = size;
			status = Adjusted;
		}

		boundBufferCount(cfg, status);

		sim::FrameLayout layout;
		sim::frameLayout(cfg.pixelFormat, cfg.size,
				 sim::rowAlignment(scenarioCamera, format), &layout);
		cfg.stride = layout.stride;
		cfg.frameSize = layout.frameSize;
	}
	shareColourSpace(&status);
	return forced ? Adjusted : status;
}

/*
 * As the Raspberry Pi pipeline: raw streams are Raw; the processed ones share one colour
 * space, the first one given (sYCC when none is), which an ISP whose frames are drawn with the
 * BT.601 or BT.709 matrix supports (else sYCC). RGB streams take it without a Y'CbCr
 * encoding, in full range, and its Y'CbCr version counts as asked for them.
 */
void SimCameraConfiguration::shareColourSpace(Status *status)
{
	std::optional<ColorSpace> shared;
	for (size_t i = 0; i < config_.size(); i++) {
		StreamConfiguration &cfg = config_[i];
		if (isRawStream(i)) {
			if (cfg.colorSpace && cfg.colorSpace != ColorSpace::Raw)
				*status = Adjusted;
			cfg.colorSpace = ColorSpace::Raw;
		} else if (cfg.colorSpace && !shared) {
			shared = cfg.colorSpace;
		}
	}
	const bool drawable =
		shared && (shared->ycbcrEncoding == ColorSpace::YcbcrEncoding::Rec601 ||
			   shared->ycbcrEncoding == ColorSpace::YcbcrEncoding::Rec709);
	const ColorSpace yuv = drawable ? *shared : ColorSpace::Sycc;
	ColorSpace rgb = yuv;
	rgb.ycbcrEncoding = ColorSpace::YcbcrEncoding::None;
	rgb.range = ColorSpace::Range::Full;
	for (size_t i = 0; i < config_.size(); i++) {
		StreamConfiguration &cfg = config_[i];
		if (isRawStream(i))
			continue;
		const ColorSpace &wanted = sim::isYuvFormat(cfg.pixelFormat) ? yuv : rgb;
		if (cfg.colorSpace != wanted) {
			/* No colour space asked counts as none adjusted. */
			if (cfg.colorSpace && cfg.colorSpace != yuv)
				*status = Adjusted;
			cfg.colorSpace = wanted;
		}
	}
}

} /* namespace libcamera */
