// Diagnostic lines for standard error: rate limit per kind, bounded queue, writer thread.
#include "lcam/diagnostics.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <system_error>
#include <unistd.h>

#include "lcam/thread_name.h"

namespace lcam {

namespace {

// How long the process's exit waits for queued lines to reach standard error.
constexpr auto kExitFlush = std::chrono::milliseconds(500);
// How often the writer looks for counts of left-out lines that are due.
constexpr auto kSummaryPoll = std::chrono::milliseconds(100);

std::string summaryLine(const std::string &kind, uint64_t leftOut)
{
	return kind + ": " + std::to_string(leftOut) + " more such lines left out\n";
}

} // namespace

Diagnostics &Diagnostics::standardError()
{
	// Never destroyed: its writer may be blocked for good in a write to a stalled pipe.
	static Diagnostics *const instance = [] {
		Diagnostics *created = new Diagnostics(STDERR_FILENO);
		std::atexit([] { standardError().flush(kExitFlush); });
		return created;
	}();
	return *instance;
}

Diagnostics::Diagnostics(int fd, std::function<Clock::time_point()> now)
	: fd_(fd), now_(std::move(now))
{
	try {
		writer_ = std::thread(&Diagnostics::writerLoop, this);
		nameThread(writer_, "lcam-diag");
		writerRunning_ = true;
	} catch (const std::system_error &) {
		// Without a writer every line is dropped: waiting for one would block the reporter.
	}
}

Diagnostics::~Diagnostics()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		ending_ = true;
	}
	wake_.notify_all();
	if (writer_.joinable())
		writer_.join();
}

void Diagnostics::report(const std::string &kind, const std::string &text)
{
	const Clock::time_point now = now_();
	{
		std::lock_guard<std::mutex> lock(mutex_);
		Kind &state = kinds_[kind];
		if (state.lastWritten != Clock::time_point() &&
		    now - state.lastWritten < kInterval) {
			// The first line left out wakes a writer that sleeps without a timeout, so
			// that it looks for the count when its second is over.
			if (state.leftOut++ != 0)
				return;
		} else {
			if (!writerRunning_ || queue_.size() >= kMaxQueued) {
				// Its count of left-out lines stays, to go out with a later line.
				++dropped_;
				return;
			}
			std::string entry =
				state.leftOut ? summaryLine(kind, state.leftOut) : std::string();
			entry += text;
			entry += '\n';
			queue_.push_back(std::move(entry));
			state.lastWritten = now;
			state.leftOut = 0;
		}
	}
	wake_.notify_one();
}

void Diagnostics::write(const std::string &text)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (!writerRunning_ || queue_.size() >= kMaxQueued) {
			++dropped_;
			return;
		}
		queue_.push_back(text);
	}
	wake_.notify_one();
}

bool Diagnostics::flush(Clock::duration timeout)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (!writerRunning_)
		return queue_.empty();
	// Counts of left-out lines go out now, whether or not their second is over.
	std::string counts;
	if (takeSummaries(&counts, true)) {
		queue_.push_back(std::move(counts));
		wake_.notify_one();
	}
	return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

void Diagnostics::forgetHistory()
{
	std::lock_guard<std::mutex> lock(mutex_);
	kinds_.clear();
	dropped_ = 0;
}

bool Diagnostics::takeSummaries(std::string *out, bool all)
{
	const Clock::time_point now = now_();
	for (auto &[kind, state] : kinds_) {
		if (!state.leftOut || (!all && now - state.lastWritten < kInterval))
			continue;
		*out += summaryLine(kind, state.leftOut);
		// The next line of the kind still goes out a second after the last one did.
		state.leftOut = 0;
	}
	return !out->empty();
}

void Diagnostics::writerLoop()
{
	std::unique_lock<std::mutex> lock(mutex_);
	while (true) {
		// Lines already queued go out first: a count that fell due since was of lines
		// left out after them, and a later line of its kind carries it anyway.
		std::string text;
		if (!queue_.empty()) {
			text = std::move(queue_.front());
			queue_.pop_front();
		} else {
			takeSummaries(&text, ending_);
		}

		if (!text.empty()) {
			writing_ = true;
			lock.unlock();
			writeAll(text);
			lock.lock();
			// Standard error has taken a write again: say what it could not take
			// before.
			if (dropped_) {
				text = std::to_string(dropped_) +
				       " diagnostic lines dropped: standard error was not taking "
				       "them\n";
				dropped_ = 0;
				lock.unlock();
				writeAll(text);
				lock.lock();
			}
			writing_ = false;
			continue;
		}

		idle_.notify_all();
		if (ending_)
			return;
		bool countsPending = false;
		for (const auto &[kind, state] : kinds_)
			countsPending = countsPending || state.leftOut;
		if (countsPending)
			wake_.wait_for(lock, kSummaryPoll);
		else
			wake_.wait(lock);
	}
}

void Diagnostics::writeAll(const std::string &text)
{
	const char *data = text.data();
	size_t left = text.size();
	while (left) {
		const ssize_t written = ::write(fd_, data, left);
		if (written > 0) {
			data += written;
			left -= size_t(written);
			continue;
		}
		if (written < 0 && errno == EINTR)
			continue;
		// A descriptor that another user of it made non-blocking: wait here, in the writer.
		if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			pollfd ready{ fd_, POLLOUT, 0 };
			if (::poll(&ready, 1, -1) >= 0 && !(ready.revents & (POLLERR | POLLNVAL)))
				continue;
		}
		// Closed or broken: the line cannot go anywhere.
		return;
	}
}

} // namespace lcam
