// The process-wide registry of the started libcamera camera manager.
#include "lcam/shared_camera_manager.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace lcam {

namespace {

struct Registry {
	std::mutex mutex;
	// Signalled when the previous manager has been destroyed.
	std::condition_variable gone;
	std::weak_ptr<libcamera::CameraManager> manager;
	// True from construction of a manager until its destructor has returned. The weak pointer
	// expires before the deleter runs, so it alone cannot tell that a manager still exists.
	bool alive = false;
	std::multiset<std::string> heldCameras; // guarded by mutex
};

// Never destroyed: an engine that outlives static destruction at process exit still finds the
// registry intact when it lets go of the manager.
Registry &registry()
{
	static Registry *instance = new Registry;
	return *instance;
}

void destroyManager(libcamera::CameraManager *manager)
{
	// The destructor stops the manager; it runs without the lock so that it may take its time.
	delete manager;

	Registry &reg = registry();
	{
		std::lock_guard<std::mutex> lock(reg.mutex);
		reg.alive = false;
	}
	reg.gone.notify_all();
}

} // namespace

std::shared_ptr<libcamera::CameraManager> sharedCameraManager()
{
	Registry &reg = registry();
	std::unique_lock<std::mutex> lock(reg.mutex);

	if (std::shared_ptr<libcamera::CameraManager> manager = reg.manager.lock())
		return manager;

	// The last holder may be destroying the previous manager on another thread right now;
	// constructing a second one before it is gone would abort the process. The destructor
	// needs nothing from this thread, so the wait ends.
	reg.gone.wait(lock, [&reg] { return !reg.alive; });

	auto created = std::make_unique<libcamera::CameraManager>();
	if (created->start() < 0)
		return nullptr;

	std::shared_ptr<libcamera::CameraManager> manager(created.release(), destroyManager);
	reg.manager = manager;
	reg.alive = true;
	return manager;
}

void noteCameraHeld(const std::string &id, bool held)
{
	Registry &reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	if (held) {
		reg.heldCameras.insert(id);
	} else if (auto it = reg.heldCameras.find(id); it != reg.heldCameras.end()) {
		reg.heldCameras.erase(it);
	}
}

bool cameraHeldHere(const std::string &id)
{
	Registry &reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	return reg.heldCameras.count(id) != 0;
}

} // namespace lcam
