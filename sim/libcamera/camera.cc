// libcamera's Camera in the simulation: the state machine (available, acquired, configured,
// running) with libcamera's error codes, configurations, buffers, requests, start and stop.
#include "camera_private.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <libcamera/control_ids.h>
#include <libcamera/formats.h>
#include <libcamera/framebuffer.h>
#include <libcamera/property_ids.h>
#include <libcamera/request.h>
#include <libcamera/transform.h>

#include "capture_loop.h"
#include "frame_drawing.h"
#include "framebuffer_private.h"
#include "json.h"
#include "log.h"
#include "newer_controls.h"
#include "pattern.h"
#include "pipeline.h"
#include "pipeline_log.h"
#include "request_private.h"
#include "scaler_crop.h"

namespace libcamera {

namespace {

/* The values of libcamera's enumerated controls, for ControlInfo::values(). */
Span<const ControlValue> enumValues(unsigned int id)
{
	switch (id) {
	case controls::AE_METERING_MODE:
		return controls::AeMeteringModeValues;
	case controls::AE_CONSTRAINT_MODE:
		return controls::AeConstraintModeValues;
	case controls::AE_EXPOSURE_MODE:
		return controls::AeExposureModeValues;
	case controls::AE_FLICKER_MODE:
		return controls::AeFlickerModeValues;
	case controls::AWB_MODE:
		return controls::AwbModeValues;
	case controls::AF_MODE:
		return controls::AfModeValues;
	case controls::AF_RANGE:
		return controls::AfRangeValues;
	case controls::AF_SPEED:
		return controls::AfSpeedValues;
	case controls::AF_METERING:
		return controls::AfMeteringValues;
	case controls::AF_TRIGGER:
		return controls::AfTriggerValues;
	case controls::AF_PAUSE:
		return controls::AfPauseValues;
	default:
		return {};
	}
}

ControlInfo rangeInfo(const ControlId *id, const sim::ControlRange &range)
{
	/* An enumerated control lists the values of its range, as pipelines list them. */
	Span<const ControlValue> all = enumValues(id->id());
	if (!all.empty()) {
		std::vector<ControlValue> values;
		for (const ControlValue &value : all) {
			int32_t v = value.get<int32_t>();
			if (v >= range.min && v <= range.max)
				values.push_back(value);
		}
		/* Without a default, libcamera takes the first value. */
		if (!values.empty())
			return ControlInfo(values,
					   range.hasDefault
						   ? ControlValue(static_cast<int32_t>(range.def))
						   : values.front());
	}

	/* The value of the control's type, from the scenario's number. */
	auto value = [&](double number) {
		switch (id->type()) {
		case ControlTypeBool:
			return ControlValue(number != 0);
		case ControlTypeInteger32:
			return ControlValue(static_cast<int32_t>(number));
		case ControlTypeInteger64:
			return ControlValue(static_cast<int64_t>(number));
		default:
			return ControlValue(static_cast<float>(number));
		}
	};
	/* A boolean is a range false..true, whose values() is empty, as pipelines list them. */
	return ControlInfo(value(range.min), value(range.max),
			   range.hasDefault ? value(range.def) : ControlValue());
}

const char *roleName(StreamRole role)
{
	switch (role) {
	case StreamRole::Raw:
		return "Raw";
	case StreamRole::StillCapture:
		return "StillCapture";
	case StreamRole::VideoRecording:
		return "VideoRecording";
	case StreamRole::Viewfinder:
		return "Viewfinder";
	}
	return "Unknown";
}

} /* namespace */

const std::string &CameraControlValidator::name() const
{
	return camera_->id();
}

bool CameraControlValidator::validate(unsigned int id) const
{
	const ControlInfoMap &controls = camera_->controls();
	return controls.find(id) != controls.end();
}

Camera::Private::Private(const sim::ScenarioCamera &scenarioCamera,
			 std::shared_ptr<sim::Session> session)
	: id_(scenarioCamera.id), properties_(properties::properties),
	  scenarioCamera_(scenarioCamera),
	  card_(int(scenarioCamera.sensorWidth), int(scenarioCamera.sensorHeight)),
	  session_(std::move(session))
{
	/*
	 * One raw stream and the processed streams the camera can deliver at once; a USB camera
	 * has its one stream.
	 */
	const bool usb = sim::pipelineOf(scenarioCamera).usb;
	for (unsigned int i = 0; i < (usb ? 1 : 1 + scenarioCamera.processedStreams); i++) {
		streams_.push_back(std::make_unique<Stream>());
		streamSet_.insert(streams_.back().get());
	}

	controlInfo_ = controlsInMode(nullptr);
	Size sensor(scenarioCamera.sensorWidth, scenarioCamera.sensorHeight);

	properties_.set(properties::Model, scenarioCamera.model);
	int32_t location = scenarioCamera.location == "front"  ? properties::CameraLocationFront
			   : scenarioCamera.location == "back" ? properties::CameraLocationBack
							       : properties::CameraLocationExternal;
	properties_.set(properties::Location, location);
	/* A webcam's pipeline knows no mounting rotation and no ISP crop. */
	if (!usb)
		properties_.set(properties::Rotation, scenarioCamera.rotation);
	/*
	 * The V4L2 device node a board's camera has, /dev/video<i> (character major 81): programs
	 * such as PipeWire's session manager need one to make a node for the camera. No such node
	 * exists here.
	 */
	const std::vector<sim::ScenarioCamera> &cameras = session_->scenario().cameras;
	unsigned int index = 0;
	while (index < cameras.size() && cameras[index].id != scenarioCamera.id)
		index++;
	properties_.set(properties::SystemDevices, { static_cast<int64_t>(makedev(81, index)) });
	properties_.set(properties::PixelArraySize, sensor);
	properties_.set(properties::PixelArrayActiveAreas, { Rectangle(sensor) });
	if (!usb)
		properties_.set(properties::ScalerCropMaximum, Rectangle(sensor));
}

Camera::Private::~Private() = default;

ControlInfoMap Camera::Private::controlsInMode(const sim::SensorMode *mode) const
{
	ControlInfoMap::Map info;
	for (auto [name, range] : scenarioCamera_.controls) {
		const ControlId *id = sim::controlByName(name);
		if (!id)
			continue;
		const std::optional<sim::ModeLimit> *limit =
			!mode					      ? nullptr
			: id->id() == controls::FRAME_DURATION_LIMITS ? &mode->frameDurationLimits
			: id->id() == controls::EXPOSURE_TIME	      ? &mode->exposureTime
			: id->id() == controls::ANALOGUE_GAIN	      ? &mode->analogueGain
								      : nullptr;
		if (limit && *limit) {
			range.min = (*limit)->min;
			range.max = (*limit)->max;
			if (range.hasDefault)
				range.def = std::clamp(range.def, range.min, range.max);
		}
		info.emplace(id, rangeInfo(id, range));
	}
	/*
	 * A board's ISP crops the sensor (ScalerCropMaximum); a webcam's pipeline cannot. Once
	 * configured, the default is the configuration's own crop, as the Pi reports it.
	 */
	if (!sim::pipelineOf(scenarioCamera_).usb) {
		const Size sensor(scenarioCamera_.sensorWidth, scenarioCamera_.sensorHeight);
		info.emplace(&controls::ScalerCrop,
			     ControlInfo(Rectangle(0, 0, sim::kMinCropSide, sim::kMinCropSide),
					 Rectangle(sensor),
					 mode ? defaultCrop() : Rectangle(sensor)));
	}
	return ControlInfoMap(std::move(info), sim::allControls());
}

Rectangle Camera::Private::defaultCrop() const
{
	std::vector<Size> processed;
	for (const auto &[stream, active] : activeStreams_)
		if (sim::isProcessedFormat(stream->configuration().pixelFormat))
			processed.push_back(stream->configuration().size);
	return sim::defaultScalerCrop(Size(card_.width(), card_.height()), processed);
}

sim::FrameControls Camera::Private::frameControls()
{
	return sim::FrameControls(controlInfo_, !sim::pipelineOf(scenarioCamera_).usb,
				  scenarioCamera_.exposureDelay, card_,
				  1.0 / scenarioCamera_.sceneDistance, defaultCrop());
}

const Camera::Private::ActiveStream *Camera::Private::activeStream(const Stream *stream) const
{
	auto it = activeStreams_.find(stream);
	return it == activeStreams_.end() ? nullptr : &it->second;
}

void Camera::Private::disconnect()
{
	std::lock_guard<std::mutex> lock(stateMutex_);
	disconnected_ = true;
	/* The device is gone: one plugged back, or another process, may take it. */
	lock_.unlock();
}

int Camera::Private::checkState(State low, State high, int refusal, bool allowDisconnected,
				const char *from) const
{
	if (disconnected_ && !allowDisconnected)
		return -ENODEV;
	if (state_ >= low && state_ <= high)
		return 0;
	/* libcamera's words for a call made in the wrong state. */
	static const char *const kNames[] = { "Available", "Acquired", "Configured", "Stopping",
					      "Running" };
	std::string required = low == high ? std::string("requiring state ") + kNames[low]
					   : std::string("requiring state between ") + kNames[low] +
						     " and " + kNames[high];
	sim::logLine("ERROR", "Camera",
		     std::string("Camera in ") + kNames[state_] + " state trying " + from + "() " +
			     required);
	return refusal;
}

std::shared_ptr<Camera> Camera::create(std::unique_ptr<Private> d, const std::string &id,
				       const std::set<Stream *> &streams)
{
	/*
	 * libcamera defers the deletion to the camera's thread; the simulated camera lives on
	 * the thread that made it, and its own capture thread is joined before it goes.
	 */
	struct Deleter {
		void operator()(Camera *camera) { delete camera; }
	};
	Camera *camera = new Camera(std::move(d), id, streams);
	return std::shared_ptr<Camera>(camera, Deleter());
}

Camera::Camera(std::unique_ptr<Private> d, const std::string &id, const std::set<Stream *> &streams)
	: Object(), Extensible(std::move(d))
{
	_d()->validator_ = std::make_unique<CameraControlValidator>(this);
}

Camera::~Camera()
{
	stop();
}

const std::string &Camera::id() const
{
	return _d()->id_;
}

int Camera::acquire()
{
	Private *d = _d();
	std::lock_guard<std::mutex> lock(d->stateMutex_);
	if (int ret = d->checkState(Private::Available, Private::Available, -EBUSY))
		return ret;
	if (d->session().inject(d->session().scenario().faults.acquire, "acquire", d->id_))
		return -EBUSY;
	/* On a board the device nodes are exclusive: another process's camera is busy. */
	if (int ret = d->lock_.lock(d->id_)) {
		if (ret == -EBUSY)
			sim::logLine("INFO", "Camera",
				     "Pipeline handler in use by another process");
		return -EBUSY;
	}
	d->state_ = Private::Acquired;
	d->session().event("{\"event\":\"acquire\",\"camera\":" + sim::jsonQuote(d->id_) + "}");
	return 0;
}

int Camera::release()
{
	Private *d = _d();
	std::lock_guard<std::mutex> lock(d->stateMutex_);
	/* As libcamera's, also once unplugged. */
	if (int ret = d->checkState(Private::Available, Private::Configured, -EBUSY, true))
		return ret;
	if (d->state_ == Private::Available)
		return 0;
	d->state_ = Private::Available;
	d->activeStreams_.clear();
	d->lock_.unlock();
	d->session().event("{\"event\":\"release\",\"camera\":" + sim::jsonQuote(d->id_) + "}");
	return 0;
}

const ControlInfoMap &Camera::controls() const
{
	return _d()->controlInfo_;
}

const ControlList &Camera::properties() const
{
	return _d()->properties_;
}

const std::set<Stream *> &Camera::streams() const
{
	return _d()->streamSet_;
}

std::unique_ptr<CameraConfiguration> Camera::generateConfiguration(Span<const StreamRole> roles)
{
	Private *d = _d();
	{
		std::lock_guard<std::mutex> lock(d->stateMutex_);
		if (d->disconnected_)
			return nullptr;
	}
	sim::Session &session = d->session();
	if (session.inject(session.scenario().faults.generateConfiguration, "generateConfiguration",
			   d->id_))
		return nullptr;

	const sim::ScenarioCamera &scenarioCamera = d->scenarioCamera();
	const sim::Pipeline pipeline = sim::pipelineOf(scenarioCamera);
	Size sensor(scenarioCamera.sensorWidth, scenarioCamera.sensorHeight);
	Size minimum(16, 16);
	auto config = std::make_unique<SimCameraConfiguration>(shared_from_this());
	if (pipeline.usb) {
		/*
		 * libcamera's uvcvideo pipeline answers any roles with one entry: the camera's
		 * formats at its fixed sizes, the first format at the largest size.
		 */
		if (roles.empty())
			return config;
		std::vector<SizeRange> sizes;
		for (const Size &size : sim::usbSizes(scenarioCamera))
			sizes.emplace_back(size);
		std::map<PixelFormat, std::vector<SizeRange>> offered;
		for (const PixelFormat &format : pipeline.processed)
			offered[format] = sizes;
		StreamConfiguration cfg{ StreamFormats(offered) };
		cfg.pixelFormat = pipeline.processed.front();
		cfg.size = sizes.back().max;
		cfg.bufferCount = 4;
		config->addConfiguration(cfg);
		config->roles.push_back(roles[0]);
		config->check();
		return config;
	}
	for (StreamRole role : roles) {
		StreamConfiguration cfg;
		if (role == StreamRole::Raw) {
			/* A sensor reads out in a few fixed modes, the full sensor first. */
			std::vector<SizeRange> modes;
			for (const sim::SensorMode &mode : sim::sensorModes(scenarioCamera))
				modes.emplace_back(Size(mode.width, mode.height));
			cfg = StreamConfiguration(StreamFormats({ { pipeline.raw, modes } }));
			cfg.pixelFormat = pipeline.raw;
			cfg.size = modes.front().max;
			cfg.colorSpace = ColorSpace::Raw;
		} else {
			std::map<PixelFormat, std::vector<SizeRange>> offered;
			for (const PixelFormat &format : pipeline.processed)
				offered[format] = { SizeRange(minimum, sensor,
							      pipeline.widthAlignment, 2) };
			cfg = StreamConfiguration(StreamFormats(offered));
			if (role == StreamRole::StillCapture) {
				cfg.pixelFormat =
					sim::processedFormat(pipeline, formats::YUV420, role);
				cfg.size = sensor;
				cfg.colorSpace = ColorSpace::Sycc;
			} else if (role == StreamRole::VideoRecording) {
				cfg.pixelFormat =
					sim::processedFormat(pipeline, formats::YUV420, role);
				cfg.size = Size(1920, 1080).boundedTo(sensor);
				cfg.colorSpace = ColorSpace::Rec709;
			} else {
				cfg.pixelFormat =
					sim::processedFormat(pipeline, formats::RGB888, role);
				cfg.size = Size(800, 600).boundedTo(sensor);
				cfg.colorSpace = ColorSpace::Srgb;
			}
			cfg.size.alignDownTo(pipeline.widthAlignment, 2);
		}
		/* As the Raspberry Pi's pipeline counts them: raw 2, still 1, video and
		 * viewfinder 4. */
		cfg.bufferCount = role == StreamRole::Raw	     ? 2
				  : role == StreamRole::StillCapture ? 1
								     : 4;
		sim::FrameLayout layout;
		if (sim::frameLayout(cfg.pixelFormat, cfg.size,
				     sim::rowAlignment(scenarioCamera, cfg.pixelFormat), &layout)) {
			cfg.stride = layout.stride;
			cfg.frameSize = layout.frameSize;
		}
		config->addConfiguration(cfg);
		config->roles.push_back(role);
	}
	return config;
}

int Camera::configure(CameraConfiguration *config)
{
	Private *d = _d();
	std::lock_guard<std::mutex> lock(d->stateMutex_);
	if (int ret = d->checkState(Private::Acquired, Private::Configured, -EACCES))
		return ret;
	if (!config) {
		sim::logLine("ERROR", "Camera", "Can't configure camera with null configuration");
		return -EINVAL;
	}
	auto *sim = dynamic_cast<SimCameraConfiguration *>(config);
	if (!sim || sim->check() != CameraConfiguration::Valid) {
		sim::logLine("ERROR", "Camera",
			     "Can't configure camera with invalid configuration");
		return -EINVAL;
	}
	/* As libcamera announces a configuration it hands to the pipeline. */
	std::string announced = "configuring streams:";
	for (unsigned int i = 0; i < config->size(); i++)
		announced += " (" + std::to_string(i) + ") " + config->at(i).toString();
	sim::logLine("INFO", "Camera", announced);
	sim::Session &session = d->session();
	if (session.inject(session.scenario().faults.configure, "configure", d->id_))
		return -EIO;

	d->activeStreams_.clear();
	std::string streams;
	unsigned int processed = 1;
	for (unsigned int i = 0; i < config->size(); i++) {
		StreamConfiguration &cfg = config->at(i);
		/* A USB camera's one stream is its first (it has no raw one). */
		Stream *stream = sim::isRawFormat(cfg.pixelFormat) || d->streams_.size() == 1
					 ? d->streams_[0].get()
					 : d->streams_[processed++].get();
		stream->configuration_ = cfg;
		cfg.setStream(stream);
		sim::FrameLayout layout;
		sim::frameLayout(cfg.pixelFormat, cfg.size,
				 sim::rowAlignment(d->scenarioCamera(), cfg.pixelFormat), &layout);
		Transform transform = config->orientation / Orientation::Rotate0;
		sim::Flips flips{ !!(transform & Transform::HFlip),
				  !!(transform & Transform::VFlip) };
		d->activeStreams_[stream] = { i, layout, flips, nullptr };

		const char *role = i < sim->roles.size() ? roleName(sim->roles[i]) : "StillCapture";
		if (!streams.empty())
			streams += ",";
		streams += "{\"role\":\"" + std::string(role) + "\",\"pixelFormat\":" +
			   sim::jsonQuote(sim::fourccString(cfg.pixelFormat)) +
			   ",\"format\":" + sim::jsonQuote(cfg.pixelFormat.toString()) +
			   ",\"width\":" + std::to_string(cfg.size.width) +
			   ",\"height\":" + std::to_string(cfg.size.height) +
			   ",\"stride\":" + std::to_string(cfg.stride) +
			   ",\"frameSize\":" + std::to_string(cfg.frameSize) +
			   ",\"bufferCount\":" + std::to_string(cfg.bufferCount) + "}";
	}
	/*
	 * The sensor mode the configuration runs in: the raw stream's, else the smallest that
	 * holds every stream. Its limits bound the frame duration, exposure and gain from now on,
	 * as a board's IPA reports them after configure().
	 */
	std::string mode;
	if (!sim::pipelineOf(d->scenarioCamera()).usb) {
		Size bound;
		std::optional<Size> raw;
		std::optional<PixelFormat> rawFormat;
		for (unsigned int i = 0; i < config->size(); i++) {
			const StreamConfiguration &cfg = config->at(i);
			if (sim::isRawFormat(cfg.pixelFormat)) {
				raw = cfg.size;
				rawFormat = cfg.pixelFormat;
			}
			bound.expandTo(cfg.size);
		}
		const sim::SensorMode sensorMode =
			sim::sensorModeFor(d->scenarioCamera(), raw.value_or(bound));
		sim::logSelectedSensorFormat(d->scenarioCamera(), sensorMode,
					     rawFormat ? &*rawFormat : nullptr);
		d->controlInfo_ = d->controlsInMode(&sensorMode);
		mode = ",\"sensorMode\":{\"width\":" + std::to_string(sensorMode.width) +
		       ",\"height\":" + std::to_string(sensorMode.height) + "}";
	}
	d->state_ = Private::Configured;
	session.event("{\"event\":\"configure\",\"camera\":" + sim::jsonQuote(d->id_) +
		      ",\"streams\":[" + streams + "]" + mode + "}");
	return 0;
}

std::unique_ptr<Request> Camera::createRequest(uint64_t cookie)
{
	Private *d = _d();
	uint64_t index;
	{
		std::lock_guard<std::mutex> lock(d->stateMutex_);
		if (d->checkState(Private::Configured, Private::Running, -EACCES))
			return nullptr;
		if (d->session().inject(d->session().scenario().faults.createRequest,
					"createRequest", d->id_))
			return nullptr;
		index = d->nextRequestIndex_++;
	}
	auto request = std::make_unique<Request>(this, cookie);
	request->_d()->index_ = index;
	return request;
}

int Camera::queueRequest(Request *request)
{
	Private *d = _d();
	std::lock_guard<std::mutex> lock(d->stateMutex_);
	if (int ret = d->checkState(Private::Running, Private::Running, -EACCES))
		return ret;
	if (!request || request->_d()->camera() != this) {
		sim::logLine("ERROR", "Camera", "Request was not created by this camera");
		return -EXDEV;
	}
	if (request->_d()->inFlight()) {
		sim::logLine("ERROR", "Camera", "Request is already queued");
		return -EBUSY;
	}
	if (request->status() != Request::RequestPending) {
		sim::logLine("ERROR", "Camera", request->toString() + " is not valid");
		return -EINVAL;
	}
	if (request->buffers().empty()) {
		sim::logLine("ERROR", "Camera", "Request contains no buffers");
		return -EINVAL;
	}
	for (const auto &[stream, buffer] : request->buffers()) {
		if (!d->activeStream(stream)) {
			sim::logLine("ERROR", "Camera", "Invalid request");
			return -EINVAL;
		}
	}
	sim::Session &session = d->session();
	if (session.inject(session.scenario().faults.queueRequest, "queueRequest", d->id_))
		return -EIO;

	uint32_t sequence = d->nextSequence_++;
	request->_d()->queued(sequence);
	if (session.tracing())
		session.event("{\"event\":\"queue\",\"camera\":" + sim::jsonQuote(d->id_) +
			      ",\"request\":" + std::to_string(request->_d()->index_) +
			      ",\"cookie\":" + std::to_string(request->cookie()) +
			      ",\"sequence\":" + std::to_string(sequence) +
			      ",\"controls\":" + sim::controlsJson(request->controls()) + "}");
	d->loop_->queue(request);
	return 0;
}

int Camera::start(const ControlList *controls)
{
	Private *d = _d();
	std::lock_guard<std::mutex> lock(d->stateMutex_);
	if (int ret = d->checkState(Private::Configured, Private::Configured, -EACCES))
		return ret;
	sim::Session &session = d->session();
	if (session.inject(session.scenario().faults.start, "start", d->id_))
		return -EIO;

	d->nextSequence_ = 0;
	d->loop_ = std::make_unique<sim::CaptureLoop>(this, controls);
	/* The thread waits for requests, none of which can come before start() returns. */
	if (int ret = d->loop_->start(); ret < 0) {
		d->loop_.reset();
		sim::logLine("ERROR", "Camera",
			     "Failed to start the capture thread: " + std::string(strerror(-ret)));
		return ret;
	}
	d->state_ = Private::Running;
	session.event("{\"event\":\"start\",\"camera\":" + sim::jsonQuote(d->id_) +
		      ",\"controls\":" + (controls ? sim::controlsJson(*controls) : "{}") + "}");
	return 0;
}

int Camera::stop()
{
	Private *d = _d();
	{
		std::lock_guard<std::mutex> lock(d->stateMutex_);
		if (d->state_ != Private::Running)
			return 0;
		if (d->session().completions().completing(this)) {
			sim::logLine("ERROR", "Camera",
				     "Cannot stop the camera from its own completion");
			return -EDEADLK;
		}
		/* From here on queueRequest() refuses, so no request slips past the cancellation.
		 */
		d->state_ = Private::Stopping;
	}

	/*
	 * The sensor first, so that nothing more is posted; then the completions still waiting
	 * for the manager's thread (once the one it may be running for this camera returns),
	 * which come before the requests the sensor never took.
	 */
	std::vector<Request *> notTaken = d->loop_->stop();
	std::vector<Request *> pending = d->session().completions().cancel(this);
	pending.insert(pending.end(), notTaken.begin(), notTaken.end());
	for (Request *request : pending) {
		for (const auto &[stream, buffer] : request->buffers()) {
			buffer->_d()->metadata_.status = FrameMetadata::FrameCancelled;
			request->_d()->pending_.erase(buffer);
			bufferCompleted.emit(request, buffer);
		}
		uint32_t sequence = request->sequence();
		request->_d()->finish(true);
		d->session().event("{\"event\":\"complete\",\"camera\":" + sim::jsonQuote(d->id_) +
				   ",\"request\":" + std::to_string(request->_d()->index_) +
				   ",\"sequence\":" + std::to_string(sequence) +
				   ",\"status\":\"cancelled\"}");
		requestCompleted.emit(request);
	}

	{
		std::lock_guard<std::mutex> lock(d->stateMutex_);
		d->loop_.reset();
		d->state_ = Private::Configured;
	}
	d->session().event("{\"event\":\"stop\",\"camera\":" + sim::jsonQuote(d->id_) + "}");
	return 0;
}

void Camera::disconnect()
{
	_d()->disconnect();
	disconnected.emit();
}

void Camera::requestComplete(Request *request)
{
	requestCompleted.emit(request);
}

int Camera::exportFrameBuffers(Stream *stream, std::vector<std::unique_ptr<FrameBuffer>> *buffers)
{
	Private *d = _d();
	std::lock_guard<std::mutex> lock(d->stateMutex_);
	if (int ret = d->checkState(Private::Configured, Private::Configured, -EACCES))
		return ret;
	const Private::ActiveStream *active = d->activeStream(stream);
	if (!active)
		return -EINVAL;
	sim::Session &session = d->session();
	const sim::Scenario &scenario = session.scenario();
	if (session.inject(scenario.faults.allocate, "allocate", d->id_))
		return -ENOMEM;
	bool noPlanes = session.inject(scenario.faults.noPlanes, "noPlanes", d->id_);

	const StreamConfiguration &cfg = stream->configuration();
	const sim::FrameLayout &layout = active->layout;
	/* Static frames show the card as a start with no controls would (sequence 0). */
	const sim::FrameLook look = d->frameControls().look();
	sim::StreamCanvas canvas(d->card());
	/* New buffers, a new canvas: it knows nothing of what they hold. */
	sim::RawCanvas *raw = nullptr;
	if (sim::isRawFormat(cfg.pixelFormat)) {
		try {
			auto made = std::make_shared<sim::RawCanvas>(
				d->card(), sim::rawFormat(cfg, layout), active->flips);
			raw = made.get();
			d->activeStreams_.at(stream).rawCanvas = std::move(made);
		} catch (const std::bad_alloc &) {
			/* No room: the stream's frames go undrawn. */
		}
	}
	for (unsigned int i = 0; i < cfg.bufferCount; i++) {
		std::vector<FrameBuffer::Plane> planes;
		if (!noPlanes) {
			int fd = memfd_create("lentora-sim-frame", MFD_CLOEXEC);
			if (fd < 0 || ftruncate(fd, layout.frameSize) < 0) {
				sim::logLine("ERROR", "Camera",
					     "Cannot create frame buffer memory");
				if (fd >= 0)
					close(fd);
				return -ENOMEM;
			}
			SharedFD shared(std::move(fd));
			for (const sim::PlaneLayout &plane : layout.planes) {
				FrameBuffer::Plane p;
				p.fd = shared;
				p.offset = plane.offset;
				p.length = plane.length;
				planes.push_back(p);
			}
		}
		auto priv = std::make_unique<FrameBuffer::Private>(planes, 0);
		if (!priv->mapForWriting())
			return -ENOMEM;
		uint8_t *data = priv->writableData();
		const FrameBuffer::Private *first =
			buffers->empty() ? nullptr : buffers->front()->_d();
		/* Static mode draws every frame once, here; otherwise each frame is drawn as it is
		 * captured. */
		bool drawn = scenario.staticContent;
		if (data && drawn && first && first->writableData()) {
			/* Every buffer of the stream holds the same fixed content: copy the first.
			 */
			memcpy(data, first->writableData(), layout.frameSize);
			priv->bytesUsed_ = first->bytesUsed_;
		} else if (data && drawn && sim::isRawFormat(cfg.pixelFormat)) {
			if (raw)
				raw->draw(nullptr, data, 0, look);
		} else if (data && drawn) {
			priv->bytesUsed_ =
				sim::drawFrame(cfg, layout, data, 0, canvas, look, active->flips,
					       d->scenarioCamera().huffmanTables);
		}
		buffers->push_back(std::make_unique<FrameBuffer>(std::move(priv)));
	}
	session.event("{\"event\":\"allocate\",\"camera\":" + sim::jsonQuote(d->id_) +
		      ",\"stream\":" + std::to_string(active->index) +
		      ",\"count\":" + std::to_string(buffers->size()) +
		      (noPlanes ? ",\"planes\":false" : "") + "}");
	return static_cast<int>(buffers->size());
}

} /* namespace libcamera */
