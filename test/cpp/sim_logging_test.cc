// The simulated camera's messages follow libcamera's logging switches: the stream or file they
// go to, no target at all, and each category's level.
#include <regex>
#include <sstream>

#include <libcamera/logging.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

class LoggingTest : public SimTest
{
protected:
	void TearDown() override
	{
		logSetLevel("Camera", "INFO");
		logSetTarget(LoggingTargetNone);
		SimTest::TearDown();
	}

	/* Makes the camera refuse a start, which it logs as an error of category Camera. */
	void refuseStart()
	{
		ASSERT_EQ(camera_->acquire(), 0);
		EXPECT_EQ(camera_->start(), -EACCES);
		ASSERT_EQ(camera_->release(), 0);
	}
};

TEST_F(LoggingTest, MessagesFollowTheStreamTargetAndLevelLibcameraIsGiven)
{
	start();
	std::ostringstream stream;
	ASSERT_EQ(logSetStream(&stream), 0);
	refuseStart();
	/* libcamera's line: time, thread, level, category, the source's file:line, message. */
	EXPECT_TRUE(std::regex_search(
		stream.str(),
		std::regex(
			"^\\[[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{9}\\] \\[[0-9]+\\] ERROR Camera "
			"camera\\.cc:[0-9]+ Camera in Acquired state trying start\\(\\) requiring "
			"state Configured\n")))
		<< stream.str();

	/* Above the message's level, the category is quiet. */
	stream.str("");
	logSetLevel("Camera", "FATAL");
	refuseStart();
	EXPECT_EQ(stream.str(), "");
	logSetLevel("Camera", "ERROR");
	refuseStart();
	EXPECT_NE(stream.str(), "");

	/* No target: nothing is written anywhere. */
	stream.str("");
	ASSERT_EQ(logSetTarget(LoggingTargetNone), 0);
	testing::internal::CaptureStderr();
	refuseStart();
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(stream.str(), "");
}

} /* namespace */
} /* namespace simtest */
