// libcamera's CameraManager in the simulation: one per process, reads the scenario at start
// and offers its cameras.
#include <cerrno>
#include <cstdlib>

#include <libcamera/camera_manager.h>
#include <libcamera/version.h>

#include "camera_private.h"
#include "json.h"
#include "log.h"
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
	bool started = false;
	std::shared_ptr<sim::Session> session;
	std::vector<std::shared_ptr<Camera>> cameras;
};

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
	std::string ids;
	for (const sim::ScenarioCamera &scenarioCamera : session->scenario().cameras) {
		auto priv = std::make_unique<Camera::Private>(scenarioCamera, session);
		std::set<Stream *> streams = priv->streamSet_;
		d->cameras.push_back(Camera::create(std::move(priv), scenarioCamera.id, streams));
		ids += (ids.empty() ? "" : ",") + sim::jsonQuote(scenarioCamera.id);
	}
	session->event("{\"event\":\"managerStart\",\"cameras\":[" + ids + "]}");
	for (const std::shared_ptr<Camera> &camera : d->cameras)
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
	for (const std::shared_ptr<Camera> &camera : d->cameras) {
		camera->stop();
		camera->_d()->disconnect();
	}
	d->cameras.clear();
	d->session->completions().stop();
	d->session->event("{\"event\":\"managerStop\"}");
	d->session.reset();
	d->started = false;
}

std::vector<std::shared_ptr<Camera>> CameraManager::cameras() const
{
	return _d()->cameras;
}

std::shared_ptr<Camera> CameraManager::get(const std::string &id)
{
	for (const std::shared_ptr<Camera> &camera : _d()->cameras)
		if (camera->id() == id)
			return camera;
	return nullptr;
}

} /* namespace libcamera */
