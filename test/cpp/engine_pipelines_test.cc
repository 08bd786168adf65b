// Stream configuration on pipelines that adjust what the engine asks for: the raw stream takes
// any format, size and stride; NV12, NV21 and XRGB8888 stand in for YUV420 and RGB888; any
// other format is refused with a reason naming the stream and both formats.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/camera_manager.h"

#include "engine_fixture.h"

namespace {

using enginetest::Json;
using lcam::StreamType;

class EnginePipelines : public enginetest::SimTest
{
};

struct Applied {
	std::string format;
	uint32_t width, height, stride;
};

TEST_F(EnginePipelines, AdjustedFormatsSizesAndStridesTheCopyCanReadAreTaken)
{
	const struct {
		const char *scenario;
		Applied raw, jpeg, rgb;
	} cases[] = {
		// 10-bit unpacked raw becomes 16-bit; processed widths in 16-pixel steps, rows in
		// 64-byte steps.
		{ R"({"cameras":[{"pipeline":"raw16"}]})",
		  { "SBGGR16", 2304, 1296, 4608 },
		  { "YUV420", 96, 60, 128 },
		  { "RGB888", 96, 60, 320 } },
		// Packed CSI-2 raw: 5 bytes per 4 samples, rows in 32-byte steps (and the camera's
		// 64-byte rows, as every stream here).
		{ R"({"cameras":[{"pipeline":"packedRaw"}]})",
		  { "SBGGR10_CSI2P", 2304, 1296, 2880 },
		  { "YUV420", 100, 60, 128 },
		  { "RGB888", 100, 60, 320 } },
		{ R"({"cameras":[{"pipeline":"semiPlanar"}]})",
		  { "SBGGR10", 2304, 1296, 4608 },
		  { "NV12", 100, 60, 128 },
		  { "XRGB8888", 100, 60, 448 } },
		{ R"({"cameras":[{"processedFormats":["NV21","XRGB8888"]}]})",
		  { "SBGGR10", 2304, 1296, 4608 },
		  { "NV21", 100, 60, 128 },
		  { "XRGB8888", 100, 60, 448 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.scenario);
		nextCamera(c.scenario);
		{
			lcam::CameraManager engine;
			testing::internal::CaptureStderr();
			const bool ok = engine.initialize(enginetest::streamsConfig(
				{ { StreamType::Jpeg, 100, 60 }, { StreamType::Rgb, 100, 60 } }));
			// Nothing but libcamera's own INFO lines (its version, the configuration,
			// the Raspberry Pi handler's devices and sensor format), in its colours.
			std::istringstream err(testing::internal::GetCapturedStderr());
			const std::regex colour("\x1b\\[[0-9;]*m");
			const std::regex info(" INFO (Camera|RPI) ");
			for (std::string line; std::getline(err, line);)
				EXPECT_TRUE(std::regex_search(std::regex_replace(line, colour, ""),
							      info))
					<< line;
			ASSERT_TRUE(ok);
		}
		std::vector<Json> configured = events("configure");
		ASSERT_EQ(configured.size(), 1u);
		const Json &streams = configured[0]["streams"];
		ASSERT_EQ(streams.array.size(), 3u);
		const Applied *expected[] = { &c.raw, &c.jpeg, &c.rgb };
		for (size_t i = 0; i < 3; ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(streams[i]["format"].string, expected[i]->format);
			EXPECT_EQ(streams[i]["width"].number, expected[i]->width);
			EXPECT_EQ(streams[i]["height"].number, expected[i]->height);
			EXPECT_EQ(streams[i]["stride"].number, expected[i]->stride);
		}
	}
}

TEST_F(EnginePipelines, FormatsTheCopyCannotReadFailWithTheStreamAndBothFormats)
{
	const struct {
		const char *scenario;
		const char *line;
	} cases[] = {
		{ R"({"cameras":[{"processedFormats":["BGR888","RGB888"]}]})",
		  "Stream 1 (jpeg): asked for YUV420, the camera offers BGR888, which cannot be "
		  "delivered" },
		{ R"({"cameras":[{"processedFormats":["YUV420","BGR888"]}]})",
		  "Stream 2 (rgb): asked for RGB888, the camera offers BGR888, which cannot be "
		  "delivered" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.scenario);
		scenario(c.scenario);
		lcam::CameraManager engine;
		testing::internal::CaptureStderr();
		EXPECT_FALSE(engine.initialize(enginetest::streamsConfig(
			{ { StreamType::Jpeg, 64, 48 }, { StreamType::Rgb, 64, 48 } })));
		const std::string err = testing::internal::GetCapturedStderr();
		// The reason is the engine's, for the caller to report; stderr has none of it.
		EXPECT_EQ(engine.lastError(), c.line);
		EXPECT_EQ(err.find("which cannot be delivered"), std::string::npos) << err;
	}
}

} // namespace
