// Tests of the diagnostic writer: one line a second per kind, counts of those left out, and
// reporters that never wait for a descriptor nobody reads.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/diagnostics.h"

using lcam::Diagnostics;
using namespace std::chrono_literals;

namespace {

constexpr auto kWaitLimit = 30s;

// A pipe whose write end the writer gets; the test reads the other end.
class Pipe
{
public:
	Pipe() { EXPECT_EQ(pipe(fds_), 0); }
	~Pipe()
	{
		close(fds_[0]);
		close(fds_[1]);
	}

	int writeEnd() const { return fds_[1]; }

	// Fills the pipe to the brim, leaving the write end blocking.
	void fill()
	{
		const int flags = fcntl(fds_[1], F_GETFL);
		fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
		const std::string chunk(4096, 'x');
		while (write(fds_[1], chunk.data(), chunk.size()) > 0) {
		}
		while (write(fds_[1], "x", 1) == 1) {
		}
		fcntl(fds_[1], F_SETFL, flags);
	}

	// Reads what has arrived until text holds `until`, or the wait limit passes.
	std::string readUntil(const std::string &until)
	{
		const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
		while (text_.find(until) == std::string::npos &&
		       std::chrono::steady_clock::now() < deadline) {
			pollfd ready{ fds_[0], POLLIN, 0 };
			if (poll(&ready, 1, 100) <= 0)
				continue;
			char buffer[65536];
			const ssize_t n = read(fds_[0], buffer, sizeof(buffer));
			if (n > 0)
				text_.append(buffer, size_t(n));
		}
		return text_;
	}

	// Reads everything the pipe holds now.
	std::string readAll()
	{
		pollfd ready{ fds_[0], POLLIN, 0 };
		char buffer[65536];
		while (poll(&ready, 1, 0) > 0) {
			const ssize_t n = read(fds_[0], buffer, sizeof(buffer));
			if (n <= 0)
				break;
			text_.append(buffer, size_t(n));
		}
		return text_;
	}

private:
	int fds_[2];
	std::string text_;
};

// A clock the test moves by hand.
struct ManualClock {
	std::atomic<Diagnostics::Clock::rep> ticks{
		Diagnostics::Clock::now().time_since_epoch().count()
	};

	Diagnostics::Clock::time_point now() const
	{
		return Diagnostics::Clock::time_point(Diagnostics::Clock::duration(ticks.load()));
	}
	void advance(Diagnostics::Clock::duration by) { ticks += by.count(); }
};

TEST(Diagnostics, WritesOneLineASecondPerKindAndCountsTheOthers)
{
	Pipe pipe;
	ManualClock clock;
	std::string text;
	{
		Diagnostics diagnostics(pipe.writeEnd(), [&] { return clock.now(); });
		for (int i = 0; i < 5; i++)
			diagnostics.report("Queue nearly full",
					   "Queue nearly full (" + std::to_string(i) + ")");
		diagnostics.report("Encoding failed", "Encoding failed: odd size");
		clock.advance(400ms);
		diagnostics.report("Queue nearly full", "Queue nearly full (5)");
		// A second after the last line written, the next one goes out after its count.
		clock.advance(700ms);
		diagnostics.report("Queue nearly full", "Queue nearly full (6)");
		diagnostics.report("Encoding failed", "Encoding failed: bad quality");
		ASSERT_TRUE(diagnostics.flush(kWaitLimit));
		text = pipe.readUntil("bad quality\n");
	}
	EXPECT_EQ(text, "Queue nearly full (0)\n"
			"Encoding failed: odd size\n"
			"Queue nearly full: 5 more such lines left out\n"
			"Queue nearly full (6)\n"
			"Encoding failed: bad quality\n");
}

// A writer held up past the second of a count writes the lines queued before it first: the
// count is of lines left out after them.
TEST(Diagnostics, LinesQueuedBeforeACountFellDueGoOutBeforeIt)
{
	Pipe pipe;
	pipe.fill();
	ManualClock clock;
	std::string text;
	{
		Diagnostics diagnostics(pipe.writeEnd(), [&] { return clock.now(); });
		diagnostics.report("Queue nearly full", "Queue nearly full (0)");
		diagnostics.report("Queue nearly full", "Queue nearly full (1)");
		diagnostics.report("Encoding failed", "Encoding failed: odd size");
		// The writer is in its write of the first line, to a full pipe, while the count's
		// second goes by.
		clock.advance(1500ms);
		text = pipe.readUntil("lines left out\n");
	}
	text = text.substr(text.find_first_not_of('x'));
	EXPECT_EQ(text, "Queue nearly full (0)\n"
			"Encoding failed: odd size\n"
			"Queue nearly full: 1 more such lines left out\n");
}

TEST(Diagnostics, CountOfLinesLeftOutGoesOutASecondLaterWithoutAnotherLine)
{
	Pipe pipe;
	ManualClock clock;
	Diagnostics diagnostics(pipe.writeEnd(), [&] { return clock.now(); });
	for (int i = 0; i < 3; i++)
		diagnostics.report("Queue nearly full",
				   "Queue nearly full (" + std::to_string(i) + ")");
	EXPECT_EQ(pipe.readUntil("(0)\n"), "Queue nearly full (0)\n");
	clock.advance(1s);
	EXPECT_EQ(pipe.readUntil("left out\n"),
		  "Queue nearly full (0)\nQueue nearly full: 2 more such lines left out\n");
	// Flushing finds nothing more to write.
	EXPECT_TRUE(diagnostics.flush(kWaitLimit));
}

TEST(Diagnostics, CountGoesOutAlsoWhenTheWriterWasIdleBeforeTheLinesLeftOut)
{
	Pipe pipe;
	ManualClock clock;
	Diagnostics diagnostics(pipe.writeEnd(), [&] { return clock.now(); });
	diagnostics.report("Queue nearly full", "Queue nearly full (0)");
	// The first line is out and the writer, with nothing left to do, sleeps.
	EXPECT_EQ(pipe.readUntil("(0)\n"), "Queue nearly full (0)\n");
	ASSERT_TRUE(diagnostics.flush(kWaitLimit));
	for (int i = 1; i < 3; i++)
		diagnostics.report("Queue nearly full",
				   "Queue nearly full (" + std::to_string(i) + ")");
	clock.advance(1s);
	EXPECT_EQ(pipe.readUntil("left out\n"),
		  "Queue nearly full (0)\nQueue nearly full: 2 more such lines left out\n");
	EXPECT_TRUE(diagnostics.flush(kWaitLimit));
}

TEST(Diagnostics, AStalledDescriptorNeverHoldsUpReportersAndDropsAreCounted)
{
	Pipe pipe;
	pipe.fill();

	constexpr int kLines = 5000;
	auto diagnostics = std::make_unique<Diagnostics>(pipe.writeEnd());
	// Every line is of its own kind, so none is left out by the rate limit.
	std::future<void> reporting = std::async(std::launch::async, [&] {
		for (int i = 0; i < kLines; i++)
			diagnostics->report("line " + std::to_string(i),
					    "line " + std::to_string(i));
	});
	ASSERT_EQ(reporting.wait_for(kWaitLimit), std::future_status::ready)
		<< "report() waited for a descriptor that nobody reads";

	// Once read, the pipe takes the lines the writer held and queued, and the count of those
	// dropped meanwhile.
	const std::string dropped = " diagnostic lines dropped: standard error was not taking them";
	pipe.readUntil(dropped);
	ASSERT_TRUE(diagnostics->flush(kWaitLimit));
	diagnostics.reset();
	std::string text = pipe.readAll();
	text.erase(0, text.find_first_not_of('x'));

	std::vector<std::string> lines;
	for (size_t pos = 0; pos < text.size();) {
		const size_t end = text.find('\n', pos);
		ASSERT_NE(end, std::string::npos) << "unfinished line";
		lines.push_back(text.substr(pos, end - pos));
		pos = end + 1;
	}
	// Lines go out in order, and every line is either written or counted as dropped.
	int written = 0;
	long countedDrops = 0;
	int last = -1;
	for (const std::string &line : lines) {
		if (line.size() > dropped.size() &&
		    line.compare(line.size() - dropped.size(), dropped.size(), dropped) == 0) {
			countedDrops += std::stol(line);
			continue;
		}
		ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
		const int number = std::stoi(line.substr(5));
		EXPECT_GT(number, last);
		last = number;
		written++;
	}
	// At least what the writer held and the queue's bound went out.
	EXPECT_GE(written, int(Diagnostics::kMaxQueued));
	EXPECT_GT(countedDrops, 0);
	EXPECT_EQ(countedDrops + written, kLines);
}

} // namespace
