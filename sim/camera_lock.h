// The exclusivity a board's camera gets from its device nodes: a lock file per camera id, held
// from acquire() to release(), so a camera one process acquired cannot be acquired by another.
#pragma once

#include <string>

namespace sim {

/*
 * One camera's lock. The file is <folder>/<id>.lock (each '/' of the id written "%2F", each '%'
 * "%25"), the folder LENTORA_SIM_LOCK_DIR, else $XDG_RUNTIME_DIR/lentora-sim, else
 * /tmp/lentora-sim-<uid>, made when missing. The lock is flock()'s, which belongs to the open
 * file: it is given up when the file is closed, also by the process's end, and a second
 * CameraLock of the same id conflicts with the first even in one process (a camera plugged back
 * while the old one is still held).
 */
class CameraLock
{
public:
	CameraLock() = default;
	~CameraLock() { unlock(); }
	CameraLock(const CameraLock &) = delete;
	CameraLock &operator=(const CameraLock &) = delete;

	/*
	 * Takes the lock of the camera id without waiting: 0, or -EBUSY when another holds it, or
	 * the errno of a folder or file that cannot be made (logged with its path).
	 */
	int lock(const std::string &id);
	void unlock();
	bool held() const { return fd_ >= 0; }

	/* The folder the lock files are in. */
	static std::string folder();

private:
	int fd_ = -1;
};

} /* namespace sim */
