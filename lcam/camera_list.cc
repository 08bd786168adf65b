// The cameras libcamera lists: what each reports about itself, and the one a selection names.
#include "lcam/camera_list.h"

#include <libcamera/property_ids.h>

#include "lcam/shared_camera_manager.h"

namespace lcam {

namespace {

// An unreported location and a value outside the three cases both come back as nullopt, so callers
// cannot tell them apart.
std::optional<std::string> locationName(std::optional<int32_t> location)
{
	if (!location)
		return std::nullopt;
	switch (*location) {
	case libcamera::properties::CameraLocationFront:
		return "front";
	case libcamera::properties::CameraLocationBack:
		return "back";
	case libcamera::properties::CameraLocationExternal:
		return "external";
	default:
		return std::nullopt;
	}
}

std::string cameraCount(size_t count)
{
	// Ends both not-found messages of selectCamera(): 0 gives "0 cameras are listed", 1 gives "1
	// camera is listed".
	return std::to_string(count) + (count == 1 ? " camera is" : " cameras are") + " listed";
}

} // namespace

CameraInfo describeCamera(const libcamera::Camera &camera)
{
	namespace properties = libcamera::properties;
	const libcamera::ControlList &reported = camera.properties();

	CameraInfo info;
	info.id = camera.id();
	info.model = reported.get(properties::Model);
	info.location = locationName(reported.get(properties::Location));
	info.rotation = reported.get(properties::Rotation);
	// The size arrives as a libcamera type, so it is unpacked by hand; the optionals above pass
	// straight through, absent or not.
	if (auto size = reported.get(properties::PixelArraySize))
		info.pixelArraySize = std::array<uint32_t, 2>{ size->width, size->height };
	return info;
}

std::shared_ptr<libcamera::Camera>
selectCamera(const std::vector<std::shared_ptr<libcamera::Camera>> &cameras,
	     const CameraSelection &selection, std::string &reason)
{
	if (const uint32_t *index = std::get_if<uint32_t>(&selection)) {
		// Indexes count from 0: with two cameras 1 is the last accepted, and with an empty list
		// even the default 0 fails.
		if (*index < cameras.size())
			return cameras[*index];
		reason = "Camera index " + std::to_string(*index) +
			 " not found: " + cameraCount(cameras.size());
		return nullptr;
	}

	// The variant has just two alternatives, so once get_if has ruled out the index this get
	// cannot throw.
	const std::string &id = std::get<std::string>(selection);
	for (const std::shared_ptr<libcamera::Camera> &camera : cameras) {
		if (camera->id() == id)
			return camera;
	}
	reason = "Camera id \"" + id + "\" not found: " + cameraCount(cameras.size());
	return nullptr;
}

bool CameraManager::listCameras(std::vector<CameraInfo> &cameras, std::string &error)
{
	// The process's one manager: started here when no engine holds it, stopped again when the
	// list is made.
	SetupFailure failure;
	// This local reference keeps the manager alive while its cameras are read below; the records
	// hold copies, so they stay valid after it goes.
	std::shared_ptr<libcamera::CameraManager> manager = sharedCameraManager(failure);
	if (!manager) {
		error = describe(failure).message;
		return false;
	}
	// Cleared only once the manager is there: on failure the caller's list keeps its old content.
	cameras.clear();
	for (const std::shared_ptr<libcamera::Camera> &camera : manager->cameras())
		cameras.push_back(describeCamera(*camera));
	return true;
}

} // namespace lcam
