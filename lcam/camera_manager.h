// The camera engine's facade and the records that cross its boundary.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lcam/setup_failure.h"

namespace lcam {

// Kind of an output stream. The numbers are fixed: the binding maps stream names onto them.
enum class StreamType : uint32_t {
	Jpeg = 0, // captured as planar YUV 4:2:0, delivered JPEG-encoded
	Rgb = 1,  // captured as packed 24-bit RGB (stored blue, green, red), delivered as captured
	Raw = 2,  // the raw Bayer sensor stream: always configured, never delivered
	H264 = 3, // captured as YUV 4:2:0, delivered as H.264 access units
};

// A stream type's name, as configurations, events and messages spell it ("jpeg", "rgb", "h264",
// "raw"),
// and back; the raw stream is configured apart, so only deliverable types are found by name.
const char *streamTypeName(StreamType type);
std::optional<StreamType> deliverableStreamType(std::string_view name);

// The H.264 profiles a stream may ask for. Baseline codes with CAVLC and decodes everywhere
// (browsers' WebCodecs included); Main and High add CABAC, which saves about a tenth of the bits
// for more encoding work.
enum class H264Profile : uint32_t {
	Baseline = 0,
	Main = 1,
	High = 2,
};

// Which encoder an H.264 stream uses: a V4L2 memory-to-memory encoder device when one takes the
// stream (the board's hardware encoder), else openh264; or one of them, and nothing else.
enum class H264EncoderChoice : uint32_t {
	Auto = 0,
	V4l2 = 1,
	Openh264 = 2,
};

// What an H.264 stream asks of its encoder.
struct H264Options {
	uint32_t bitrate = 0;		// target bits per second; 0: width x height x 2
	uint32_t keyframeInterval = 30; // frames from one keyframe to the next
	H264Profile profile = H264Profile::Baseline;
	H264EncoderChoice encoder = H264EncoderChoice::Auto;
};

// One requested stream; a width or height of 0 keeps what the camera proposes. Built as
// { type, width, height }, with the H.264 options at their defaults.
struct StreamConfig {
	constexpr StreamConfig(StreamType kind = StreamType::Jpeg, uint32_t w = 0, uint32_t h = 0)
		: type(kind), width(w), height(h)
	{
	}

	StreamType type = StreamType::Jpeg;
	uint32_t width = 0;
	uint32_t height = 0;
	H264Options h264; // H264 streams only
	// Jpeg only: captured with every request, encoded and delivered only for requestStill().
	bool onDemand = false;
	uint32_t index = 0; // position in the configuration's list of streams, as the user gave it
};

// What the applied configuration made of one stream, and how its frames are delivered.
struct StreamInfo {
	StreamType type = StreamType::Raw;
	uint32_t index = 0; // StreamConfig::index; 0 for the raw stream
	uint32_t width = 0;
	uint32_t height = 0;
	// The frames as delivered: "jpeg", "bgr24" (3 bytes per pixel, blue first, rows without
	// gaps) or "h264", with the bytes per row of "bgr24" frames (0 for compressed ones).
	const char *format = "";
	uint32_t stride = 0;
	// The frames as the camera gives them: libcamera's format name, its bytes per row of the
	// first plane and its colour space ("sYCC", "Rec709/sRGB/Rec601/Limited"; empty when
	// unset).
	std::string pixelFormat;
	uint32_t cameraStride = 0;
	std::string colorSpace;
};

// The negotiated configuration: the output streams in the order of the configuration, and the
// raw stream when the camera gives one beside them.
struct StreamsInfo {
	std::vector<StreamInfo> streams;
	std::optional<StreamInfo> raw;
};

// Fourteen optional control values. A default record has every field absent.
struct ControlSettings {
	std::optional<int32_t> exposureMode;
	std::optional<int32_t> exposureTime; // microseconds
	std::optional<float> analogueGain;
	std::optional<int32_t> afMode;
	std::optional<int32_t> afTrigger;
	std::optional<float> lensPosition;
	std::optional<int32_t> awbMode;
	std::optional<std::array<float, 2>> colourGains; // red, blue
	std::optional<float> brightness;
	std::optional<float> contrast;
	std::optional<float> saturation;
	std::optional<float> sharpness;
	std::optional<int32_t> targetFps;
	std::optional<int32_t> jpegQuality; // for the encoder, not a camera control
	// The fields handed back to the camera (null in JavaScript), which then hold no value:
	// bit i is field i of forEachControlField (control_fields.h), which reads and sets it.
	uint32_t handedBack = 0;
};

// The raw stream configured when the configuration names none (documented as the default of
// "rawStream").
constexpr StreamConfig kDefaultRawStream{ StreamType::Raw, 2304, 1296 };

// The JPEG quality when none is given.
constexpr int32_t kDefaultJpegQuality = 85;

// Which camera to open: an index into the list libcamera gives (0, the first, by default) or a
// camera id.
using CameraSelection = std::variant<uint32_t, std::string>;

// Most JPEG encoder threads a camera may have: each is a stack and a compressor, and each lets
// two more frames wait encoded, so the bound keeps a 32-bit board's address space and 1 GB safe
// (four threads for each core of such a board).
constexpr uint32_t kMaxEncoderThreads = 16;

// The whole configuration, handed to initialize() once.
struct CameraConfig {
	CameraSelection camera = 0u;
	std::optional<StreamConfig> rawStream; // absent: kDefaultRawStream
	std::vector<StreamConfig> streams;
	ControlSettings controls;
	uint64_t jpegEncoderQueueSize = 33;
	uint32_t jpegEncoderThreads = 1; // workers compressing JPEG frames side by side, 1 to 16
	// Each frame carries what the camera reported for its request (Frame::metadata).
	bool metadata = false;
	// Newest frame first: a full JPEG encoder queue drops its oldest frame instead of holding
	// up capture (see JpegEncoder::setDropOldest); the owner drops the same way on its side.
	bool dropOldFrames = false;
};

// One camera as libcamera lists it; a property the camera does not report stays absent.
struct CameraInfo {
	std::string id;
	std::optional<std::string> model;
	std::optional<std::string> location;		       // "front", "back" or "external"
	std::optional<int32_t> rotation;		       // degrees
	std::optional<std::array<uint32_t, 2>> pixelArraySize; // width, height
};

struct ControlRange {
	double min = 0;
	double max = 0;
	double defaultValue = 0;
};

// What the camera lists: a range is absent, and a list of mode names empty, for a control the
// camera does not have.
struct Capabilities {
	std::optional<ControlRange> exposureTime;
	std::optional<ControlRange> analogueGain;
	std::optional<ControlRange> lensPosition;
	std::vector<std::string> afModes; // the names of the modes offered, by number
	std::vector<std::string> awbModes;
	std::vector<std::string> exposureModes;
	std::optional<ControlRange> brightness;
	std::optional<ControlRange> contrast;
	std::optional<ControlRange> saturation;
	std::optional<ControlRange> sharpness;
	std::optional<ControlRange> colourGains; // of each of the two gains
	std::optional<ControlRange> targetFps;	 // whole frames per second (FrameDurationLimits)
};

// What the camera reported for one request, in libcamera's units; a value the camera did not
// report stays absent.
struct FrameMetadata {
	std::optional<int32_t> exposureTime; // microseconds
	std::optional<float> analogueGain;
	std::optional<float> digitalGain;
	std::optional<int32_t> colourTemperature;	 // kelvin
	std::optional<std::array<float, 2>> colourGains; // red, blue
	std::optional<float> lux;
	std::optional<int32_t> focusFoM;   // focus figure of merit
	std::optional<int32_t> afState;	   // libcamera's AfState: idle, scanning, focused, failed
	std::optional<float> lensPosition; // dioptres
	std::optional<int64_t> frameDuration;	// microseconds
	std::optional<float> sensorTemperature; // degrees Celsius
	// Automatic exposure has converged (AeLocked, or AeState converged or locked on libcamera
	// versions without AeLocked); white balance has (AwbLocked).
	std::optional<bool> aeLocked;
	std::optional<bool> awbLocked;
};

// Writes the packed bytes of a frame (Frame::size of them) into out. An Rgb frame whose capture
// buffer does not hold them packed (padded rows, 4-byte or YUYV pixels) carries one in place of
// data, valid during the callback only: the one copy goes straight where the consumer keeps
// the frame.
class FrameWriter
{
public:
	virtual void write(uint8_t *out) const = 0;

protected:
	~FrameWriter() = default;
};

// One delivered frame. Rgb frames point into the capture buffer (or, when its rows need packing,
// carry a writer instead) and are valid only during the callback (holder empty); Jpeg frames
// are owned by holder and live as long as a copy of it.
struct Frame {
	const uint8_t *data = nullptr;
	uint64_t size = 0;
	uint64_t timestamp = 0; // sensor timestamp, CLOCK_MONOTONIC nanoseconds; 0 when missing
	uint32_t sequence = 0;
	uint32_t stream = 0; // index of the frame's stream in CameraConfig::streams
	// What the bytes are (StreamInfo): size in pixels, bytes per row, format, and the stream.
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t stride = 0;
	const char *format = ""; // a string literal: "jpeg", "bgr24", "h264"
	uint32_t streamIndex = 0;
	std::shared_ptr<std::vector<uint8_t>> holder;
	// H264 frames: the access unit is an IDR picture, with the parameter sets before it.
	bool keyframe = false;
	// Shared by the frames of one request; empty unless CameraConfig::metadata was set.
	std::shared_ptr<const FrameMetadata> metadata;
	// Set instead of data on an Rgb frame that must be packed: see FrameWriter.
	const FrameWriter *writer = nullptr;
};

// Writes frame's size bytes into out, from data or through its writer.
void copyFrameBytes(const Frame &frame, uint8_t *out);

using FrameCallback = std::function<void(StreamType, const Frame &)>;
using ErrorCallback = std::function<void(const std::string &)>;
// Called by stop() before it waits for any capture thread, so that the owner can wake a
// callback that is itself waiting for the thread calling stop().
using StoppingCallback = std::function<void()>;
// Called once when capture has ended without stop() (the camera refused every request, or went
// away), right after the error callback that says so and on the same thread, so that the owner
// can let go of what running capture holds. stop() is still needed to release the camera.
using EndedCallback = std::function<void()>;

class CameraManager
{
public:
	CameraManager();
	~CameraManager();

	CameraManager(const CameraManager &) = delete;
	CameraManager &operator=(const CameraManager &) = delete;

	// The cameras libcamera lists, in its order. False when the camera manager does not start,
	// with the reason in error.
	static bool listCameras(std::vector<CameraInfo> &cameras, std::string &error);

	bool initialize(const CameraConfig &config);
	bool start(FrameCallback onFrame, ErrorCallback onError, StoppingCallback onStopping = {},
		   EndedCallback onEnded = {});
	// Stops capture and gives the camera back. Does nothing when capture never ran.
	void stop();
	// Stops capture as stop() does but keeps the camera acquired and configured, so that
	// start() captures again (with the controls last applied); a later stop() gives it back.
	void pause();
	// Whether frames carry their request's metadata, from the next start() on; set while
	// capture is not running. The configuration's `metadata` until then.
	void reportMetadata(bool report);
	// Any thread: one frame of the on-demand stream `stream` (an index into
	// CameraConfig::streams) is encoded from the next request that completes; calls add up.
	// Ignored for a stream that is not on demand.
	void requestStill(uint32_t stream);
	bool setControls(const ControlSettings &settings);
	// The next frame of every H.264 stream is a keyframe, with its parameter sets.
	void requestKeyframe();
	ControlSettings getControls() const;
	Capabilities getCapabilities() const;
	// What initialize() negotiated; empty before a successful initialize().
	StreamsInfo configuration() const;

	// Reason of the last failed initialize(), empty otherwise.
	const std::string &lastError() const;
	// Cause of the last failed initialize(), SetupFailure::None otherwise.
	SetupFailure lastFailure() const;

	class Impl;

private:
	std::unique_ptr<Impl> impl_;
};

} // namespace lcam
