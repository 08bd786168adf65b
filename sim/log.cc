// Diagnostics of the simulated library, and libcamera's public logging switches: passed on to
// libcamera-base, whose own messages they govern, and followed by the simulation's messages.
#include "log.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fnmatch.h>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <libcamera/logging.h>

namespace sim {

namespace {

/* libcamera's severities, in its order; LIBCAMERA_LOG_LEVELS names them or gives 0..4. */
const char *const kSeverities[] = { "DEBUG", "INFO", "WARN", "ERROR", "FATAL" };
/* As libcamera writes them in a line: right-aligned, each in its colour. */
const char *const kSeverityNames[] = { "DEBUG", " INFO", " WARN", "ERROR", "FATAL" };
const char *const kSeverityColors[] = { "\033[1;36m", "\033[1;32m", "\033[1;33m", "\033[1;31m",
					"\033[1;35m" };
constexpr const char *kCategoryColor = "\033[1;37m";
constexpr const char *kFileColor = "\033[1;34m";
constexpr const char *kResetColor = "\033[0m";
constexpr int kDefaultSeverity = 1; /* INFO, libcamera's default for every category */

int severityOf(const std::string &name)
{
	for (int i = 0; i < 5; i++)
		if (name == kSeverities[i] || name == std::to_string(i))
			return i;
	return -1;
}

/*
 * Where the simulation's lines go and which it writes: the same switches as libcamera-base's
 * logger, read from the same environment (LIBCAMERA_LOG_LEVELS, LIBCAMERA_LOG_FILE) and set
 * by the same calls.
 */
class Logger
{
public:
	static Logger &instance()
	{
		static Logger logger;
		return logger;
	}

	std::mutex mutex;

	bool enabled(const char *category, int severity) const
	{
		if (severity >= 4)
			return true; /* fatal messages are always written, then the process ends */
		auto it = levels_.find(category);
		int level = kDefaultSeverity;
		if (it != levels_.end()) {
			level = it->second;
		} else {
			for (const auto &[pattern, value] : patterns_)
				if (fnmatch(pattern.c_str(), category, 0) == 0)
					level = value;
		}
		return severity >= level;
	}

	/* fileInfo: "file:line" of the caller. */
	void write(int severity, const char *category, const std::string &fileInfo,
		   const std::string &message)
	{
		if (target_ == LoggingTarget::None)
			return;
		if (target_ == LoggingTarget::Syslog) {
			/* The syslog daemon stamps the time: libcamera leaves it and the thread
			 * out. */
			static const int kPriorities[] = { LOG_DEBUG, LOG_INFO, LOG_WARNING,
							   LOG_ERR, LOG_CRIT };
			std::string line = std::string(kSeverityNames[severity]) + " " + category +
					   " " + fileInfo + " " + message;
			syslog(kPriorities[severity], "%s", line.c_str());
			return;
		}
		std::string line = "[" + timestamp() + "] [" + std::to_string(gettid()) + "] " +
				   (color_ ? kSeverityColors[severity] : "") +
				   kSeverityNames[severity] + " " + (color_ ? kCategoryColor : "") +
				   category + " " + (color_ ? kFileColor : "") + fileInfo + " " +
				   (color_ ? kResetColor : "") + message + "\n";
		if (target_ == LoggingTarget::Stream) {
			*stream_ << line << std::flush;
		} else {
			fputs(line.c_str(), file_);
			fflush(file_);
		}
	}

	void setColor(bool color) { color_ = color; }

	void setLevel(const std::string &category, int severity) { levels_[category] = severity; }

	void toNone() { switchTo(LoggingTarget::None); }
	void toSyslog() { switchTo(LoggingTarget::Syslog); }
	void toStream(std::ostream *stream)
	{
		switchTo(LoggingTarget::Stream);
		stream_ = stream;
	}
	bool toFile(const char *path)
	{
		FILE *file = fopen(path, "ae");
		if (!file)
			return false;
		switchTo(LoggingTarget::File);
		file_ = file;
		ownsFile_ = true;
		return true;
	}

private:
	enum class LoggingTarget { None, Syslog, Stream, File };

	Logger()
	{
		/* "category:level" entries, comma separated; the category may be a pattern. */
		if (const char *env = std::getenv("LIBCAMERA_LOG_LEVELS")) {
			std::stringstream entries(env);
			std::string entry;
			while (std::getline(entries, entry, ',')) {
				size_t colon = entry.rfind(':');
				bool bare = colon == std::string::npos;
				std::string category = bare ? "*" : entry.substr(0, colon);
				int severity = severityOf(entry.substr(bare ? 0 : colon + 1));
				if (severity >= 0 && !category.empty())
					patterns_.emplace_back(category, severity);
			}
		}
		/* As libcamera: colour on standard error unless switched off, none in a file. */
		color_ = !std::getenv("LIBCAMERA_LOG_NO_COLOR");
		const char *file = std::getenv("LIBCAMERA_LOG_FILE");
		if (file && !strcmp(file, "syslog"))
			toSyslog();
		else if (file && *file && toFile(file))
			color_ = false;
		else if (file && *file)
			file_ = stderr;
	}

	/* The steady clock as libcamera writes it: hours, then minutes, seconds, nanoseconds. */
	static std::string timestamp()
	{
		const uint64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
					    std::chrono::steady_clock::now().time_since_epoch())
					    .count();
		const uint64_t seconds = ns / 1000000000;
		char text[48];
		snprintf(text, sizeof(text), "%" PRIu64 ":%02u:%02u.%09u", seconds / 3600,
			 unsigned(seconds / 60 % 60), unsigned(seconds % 60),
			 unsigned(ns % 1000000000));
		return text;
	}

	void switchTo(LoggingTarget target)
	{
		if (ownsFile_)
			fclose(file_);
		ownsFile_ = false;
		file_ = stderr;
		target_ = target;
	}

	LoggingTarget target_ = LoggingTarget::File;
	bool color_ = false;
	FILE *file_ = stderr;
	bool ownsFile_ = false;
	std::ostream *stream_ = nullptr;
	std::map<std::string, int> levels_;
	std::vector<std::pair<std::string, int>> patterns_;
};

void writeLine(int severity, const char *category, const std::string &message, const char *file,
	       int line)
{
	Logger &logger = Logger::instance();
	std::lock_guard<std::mutex> lock(logger.mutex);
	if (!logger.enabled(category, severity))
		return;
	const char *base = file ? std::strrchr(file, '/') : nullptr;
	logger.write(severity, category,
		     std::string(base	? base + 1
				 : file ? file
					: "") +
			     ":" + std::to_string(line),
		     message);
}

/* libcamera-base's own definition of a logging switch, which this library's would hide. */
template<typename Function> Function baseFunction(const char *symbol)
{
	void *function = dlsym(RTLD_NEXT, symbol);
	return reinterpret_cast<Function>(function);
}

} /* namespace */

void logLine(const char *level, const char *category, const std::string &message, const char *file,
	     int line)
{
	int severity = severityOf(level);
	writeLine(severity < 0 ? 3 : severity, category, message, file, line);
}

void logFatal(const char *category, const std::string &message, const char *file, int line)
{
	writeLine(4, category, message, file, line);
	std::abort();
}

} /* namespace sim */

namespace libcamera {

/*
 * The simulated library carries libcamera's logging switches because it takes the place of
 * libcamera.so, which programs link them from. Each passes the call on to libcamera-base (next
 * in the lookup order), whose logger writes libcamera's own messages, and then applies it to
 * the simulation's messages too.
 */
int logSetFile(const char *path, bool color)
{
	using Function = int (*)(const char *, bool);
	static Function base = sim::baseFunction<Function>("_ZN9libcamera10logSetFileEPKcb");
	int ret = base ? base(path, color) : 0;
	sim::Logger &logger = sim::Logger::instance();
	std::lock_guard<std::mutex> lock(logger.mutex);
	if (ret == 0 && !logger.toFile(path))
		ret = -EINVAL;
	if (ret == 0)
		logger.setColor(color);
	return ret;
}

int logSetStream(std::ostream *stream, bool color)
{
	using Function = int (*)(std::ostream *, bool);
	static Function base = sim::baseFunction<Function>("_ZN9libcamera12logSetStreamEPSob");
	int ret = base ? base(stream, color) : 0;
	sim::Logger &logger = sim::Logger::instance();
	std::lock_guard<std::mutex> lock(logger.mutex);
	if (ret == 0 && stream) {
		logger.toStream(stream);
		logger.setColor(color);
	}
	return ret;
}

int logSetTarget(LoggingTarget target)
{
	using Function = int (*)(LoggingTarget);
	static Function base =
		sim::baseFunction<Function>("_ZN9libcamera12logSetTargetENS_13LoggingTargetE");
	int ret = base ? base(target) : 0;
	sim::Logger &logger = sim::Logger::instance();
	std::lock_guard<std::mutex> lock(logger.mutex);
	if (ret == 0 && target == LoggingTargetNone)
		logger.toNone();
	else if (ret == 0 && target == LoggingTargetSyslog)
		logger.toSyslog();
	return ret;
}

void logSetLevel(const char *category, const char *level)
{
	using Function = void (*)(const char *, const char *);
	static Function base = sim::baseFunction<Function>("_ZN9libcamera11logSetLevelEPKcS1_");
	if (base)
		base(category, level);
	int severity = category && level ? sim::severityOf(level) : -1;
	if (severity < 0)
		return;
	sim::Logger &logger = sim::Logger::instance();
	std::lock_guard<std::mutex> lock(logger.mutex);
	logger.setLevel(category, severity);
}

} /* namespace libcamera */
