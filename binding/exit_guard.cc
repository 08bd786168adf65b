// The registry of open cameras that an exit handler stops.
#include "binding/exit_guard.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "binding/event_channel.h"

namespace {

struct OpenCamera {
	std::shared_ptr<EventChannel> events;
	lcam::CameraManager *camera;
};

// Never destroyed: the exit handler may run after this file's static objects are gone.
struct Registry {
	std::mutex mutex;
	std::vector<OpenCamera> cameras;
	std::once_flag handlerInstalled;
};

Registry &registry()
{
	static Registry *instance = new Registry;
	return *instance;
}

// Runs on the thread that called exit(), when no JavaScript runs any more and worker threads
// have ended (their environments stopped their cameras). Nothing here touches Node-API.
void StopOpenCameras()
{
	Registry &r = registry();
	std::vector<OpenCamera> cameras;
	{
		std::lock_guard<std::mutex> lock(r.mutex);
		cameras.swap(r.cameras);
	}
	for (OpenCamera &open : cameras) {
		open.events->abandon();
		open.camera->stop();
	}
}

} // namespace

void StopAtProcessExit(std::shared_ptr<EventChannel> events, lcam::CameraManager *camera)
{
	Registry &r = registry();
	std::call_once(r.handlerInstalled, [] { std::atexit(StopOpenCameras); });
	std::lock_guard<std::mutex> lock(r.mutex);
	r.cameras.push_back({ std::move(events), camera });
}

void ForgetAtProcessExit(lcam::CameraManager *camera)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (auto it = r.cameras.begin(); it != r.cameras.end(); ++it) {
		if (it->camera == camera) {
			r.cameras.erase(it);
			return;
		}
	}
}
