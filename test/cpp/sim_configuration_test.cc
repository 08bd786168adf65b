// The simulated camera's configurations: formats per role, validation that adjusts sizes,
// formats and stream counts, and the strides and frame sizes it fills in.
#include <optional>

#include <libcamera/formats.h>
#include <libcamera/transform.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

using ConfigurationTest = SimTest;

// Each role is asked for on its own, so the result is that role's default and not the outcome of
// several streams sharing the camera. The default must pass validate() untouched and must also be
// among the formats the stream offers, so an application can accept it without changing anything.
TEST_F(ConfigurationTest, EachRoleGetsItsFormat)
{
	start();
	struct Case {
		StreamRole role;
		PixelFormat format;
		Size size;
	} cases[] = {
		{ StreamRole::Raw, formats::SBGGR10, Size(2304, 1296) },
		{ StreamRole::StillCapture, formats::YUV420, Size(2304, 1296) },
		{ StreamRole::VideoRecording, formats::YUV420, Size(1920, 1080) },
		{ StreamRole::Viewfinder, formats::RGB888, Size(800, 600) },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.role));
		auto config = camera_->generateConfiguration({ c.role });
		ASSERT_TRUE(config);
		ASSERT_EQ(config->size(), 1u);
		EXPECT_EQ(config->at(0).pixelFormat, c.format);
		EXPECT_EQ(config->at(0).size, c.size);
		// Valid rather than Adjusted matters here: the size and format just compared are then also
		// the ones configure() would use.
		EXPECT_EQ(config->validate(), CameraConfiguration::Valid);
		auto formats = config->at(0).formats().pixelformats();
		EXPECT_NE(std::find(formats.begin(), formats.end(), c.format), formats.end());
	}
}

// The stride is the bytes of one row rounded up to the row alignment, and the frame size adds up
// the planes. For RGB888 at 50x20, 50 * 3 = 150 bytes round up to 192. For YUV420 the luma row of
// 50 becomes 64, each chroma row is half of that, 32, and there are 10 chroma rows in each of two
// planes, so the frame takes 1280 + 640 = 1920 bytes. NV12 and NV21 interleave both chroma
// components in one plane, whose rows are as long as the luma rows.
TEST_F(ConfigurationTest, ValidateFillsStrideAndFrameSize)
{
	struct Case {
		const char *scenario;
		PixelFormat format;
		Size size;
		unsigned int stride;
		unsigned int frameSize;
	} cases[] = {
		/* Rows padded to 64 bytes by default, chroma rows derived from the luma rows. */
		{ "", formats::SBGGR10, Size(2304, 1296), 4608, 4608 * 1296 },
		{ "", formats::RGB888, Size(50, 20), 192, 192 * 20 },
		{ "", formats::BGR888, Size(64, 48), 192, 192 * 48 },
		{ "", formats::XRGB8888, Size(50, 20), 256, 256 * 20 },
		{ "", formats::YUYV, Size(50, 20), 128, 128 * 20 },
		{ "", formats::YUV420, Size(50, 20), 64, 64 * 20 + 2 * 32 * 10 },
		{ "", formats::NV12, Size(50, 20), 64, 64 * 20 + 64 * 10 },
		{ "", formats::NV21, Size(50, 20), 64, 64 * 20 + 64 * 10 },
		/* Packed rows when the scenario asks for them. */
		{ R"({"cameras":[{"rowAlignment":1}]})", formats::RGB888, Size(50, 20), 150,
		  150 * 20 },
		{ R"({"cameras":[{"rowAlignment":1}]})", formats::YUV420, Size(50, 20), 50,
		  50 * 20 + 2 * 25 * 10 },
		/* An odd alignment keeps the YUV420 luma stride even, so chroma is half of it. */
		{ R"({"cameras":[{"rowAlignment":3}]})", formats::YUV420, Size(50, 20), 52,
		  52 * 20 + 2 * 26 * 10 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.format.toString() + " " + c.size.toString() + " " + c.scenario);
		start(c.scenario);
		// Only the Bayer entry starts from the raw role. The others start from a processed stream,
		// whose format and size are then overwritten.
		auto config = camera_->generateConfiguration(
			{ c.format == formats::SBGGR10 ? StreamRole::Raw
						       : StreamRole::StillCapture });
		ASSERT_TRUE(config);
		config->at(0).pixelFormat = c.format;
		config->at(0).size = c.size;
		// The colour space generated for the role belongs to the role's own format. Clearing it
		// lets validate() choose one for the new format, which does not count as an adjustment, so
		// the status below depends on format and size alone.
		config->at(0).colorSpace.reset();
		EXPECT_EQ(config->validate(), CameraConfiguration::Valid);
		EXPECT_EQ(config->at(0).stride, c.stride);
		EXPECT_EQ(config->at(0).frameSize, c.frameSize);
		// The next entry starts a new manager with its own scenario. The camera reference goes
		// first because libcamera wants cameras released before their manager goes away.
		camera_.reset();
		manager_.reset();
	}
}

// The small 640x480 sensor makes the upper bound easy to exceed. Each entry breaks one rule and
// leaves the rest of the request acceptable, so the expected result shows which correction was
// made: 101x51 loses one pixel each way because YUV420 halves both dimensions for chroma,
// 4000x3000 shrinks to the sensor, and 2x2 grows to 16x16.
TEST_F(ConfigurationTest, ValidateAdjustsWhatTheCameraCannotDo)
{
	start(R"({"cameras":[{"sensor":{"width":640,"height":480}}]})");
	struct Case {
		const char *name;
		PixelFormat format;
		Size size;
		PixelFormat expectedFormat;
		Size expectedSize;
	} cases[] = {
		{ "odd size aligned down", formats::YUV420, Size(101, 51), formats::YUV420,
		  Size(100, 50) },
		{ "bounded to the sensor", formats::RGB888, Size(4000, 3000), formats::RGB888,
		  Size(640, 480) },
		{ "raised to the minimum", formats::RGB888, Size(2, 2), formats::RGB888,
		  Size(16, 16) },
		{ "unsupported format replaced", formats::YVU420, Size(320, 240), formats::YUV420,
		  Size(320, 240) },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		auto config = camera_->generateConfiguration({ StreamRole::StillCapture });
		ASSERT_TRUE(config);
		config->at(0).pixelFormat = c.format;
		config->at(0).size = c.size;
		config->at(0).colorSpace.reset();
		EXPECT_EQ(config->validate(), CameraConfiguration::Adjusted);
		EXPECT_EQ(config->at(0).pixelFormat, c.expectedFormat);
		EXPECT_EQ(config->at(0).size, c.expectedSize);
		// Validating a second time proves that the corrected values are acceptable themselves. An
		// application that loops until the status is Valid would otherwise not finish.
		EXPECT_EQ(config->validate(), CameraConfiguration::Valid);
	}
}

// One configuration is reused for the whole list, so each format is set on top of what the
// previous validate() left behind.
TEST_F(ConfigurationTest, ProcessedStreamsOfferTheFormatsOfAnIsp)
{
	start();
	auto config = camera_->generateConfiguration({ StreamRole::VideoRecording });
	ASSERT_TRUE(config);
	std::vector<PixelFormat> offered = config->at(0).formats().pixelformats();
	for (PixelFormat format : { formats::YUV420, formats::NV12, formats::NV21, formats::YUYV,
				    formats::RGB888, formats::BGR888, formats::XRGB8888 }) {
		SCOPED_TRACE(format.toString());
		EXPECT_NE(std::find(offered.begin(), offered.end(), format), offered.end());
		config->at(0).pixelFormat = format;
		// Adjusted is accepted because other fields, such as a colour space left over from the
		// previous format, may have to change. The next check is the strict one: the format asked
		// for must survive.
		EXPECT_NE(config->validate(), CameraConfiguration::Invalid);
		EXPECT_EQ(config->at(0).pixelFormat, format);
	}
}

TEST_F(ConfigurationTest, ColourSpaceIsOneTheFramesAreDrawnIn)
{
	start();
	// This is sYCC without its Y'CbCr encoding: same primaries, transfer function and full range.
	// It is what an RGB stream reports after asking for sYCC.
	const ColorSpace rgb(ColorSpace::Primaries::Rec709, ColorSpace::TransferFunction::Srgb,
			     ColorSpace::YcbcrEncoding::None, ColorSpace::Range::Full);
	// Derived from Rec709 by dropping the encoding and widening the range, while the Rec. 709
	// transfer function stays. It therefore differs from the space above in the transfer function
	// only.
	ColorSpace rgb709 = ColorSpace::Rec709;
	rgb709.ycbcrEncoding = ColorSpace::YcbcrEncoding::None;
	rgb709.range = ColorSpace::Range::Full;
	const auto Valid = CameraConfiguration::Valid;
	const auto Adjusted = CameraConfiguration::Adjusted;
	/* One entry per stream of a VideoRecording and a Viewfinder configuration. */
	struct Stream {
		PixelFormat format;
		// An empty value means the application did not ask. The stream then takes the shared space
		// and the status stays Valid, whereas asking for a different one gives Adjusted.
		std::optional<ColorSpace> requested;
		ColorSpace applied;
	};
	struct Case {
		const char *name;
		std::vector<Stream> streams;
		CameraConfiguration::Status status;
	} cases[] = {
		{ "BT.709", { { formats::NV12, ColorSpace::Rec709, ColorSpace::Rec709 } }, Valid },
		{ "BT.601 limited",
		  { { formats::YUYV, ColorSpace::Smpte170m, ColorSpace::Smpte170m } },
		  Valid },
		{ "sYCC", { { formats::YUV420, ColorSpace::Sycc, ColorSpace::Sycc } }, Valid },
		/* BT.2020 is not drawn: the ISP falls back to sYCC, as the Raspberry Pi's does. */
		{ "BT.2020",
		  { { formats::NV12, ColorSpace::Rec2020, ColorSpace::Sycc } },
		  Adjusted },
		/* RGB carries no Y'CbCr encoding; the Y'CbCr version counts as asked. */
		{ "RGB", { { formats::XRGB8888, ColorSpace::Sycc, rgb } }, Valid },
		/* The processed streams share the first colour space given. */
		{ "shared",
		  { { formats::NV12, ColorSpace::Rec709, ColorSpace::Rec709 },
		    { formats::YUV420, ColorSpace::Sycc, ColorSpace::Rec709 } },
		  Adjusted },
		{ "shared with RGB",
		  { { formats::NV12, ColorSpace::Rec709, ColorSpace::Rec709 },
		    { formats::RGB888, std::nullopt, rgb709 } },
		  Valid },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<StreamRole> roles = { StreamRole::VideoRecording,
						  StreamRole::Viewfinder };
		// A case with one stream keeps only the VideoRecording role. Without the cut, a Viewfinder
		// stream that the case does not describe would take part in the validation and could
		// change the status.
		roles.resize(c.streams.size());
		auto config = camera_->generateConfiguration(roles);
		ASSERT_TRUE(config);
		for (size_t i = 0; i < c.streams.size(); i++) {
			config->at(i).pixelFormat = c.streams[i].format;
			// The optional is assigned even when it is empty, which clears the default colour
			// space that generateConfiguration() may have set.
			config->at(i).colorSpace = c.streams[i].requested;
		}
		EXPECT_EQ(config->validate(), c.status);
		for (size_t i = 0; i < c.streams.size(); i++)
			EXPECT_EQ(config->at(i).colorSpace, c.streams[i].applied) << i;
	}
}

/* A Bayer or monochrome format makes a raw stream whatever its role, as on a Raspberry Pi. */
TEST_F(ConfigurationTest, SensorFormatsOnAnyRoleMakeARawStream)
{
	// The formats differ from the sensor's own SBGGR10 in Bayer order, bit depth, packing or in
	// being monochrome. None is offered as such, but each still marks the stream as raw, so
	// validation replaces it with SBGGR10 instead of a processed format.
	start();
	for (PixelFormat format : { formats::SRGGB10, formats::SBGGR12, formats::SRGGB12_CSI2P,
				    formats::SBGGR8, formats::R10 }) {
		SCOPED_TRACE(format.toString());
		auto config = camera_->generateConfiguration(
			{ StreamRole::Viewfinder, StreamRole::VideoRecording });
		ASSERT_TRUE(config);
		config->at(0).pixelFormat = format;
		// 1000x600 is no sensor mode. The 576x324 mode is too small to hold it, so the next one
		// up, 1152x648, is applied.
		config->at(0).size = Size(1000, 600);
		EXPECT_EQ(config->validate(), CameraConfiguration::Adjusted);
		EXPECT_EQ(config->at(0).pixelFormat, formats::SBGGR10);
		EXPECT_EQ(config->at(0).size, Size(1152, 648));
		EXPECT_EQ(config->at(0).colorSpace, ColorSpace::Raw);
		// Only the first entry was changed, so the second must remain a processed stream. Turning
		// one stream raw must not spill over to its neighbour.
		EXPECT_EQ(config->at(1).pixelFormat, formats::YUV420);
	}
}

// A raw stream cannot be scaled, so any requested size is mapped to a mode. For 1200x700 the
// 1152x648 mode is nearer but too small in both directions, hence 2304x1296. 64x48 fits in every
// mode and gets the smallest, 576x324. 9000x9000 fits in none and gets the largest.
TEST_F(ConfigurationTest, RawStreamsComeInTheSensorsModesOnly)
{
	// The modes are listed smallest first, so the 640x480 default expected at the end cannot come
	// from simply taking the first entry.
	const char *kTwoModes =
		R"({"cameras":[{"sensor":{"width":640,"height":480,)"
		R"("modes":[{"width":320,"height":240},{"width":640,"height":480}]}}]})";
	struct Case {
		const char *scenario;
		Size requested;
		Size applied;
	} cases[] = {
		/* Default modes: the sensor, binned by 2 and by 4. */
		{ "", Size(2304, 1296), Size(2304, 1296) },
		{ "", Size(1152, 648), Size(1152, 648) },
		{ "", Size(64, 48), Size(576, 324) },
		{ "", Size(1100, 600), Size(1152, 648) },
		/* The smallest mode that holds the request, not a smaller one nearer to it. */
		{ "", Size(1200, 700), Size(2304, 1296) },
		{ "", Size(2000, 1200), Size(2304, 1296) },
		{ "", Size(9000, 9000), Size(2304, 1296) },
		{ kTwoModes, Size(300, 200), Size(320, 240) },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.requested.toString() + " " + c.scenario);
		start(c.scenario);
		auto config = camera_->generateConfiguration({ StreamRole::Raw });
		ASSERT_TRUE(config);
		config->at(0).size = c.requested;
		// Valid is expected exactly when the request already is a mode; otherwise the size changes
		// and the status has to say so.
		bool same = c.requested == c.applied;
		EXPECT_EQ(config->validate(),
			  same ? CameraConfiguration::Valid : CameraConfiguration::Adjusted);
		EXPECT_EQ(config->at(0).size, c.applied);
		camera_.reset();
		manager_.reset();
	}

	/* The stream lists the modes as its sizes, the largest as its default. */
	start(kTwoModes);
	// The colon-free order of the list matters too: sizes are compared as a whole vector, so both
	// the contents and the ascending order are fixed here.
	auto config = camera_->generateConfiguration({ StreamRole::Raw });
	ASSERT_TRUE(config);
	EXPECT_EQ(config->at(0).size, Size(640, 480));
	EXPECT_EQ(config->at(0).formats().sizes(formats::SBGGR10),
		  (std::vector<Size>{ Size(320, 240), Size(640, 480) }));
}

/*
 * As libcamera's CameraSensor: the transform from the mounting orientation (the rotation
 * property) to the one asked for is applied when it needs no transposition; otherwise the
 * image keeps the mounting orientation (Adjusted).
 */
TEST_F(ConfigurationTest, SensorFlipsButCannotTranspose)
{
	// These four are reachable from one another by horizontal and vertical flips alone. The four
	// below are likewise reachable from one another, but moving between the two groups swaps width
	// and height, which flips cannot do.
	const Orientation flips[] = { Orientation::Rotate0, Orientation::Rotate0Mirror,
				      Orientation::Rotate180, Orientation::Rotate180Mirror };
	const Orientation turns[] = { Orientation::Rotate90, Orientation::Rotate270,
				      Orientation::Rotate90Mirror, Orientation::Rotate270Mirror };
	const struct {
		const char *scenario;
		Orientation mount;
	} mounts[] = {
		{ R"({"cameras":[{}]})", Orientation::Rotate0 },
		{ R"({"cameras":[{"rotation":180}]})", Orientation::Rotate180 },
		{ R"({"cameras":[{"rotation":90}]})", Orientation::Rotate90 },
	};
	for (const auto &m : mounts) {
		SCOPED_TRACE(m.scenario);
		start(m.scenario);
		// Only the mount turned by 90 degrees belongs to the second group, which reverses which
		// requests can be met.
		const bool quarter = m.mount == Orientation::Rotate90;
		for (bool turn : { false, true }) {
			// The conditional yields a reference to one of the arrays, which works in a range loop
			// only while both have the same type and length. Adding an orientation to one array
			// alone breaks the build.
			for (Orientation o : turn ? turns : flips) {
				SCOPED_TRACE(static_cast<int>(o));
				auto config = camera_->generateConfiguration(
					{ StreamRole::StillCapture });
				ASSERT_TRUE(config);
				config->orientation = o;
				/* From a quarter-turned mount the flips need the transposition. */
				const bool kept = turn == quarter;
				EXPECT_EQ(config->validate(), kept ? CameraConfiguration::Valid
								   : CameraConfiguration::Adjusted);
				// On an upright mount Rotate180 is kept and Rotate90 comes back as Rotate0. On the
				// mount turned by 90 degrees Rotate270 is kept, while Rotate0 comes back as
				// Rotate90.
				EXPECT_EQ(config->orientation, kept ? o : m.mount);
			}
		}
		camera_.reset();
		manager_.reset();
	}
}

/*
 * uvcvideo's validate(): four buffers whatever was asked, MJPEG with no row stride and the
 * device's buffer size, YUYV in packed rows.
 */
TEST_F(ConfigurationTest, UsbCameraGivesBuffersAndSizesAsV4l2Does)
{
	// Both formats end up with 640 * 480 * 2 = 614400 bytes per buffer. For YUYV that is the
	// packed row of 1280 bytes times 480 rows; for MJPEG it is only room for a compressed frame,
	// so the stride is 0 and cannot be used to find rows.
	start(R"({"cameras":[{"pipeline":"uvc"}]})");
	const struct {
		PixelFormat format;
		unsigned int stride;
		unsigned int frameSize;
	} cases[] = {
		{ formats::MJPEG, 0, 640 * 480 * 2 },
		{ formats::YUYV, 640 * 2, 640 * 480 * 2 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format.toString());
		auto config = camera_->generateConfiguration({ StreamRole::Viewfinder });
		ASSERT_TRUE(config);
		config->at(0).pixelFormat = c.format;
		config->at(0).size = Size(640, 480);
		// Two is asked for so that the four expected below can only come from validate(). The
		// status stays Valid all the same: a changed buffer count is not reported as an
		// adjustment, so callers have to read the count back.
		config->at(0).bufferCount = 2;
		EXPECT_EQ(config->validate(), CameraConfiguration::Valid);
		EXPECT_EQ(config->at(0).bufferCount, 4u);
		EXPECT_EQ(config->at(0).stride, c.stride);
		EXPECT_EQ(config->at(0).frameSize, c.frameSize);
	}
}

TEST_F(ConfigurationTest, UsbCameraNeitherFlipsNorRotates)
{
	start(R"({"cameras":[{"pipeline":"uvc","sensor":{"width":1280,"height":720}}]})");
	auto config = camera_->generateConfiguration({ StreamRole::Viewfinder });
	ASSERT_TRUE(config);
	// A rotation by 180 degrees needs only flips, and a sensor camera mounted upright would grant
	// it. The USB camera refuses even this and falls back to Rotate0.
	config->orientation = Orientation::Rotate180;
	EXPECT_EQ(config->validate(), CameraConfiguration::Adjusted);
	EXPECT_EQ(config->orientation, Orientation::Rotate0);
}

TEST_F(ConfigurationTest, UsbCameraReportsTheScenariosColourSpace)
{
	// Without a key in the scenario the camera reports sRGB transfer with Rec. 601 encoding in
	// limited range. This is sYCC except for the range, so the two entries tell the default from
	// the override by that field alone.
	const std::pair<const char *, ColorSpace> cases[] = {
		{ R"({"cameras":[{"pipeline":"uvc"}]})",
		  ColorSpace{ ColorSpace::Primaries::Rec709, ColorSpace::TransferFunction::Srgb,
			      ColorSpace::YcbcrEncoding::Rec601, ColorSpace::Range::Limited } },
		{ R"({"cameras":[{"pipeline":"uvc","colorSpace":"sYCC"}]})", ColorSpace::Sycc },
	};
	for (const auto &[scenario, space] : cases) {
		SCOPED_TRACE(scenario);
		start(scenario);
		auto config = camera_->generateConfiguration({ StreamRole::Viewfinder });
		ASSERT_TRUE(config);
		// The status is ignored on purpose, as only the reported colour space is under test.
		// Nothing is requested here, so the value comes from the camera.
		config->validate();
		EXPECT_EQ(config->at(0).colorSpace, space);
		camera_.reset();
		manager_.reset();
	}
}

TEST_F(ConfigurationTest, RawRoleWithAProcessedFormatBecomesProcessed)
{
	/* The format decides whether a stream is raw, as in libcamera's pipelines. */
	start();
	auto config = camera_->generateConfiguration({ StreamRole::Raw });
	ASSERT_TRUE(config);
	config->at(0).pixelFormat = formats::RGB888;
	// The generated colour space was meant for a raw stream. Clearing it keeps it from influencing
	// the status, which is to depend on the format change only.
	config->at(0).colorSpace.reset();
	EXPECT_EQ(config->validate(), CameraConfiguration::Valid);
	EXPECT_EQ(config->at(0).pixelFormat, formats::RGB888);
}

// The limits count raw and processed streams separately, not the total. Two raw streams fail in
// the first case and three processed ones in the second, while the last configuration also has
// three streams and passes with one raw and two processed.
TEST_F(ConfigurationTest, MoreStreamsThanTheCameraGivesAreInvalid)
{
	start();
	const std::vector<std::vector<StreamRole>> cases = {
		{ StreamRole::Raw, StreamRole::StillCapture, StreamRole::Raw },
		/* Three GStreamer pads: three processed streams of a camera that gives two. */
		{ StreamRole::VideoRecording, StreamRole::VideoRecording,
		  StreamRole::VideoRecording },
	};
	for (const std::vector<StreamRole> &roles : cases) {
		auto config = camera_->generateConfiguration(roles);
		ASSERT_TRUE(config);
		// generateConfiguration() hands out more entries than the camera can run; the refusal
		// comes from validate(). An application must therefore validate even a configuration it
		// has not touched.
		ASSERT_EQ(config->size(), roles.size());
		EXPECT_EQ(config->validate(), CameraConfiguration::Invalid);
		/* Nothing was dropped: every entry the application made is still there. */
		EXPECT_EQ(config->size(), roles.size());
		// libcamera accepts configure() only from an acquired camera, so acquiring first makes
		// sure that the error comes from the configuration. The release below lets the next round
		// acquire the same camera again.
		ASSERT_EQ(camera_->acquire(), 0);
		EXPECT_EQ(camera_->configure(config.get()), -EINVAL);
		ASSERT_EQ(camera_->release(), 0);
	}
	auto most = camera_->generateConfiguration(
		{ StreamRole::Raw, StreamRole::StillCapture, StreamRole::Viewfinder });
	ASSERT_TRUE(most);
	EXPECT_EQ(most->validate(), CameraConfiguration::Valid);
}

TEST_F(ConfigurationTest, ProcessedStreamLimitComesFromTheScenario)
{
	start(R"({"cameras":[{"processedStreams":3}]})");
	auto config = camera_->generateConfiguration(
		{ StreamRole::StillCapture, StreamRole::StillCapture, StreamRole::StillCapture });
	ASSERT_TRUE(config);
	EXPECT_EQ(config->validate(), CameraConfiguration::Valid);
	ASSERT_EQ(camera_->acquire(), 0);
	EXPECT_EQ(camera_->configure(config.get()), 0);
	// A set exposes both possible mistakes: two entries sharing a stream would leave fewer than
	// three elements, and an entry without a stream would show up as a null pointer.
	std::set<Stream *> streams;
	for (const StreamConfiguration &cfg : *config)
		streams.insert(cfg.stream());
	EXPECT_EQ(streams.size(), 3u);
	EXPECT_EQ(streams.count(nullptr), 0u);
}

TEST_F(ConfigurationTest, EmptyConfigurationIsInvalidAndCannotBeApplied)
{
	start();
	// No roles give an empty configuration object, not a null pointer. Applications use this to
	// add their own entries, and only validating it without any is an error.
	auto config = camera_->generateConfiguration({});
	ASSERT_TRUE(config);
	EXPECT_TRUE(config->empty());
	EXPECT_EQ(config->validate(), CameraConfiguration::Invalid);
	// With the camera acquired, the two -EINVAL results below are about the argument and not about
	// the camera's state.
	ASSERT_EQ(camera_->acquire(), 0);
	EXPECT_EQ(camera_->configure(config.get()), -EINVAL);
	EXPECT_EQ(camera_->configure(nullptr), -EINVAL);
}

TEST_F(ConfigurationTest, ConfigureAssignsStreamsAndTracesThem)
{
	start();
	// The count of 6 is passed to show up again as bufferCount in the traced line below.
	auto config = configure({ StreamRole::Raw, StreamRole::StillCapture }, 6);
	ASSERT_TRUE(config);
	EXPECT_NE(config->at(0).stream(), nullptr);
	EXPECT_NE(config->at(1).stream(), nullptr);
	EXPECT_NE(config->at(0).stream(), config->at(1).stream());
	// The stream keeps the configuration applied to it, so code holding only the stream can still
	// find its size.
	EXPECT_EQ(config->at(1).stream()->configuration().size, config->at(1).size);
	auto lines = trace("configure");
	ASSERT_EQ(lines.size(), 1u);
	// The raw numbers follow from two bytes per 10-bit sample: 2304 * 2 = 4608 bytes per row,
	// already a multiple of 64, and 4608 * 1296 = 5971968 per frame. The search covers a whole run
	// of keys, so their order in the trace is fixed as well.
	EXPECT_NE(
		lines[0].find(
			R"({"role":"Raw","pixelFormat":"BG10","format":"SBGGR10","width":2304,"height":1296,)"
			R"("stride":4608,"frameSize":5971968,"bufferCount":6})"),
		std::string::npos)
		<< lines[0];
	EXPECT_NE(lines[0].find(R"({"role":"StillCapture","pixelFormat":"YU12")"),
		  std::string::npos)
		<< lines[0];
}

TEST_F(ConfigurationTest, StreamConfigurationPrintsSizeAndFormat)
{
	start();
	auto config = camera_->generateConfiguration({ StreamRole::Viewfinder });
	ASSERT_TRUE(config);
	// Calling rfind() with position 0 tests for a prefix, so whatever the string appends after
	// size and format is left open.
	EXPECT_EQ(config->at(0).toString().rfind("800x600-RGB888", 0), 0u)
		<< config->at(0).toString();
	EXPECT_EQ(PixelFormat::fromString("YUV420"), formats::YUV420);
	EXPECT_EQ(formats::SBGGR10.toString(), "SBGGR10");
}

/* ColorSpace::adjust() by the format's colour encoding, as libcamera's: MJPEG is Y'CbCr. */
TEST(ColorSpaceTest, AdjustFollowsTheFormatsColourEncoding)
{
	// Rec. 709 without an encoding, which a Y'CbCr format cannot use. Adjusting it for NV12 must
	// fill in the Rec. 709 encoding and so give ColorSpace::Rec709.
	const ColorSpace none709{ ColorSpace::Primaries::Rec709,
				  ColorSpace::TransferFunction::Rec709,
				  ColorSpace::YcbcrEncoding::None, ColorSpace::Range::Limited };
	// The result for RGB888 when given Rec709: the encoding is dropped and the range becomes full,
	// while primaries and transfer function stay.
	const ColorSpace rgbOf709{ ColorSpace::Primaries::Rec709,
				   ColorSpace::TransferFunction::Rec709,
				   ColorSpace::YcbcrEncoding::None, ColorSpace::Range::Full };
	const struct {
		PixelFormat format;
		ColorSpace given;
		ColorSpace adjusted;
		bool changed;
	} cases[] = {
		{ formats::SBGGR10, ColorSpace::Sycc, ColorSpace::Raw, true },
		{ formats::SRGGB12_CSI2P, ColorSpace::Raw, ColorSpace::Raw, false },
		{ formats::MJPEG, ColorSpace::Sycc, ColorSpace::Sycc, false },
		{ formats::MJPEG, ColorSpace::Srgb, ColorSpace::Sycc, true },
		{ formats::NV12, none709, ColorSpace::Rec709, true },
		{ formats::RGB888, ColorSpace::Rec709, rgbOf709, true },
		{ formats::RGB888, ColorSpace::Srgb, ColorSpace::Srgb, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format.toString() + " " + c.given.toString());
		ColorSpace space = c.given;
		// adjust() changes the object in place and returns whether it had to, so it works on a
		// copy of the table entry. Both the flag and the resulting value are checked.
		EXPECT_EQ(space.adjust(c.format), c.changed);
		EXPECT_EQ(space, c.adjusted);
	}
}

/*
 * StreamFormats as libcamera answers: discrete sizes give a range of steps 0 (it was generated
 * and holds sizes the stream does not offer), a range lists the common sizes it contains, and
 * several ranges of one format list none.
 */
TEST(StreamFormatsTest, RangesAndSizesAsLibcameraBuildsThem)
{
	const PixelFormat f = formats::YUYV;
	// The sizes are given out of order, so the sorted list expected below shows that StreamFormats
	// orders them itself.
	StreamFormats discrete({ { f,
				   { SizeRange(Size(640, 480)), SizeRange(Size(320, 240)),
				     SizeRange(Size(1920, 1080)) } } });
	SizeRange range = discrete.range(f);
	EXPECT_EQ(range.min, Size(320, 240));
	EXPECT_EQ(range.max, Size(1920, 1080));
	EXPECT_EQ(range.hStep, 0u);
	EXPECT_EQ(range.vStep, 0u);
	EXPECT_EQ(discrete.sizes(f),
		  (std::vector<Size>{ Size(320, 240), Size(640, 480), Size(1920, 1080) }));

	/* Steps of 40 from 600x400 leave out 768 wide, 576 high and all of 1024 wide. */
	StreamFormats stepped({ { f, { SizeRange(Size(600, 400), Size(1024, 800), 40, 40) } } });
	EXPECT_EQ(stepped.range(f).hStep, 40u);
	// Each listed size lies a whole number of steps from the minimum: 800x600 is 5 steps of 40 in
	// both directions, and 960x640 is 9 steps wide and 6 high. The maximum width of 1024 is 424
	// above the minimum, which is not a multiple of 40.
	EXPECT_EQ(stepped.sizes(f), (std::vector<Size>{ Size(640, 480), Size(720, 480),
							Size(800, 600), Size(960, 640) }));

	StreamFormats ambiguous({ { f,
				    { SizeRange(Size(16, 16), Size(64, 64)),
				      SizeRange(Size(128, 128), Size(256, 256)) } } });
	EXPECT_TRUE(ambiguous.sizes(f).empty());
	// Asking about a format that is not held gives an empty list, not an error.
	EXPECT_TRUE(discrete.sizes(formats::NV12).empty());
}

} /* namespace */
} /* namespace simtest */
