// libcamera's CameraManager in the simulation: one per process, reads the scenario at start
// and offers its cameras.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <libcamera/camera_manager.h>
#include <libcamera/version.h>

#include "camera_private.h"
#include "json.h"
#include "log.h"
#include "pipeline_log.h"
#include "scenario.h"
#include "session.h"

namespace libcamera {

#define SIM_STRINGIFY(x) #x
#define SIM_VERSION(major, minor, patch)                                                           \
	"v" SIM_STRINGIFY(major) "." SIM_STRINGIFY(minor) "." SIM_STRINGIFY(patch)

const std::string CameraManager::version_ = SIM_VERSION(
	LIBCAMERA_VERSION_MAJOR, LIBCAMERA_VERSION_MINOR, LIBCAMERA_VERSION_PATCH) "+lentora-sim";

CameraManager *CameraManager::self_ = nullptr;

class CameraManager::Private : public Extensible::Private
{
	LIBCAMERA_DECLARE_PUBLIC(CameraManager)

public:
	/* Makes the camera of a scenario entry, as a pipeline handler registers one. */
	std::shared_ptr<Camera> makeCamera(const sim::ScenarioCamera &scenarioCamera);
	/* On the completion thread: an unplugged camera leaves the list; a replug may follow. */
	void unplugged(Camera *camera);

	bool started = false;
	std::shared_ptr<sim::Session> session;

	/*
	 * Guards the lists: the completion thread changes them on hot-plug while the application
	 * reads them. Unplugged cameras stay referenced here until the manager stops, so that
	 * none is destroyed on the completion thread in the middle of its own completion.
	 */
	mutable std::mutex mutex;
	std::vector<std::shared_ptr<Camera>> cameras;
	std::vector<std::shared_ptr<Camera>> unpluggedCameras;
	bool stopping = false;
};

std::shared_ptr<Camera>
CameraManager::Private::makeCamera(const sim::ScenarioCamera &scenarioCamera)
{
	auto priv = std::make_unique<Camera::Private>(scenarioCamera, session);
	std::set<Stream *> streams = priv->streamSet_;
	return Camera::create(std::move(priv), scenarioCamera.id, streams);
}

void CameraManager::Private::unplugged(Camera *camera)
{
	std::shared_ptr<Camera> removed;
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (stopping)
			return;
		auto it = std::find_if(cameras.begin(), cameras.end(),
				       [camera](const auto &c) { return c.get() == camera; });
		if (it == cameras.end())
			return;
		removed = *it;
		cameras.erase(it);
		unpluggedCameras.push_back(removed);
	}
	session->event("{\"event\":\"cameraRemoved\",\"camera\":" + sim::jsonQuote(removed->id()) +
		       "}");
	_o<CameraManager>()->cameraRemoved.emit(removed);

	const int replugMs = session->scenario().faults.replugMs;
	if (replugMs < 0)
		return;
	/* Plugged back: a new Camera of the same id, as libcamera registers a camera anew. */
	const sim::ScenarioCamera *entry = nullptr;
	for (const sim::ScenarioCamera &scenarioCamera : session->scenario().cameras)
		if (scenarioCamera.id == removed->id())
			entry = &scenarioCamera;
	if (!entry)
		return;
	session->completions().postAfter(this, std::chrono::milliseconds(replugMs), [this, entry] {
		std::shared_ptr<Camera> added = makeCamera(*entry);
		sim::logRegisteredCamera(*entry, entry - session->scenario().cameras.data());
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (stopping)
				return;
			cameras.push_back(added);
		}
		session->resetCalls("unplug");
		session->event("{\"event\":\"cameraAdded\",\"camera\":" +
			       sim::jsonQuote(added->id()) + "}");
		_o<CameraManager>()->cameraAdded.emit(added);
	});
}

CameraManager::CameraManager() : Extensible(std::make_unique<CameraManager::Private>())
{
	if (self_)
		sim::logFatal("Camera", "Multiple CameraManager objects are not allowed");
	self_ = this;
}

CameraManager::~CameraManager()
{
	stop();
	self_ = nullptr;
}

int CameraManager::start()
{
	Private *d = _d();
	if (d->started)
		return -EBUSY;
	/* libcamera says which library runs at every start, before it looks for cameras. */
	sim::logLine("INFO", "Camera", "libcamera " + version_);

	sim::Scenario scenario;
	std::string error;
	if (!sim::loadScenario(&scenario, &error)) {
		sim::logLine("ERROR", "Camera", error);
		return -EINVAL;
	}
	std::unique_ptr<sim::Trace> trace;
	const char *tracePath = std::getenv("LENTORA_SIM_TRACE");
	if (tracePath && *tracePath) {
		trace = sim::Trace::open(tracePath, &error);
		if (!trace) {
			sim::logLine("ERROR", "Camera", error);
			return -EIO;
		}
	}
	auto session = std::make_shared<sim::Session>(std::move(scenario), std::move(trace));
	if (session->inject(session->scenario().faults.managerStart, "managerStart", ""))
		return -ENODEV;

	d->session = session;
	d->started = true;
	d->stopping = false;
	session->unplugged = [d](Camera *camera) {
		d->unplugged(camera);
	};
	std::string ids;
	for (const sim::ScenarioCamera &scenarioCamera : session->scenario().cameras) {
		d->cameras.push_back(d->makeCamera(scenarioCamera));
		sim::logRegisteredCamera(scenarioCamera, d->cameras.size() - 1);
		ids += (ids.empty() ? "" : ",") + sim::jsonQuote(scenarioCamera.id);
	}
	session->event("{\"event\":\"managerStart\",\"cameras\":[" + ids + "]}");
	for (const std::shared_ptr<Camera> &camera : cameras())
		cameraAdded.emit(camera);
	return 0;
}

void CameraManager::stop()
{
	Private *d = _d();
	if (!d->started)
		return;
	/*
	 * Cameras the application still holds stop and report -ENODEV from now on. Like
	 * libcamera's, the manager drops its cameras without emitting cameraRemoved or
	 * Camera::disconnected: nothing was unplugged, and clients (qcam's camera-removed
	 * handler, cam -m) would take the stop for an unplug.
	 */
	/* No hot-plug from here on: a replug still waiting is dropped. */
	{
		std::lock_guard<std::mutex> lock(d->mutex);
		d->stopping = true;
	}
	d->session->completions().cancel(d);
	std::vector<std::shared_ptr<Camera>> all;
	{
		std::lock_guard<std::mutex> lock(d->mutex);
		all = d->cameras;
		all.insert(all.end(), d->unpluggedCameras.begin(), d->unpluggedCameras.end());
	}
	for (const std::shared_ptr<Camera> &camera : all) {
		camera->stop();
		camera->_d()->disconnect();
	}
	d->session->completions().stop();
	d->session->unplugged = nullptr;
	{
		std::lock_guard<std::mutex> lock(d->mutex);
		d->cameras.clear();
		d->unpluggedCameras.clear();
	}
	d->session->event("{\"event\":\"managerStop\"}");
	d->session.reset();
	d->started = false;
}

std::vector<std::shared_ptr<Camera>> CameraManager::cameras() const
{
	std::lock_guard<std::mutex> lock(_d()->mutex);
	return _d()->cameras;
}

std::shared_ptr<Camera> CameraManager::get(const std::string &id)
{
	for (const std::shared_ptr<Camera> &camera : cameras())
		if (camera->id() == id)
			return camera;
	return nullptr;
}

} /* namespace libcamera */
