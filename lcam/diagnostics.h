// Diagnostic lines for standard error that never hold up the thread that reports them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace lcam {

// Lines go to a writer thread through a bounded queue, so a capture thread never waits for a
// stderr pipe that nobody reads. A line that finds the queue full is dropped and counted; once
// the writer has written again it adds the line "N diagnostic lines dropped: standard error
// was not taking them".
//
// Lines of one kind (the fixed start of their text) are limited to one a second. Those left
// out are counted, and the count is written as its own line "<kind>: N more such lines left
// out" a second after the last line written, or just before the next line of that kind when
// it comes first. The texts of the lines themselves are never changed.
//
// Threads: report() from any thread takes a short lock and never waits. The writer thread
// starts with the object. Shutdown order: the destructor asks the writer to end after the
// queued lines and joins it, so an instance may only be destroyed while its descriptor takes
// writes. The process-wide instance for standard error is never destroyed: its writer may sit
// in a write that never returns, and the process may end meanwhile. At the process's exit it
// is given a short time to write what is queued.
class Diagnostics
{
public:
	using Clock = std::chrono::steady_clock;

	static constexpr size_t kMaxQueued = 64;
	static constexpr Clock::duration kInterval = std::chrono::seconds(1);

	// The instance that writes to standard error, used by the engine's threads.
	static Diagnostics &standardError();

	// Writes to fd, which the caller keeps open. now is the clock of the rate limit.
	explicit Diagnostics(int fd, std::function<Clock::time_point()> now = Clock::now);
	~Diagnostics();

	Diagnostics(const Diagnostics &) = delete;
	Diagnostics &operator=(const Diagnostics &) = delete;

	// Queues text and a newline, unless a line of the same kind went out less than a second
	// ago or the queue is full. kind is text's fixed start, e.g. "JPEG encoding failed".
	void report(const std::string &kind, const std::string &text);

	// Queues text as it is (a newline included), without the rate limit of report(): for
	// lines that are each their own kind, such as debug output. Dropped and counted when the
	// queue is full.
	void write(const std::string &text);

	// Queues the counts of left-out lines at once, then waits until everything queued has
	// been written, at most for timeout. False on timeout.
	bool flush(Clock::duration timeout);

	// Forgets the counts and the times of the lines written so far, so that the next line of
	// every kind goes out at once: for tests that check exact lines one after another.
	void forgetHistory();

private:
	struct Kind {
		Clock::time_point lastWritten;
		uint64_t leftOut = 0;
	};

	void writerLoop();
	void writeAll(const std::string &text);
	// Appends the counts of left-out lines that are due (all: every one) to out.
	bool takeSummaries(std::string *out, bool all);

	const int fd_;
	const std::function<Clock::time_point()> now_;

	std::mutex mutex_;
	std::condition_variable wake_; // a line was queued, or the writer is to end
	std::condition_variable idle_; // the queue is empty and nothing is being written
	std::deque<std::string> queue_;
	std::map<std::string, Kind> kinds_;
	uint64_t dropped_ = 0;
	bool writing_ = false;
	bool ending_ = false;
	bool writerRunning_ = false;
	std::thread writer_;
};

} // namespace lcam
