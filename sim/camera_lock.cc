// The lock file per camera id that stands for a board's exclusive device nodes.
#include "camera_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

namespace sim {

namespace {

// Escaping '%' along with '/' keeps two ids from sharing a file: "a/b" becomes "a%2Fb.lock", while
// an id that already reads "a%2Fb" becomes "a%252Fb.lock".
std::string fileName(const std::string &id)
{
	std::string name;
	for (char c : id) {
		if (c == '/')
			name += "%2F";
		else if (c == '%')
			name += "%25";
		else
			name += c;
	}
	return name + ".lock";
}

} /* namespace */

std::string CameraLock::folder()
{
	if (const char *dir = std::getenv("LENTORA_SIM_LOCK_DIR"); dir && *dir)
		return dir;
	if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
		return std::string(runtime) + "/lentora-sim";
	return "/tmp/lentora-sim-" + std::to_string(getuid());
}

int CameraLock::lock(const std::string &id)
{
	// Opening the file again would make a second open file, whose flock() conflicts with the one
	// this object already holds and would report -EBUSY against itself.
	if (fd_ >= 0)
		return 0;
	const std::string dir = folder();
	if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
		// errno is copied first, since building the message and logging may change it.
		int err = errno;
		logLine("ERROR", "Camera",
			"Cannot make the camera lock folder " + dir + ": " + std::strerror(err));
		return -err;
	}
	const std::string path = dir + "/" + fileName(id);
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0) {
		int err = errno;
		logLine("ERROR", "Camera",
			"Cannot open the camera lock file " + path + ": " + std::strerror(err));
		return -err;
	}
	// LOCK_NB makes a held lock fail at once with EWOULDBLOCK, the one failure returned without a
	// log line.
	if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
		int err = errno;
		close(fd);
		if (err == EWOULDBLOCK)
			return -EBUSY;
		logLine("ERROR", "Camera",
			"Cannot lock the camera lock file " + path + ": " + std::strerror(err));
		return -err;
	}
	fd_ = fd;
	return 0;
}

void CameraLock::unlock()
{
	if (fd_ < 0)
		return;
	/* Closing the file gives up the lock; the file stays for the next holder. */
	close(fd_);
	// With -1 back in place, a repeated unlock(), such as the destructor's, closes nothing.
	fd_ = -1;
}

} /* namespace sim */
