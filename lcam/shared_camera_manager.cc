// The process-wide registry of the started libcamera camera manager, served by the first copy of
// the addon loaded and found by every other one.
#include "lcam/shared_camera_manager.h"

#include <condition_variable>
#include <cstdint>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <set>
#include <vector>

#include <libcamera/control_ids.h>

// The interface between copies of the addon. Only C types cross it, so copies built by other
// compilers or of other versions can use it; a change makes a new version (a new struct and a
// new symbol beside this one, which stays).
extern "C" {

struct LentoraManagerHostV1 {
	uint32_t size; // sizeof(LentoraManagerHostV1) as the serving copy knows it
	// The libcamera the serving copy links (the address of its control id map): copies that
	// link another libcamera (another SONAME) have a manager of their own, which cannot clash.
	const void *libcamera;
	// The started manager with one more holder, or null with *failure set (SetupFailure).
	void *(*acquire)(uint32_t *failure);
	void (*release)();
	void (*noteHeld)(const char *id, int held);
	int (*heldHere)(const char *id);
};

__attribute__((visibility("default"))) const LentoraManagerHostV1 *lentora_camera_manager_host_v1();

} // extern "C"

namespace lcam {

namespace {

constexpr const char *kHostSymbol = "lentora_camera_manager_host_v1";
// libcamera's own record of the manager that exists, a static member of CameraManager.
constexpr const char *kManagerSelfSymbol = "_ZN9libcamera13CameraManager5self_E";

const void *libcameraIdentity()
{
	return &libcamera::controls::controls;
}

// The registry of this copy, used when this copy serves the process.
struct Registry {
	std::mutex mutex;
	// Signalled when the previous manager has been destroyed.
	std::condition_variable gone;
	libcamera::CameraManager *manager = nullptr;
	unsigned int holders = 0;
	// True from construction of a manager until its destructor has returned.
	bool alive = false;
	std::multiset<std::string> heldCameras;
};

// Never destroyed: an engine that outlives static destruction at process exit still finds the
// registry intact when it lets go of the manager.
Registry &registry()
{
	static Registry *instance = new Registry;
	return *instance;
}

// A manager that libcamera has and no copy of the addon made: another library of the process
// (a libcamera GStreamer element, say) or a copy of the addon from before this interface.
// libcamera keeps it in a static member; a build that does not export it cannot be asked.
bool foreignManagerExists()
{
	Dl_info info;
	if (!dladdr(libcameraIdentity(), &info) || !info.dli_fname)
		return false;
	void *library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
	if (!library)
		return false;
	auto *self =
		static_cast<libcamera::CameraManager *const *>(dlsym(library, kManagerSelfSymbol));
	const bool exists = self && *self;
	dlclose(library);
	return exists;
}

void *acquireManager(uint32_t *failure)
{
	Registry &reg = registry();
	std::unique_lock<std::mutex> lock(reg.mutex);
	if (reg.manager) {
		++reg.holders;
		return reg.manager;
	}

	// The last holder may be destroying the previous manager on another thread right now;
	// constructing a second one before it is gone would abort the process. The destructor
	// needs nothing from this thread, so the wait ends.
	reg.gone.wait(lock, [&reg] { return !reg.alive; });

	if (foreignManagerExists()) {
		*failure = static_cast<uint32_t>(SetupFailure::ManagerInUse);
		return nullptr;
	}
	auto created = std::make_unique<libcamera::CameraManager>();
	if (created->start() < 0) {
		*failure = static_cast<uint32_t>(SetupFailure::ManagerStart);
		return nullptr;
	}
	reg.manager = created.release();
	reg.holders = 1;
	reg.alive = true;
	return reg.manager;
}

void releaseManager()
{
	Registry &reg = registry();
	libcamera::CameraManager *last = nullptr;
	{
		std::lock_guard<std::mutex> lock(reg.mutex);
		if (reg.holders == 0 || --reg.holders != 0)
			return;
		last = reg.manager;
		reg.manager = nullptr;
	}
	// The destructor stops the manager; it runs without the lock so that it may take its time.
	delete last;
	{
		std::lock_guard<std::mutex> lock(reg.mutex);
		reg.alive = false;
	}
	reg.gone.notify_all();
}

void noteHeldHere(const char *id, int held)
{
	Registry &reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	if (held) {
		reg.heldCameras.insert(id);
	} else if (auto it = reg.heldCameras.find(id); it != reg.heldCameras.end()) {
		reg.heldCameras.erase(it);
	}
}

int isHeldHere(const char *id)
{
	Registry &reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	return reg.heldCameras.count(id) != 0;
}

const LentoraManagerHostV1 kOwnHost = {
	sizeof(LentoraManagerHostV1),
	libcameraIdentity(),
	acquireManager,
	releaseManager,
	noteHeldHere,
	isHeldHere,
};

int collectName(dl_phdr_info *info, size_t, void *names)
{
	if (info->dlpi_name && *info->dlpi_name)
		static_cast<std::vector<std::string> *>(names)->push_back(info->dlpi_name);
	return 0;
}

// The host of the process: the first loaded copy of the addon, in load order, that links the
// same libcamera, or this copy. Every copy finds the same one, since copies load one after
// another and none is ever unloaded.
const LentoraManagerHostV1 &findHost()
{
	// The loaded objects are listed first and opened after: dl_iterate_phdr holds the loader's
	// lock, under which no dlopen() may run.
	std::vector<std::string> names;
	dl_iterate_phdr(collectName, &names);
	for (const std::string &name : names) {
		void *library = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
		if (!library)
			continue;
		using HostFunction = const LentoraManagerHostV1 *(*)();
		auto function = reinterpret_cast<HostFunction>(dlsym(library, kHostSymbol));
		const LentoraManagerHostV1 *host = function ? function() : nullptr;
		// Copies are never unloaded: the handle may go, the host stays.
		dlclose(library);
		if (host == &kOwnHost)
			break;
		if (host && host->size >= sizeof(LentoraManagerHostV1) &&
		    host->libcamera == libcameraIdentity())
			return *host;
	}
	return kOwnHost;
}

const LentoraManagerHostV1 &host()
{
	static const LentoraManagerHostV1 &chosen = findHost();
	return chosen;
}

} // namespace

std::shared_ptr<libcamera::CameraManager> sharedCameraManager(SetupFailure &failure)
{
	const LentoraManagerHostV1 &serving = host();
	uint32_t cause = static_cast<uint32_t>(SetupFailure::ManagerStart);
	auto *manager = static_cast<libcamera::CameraManager *>(serving.acquire(&cause));
	if (!manager) {
		failure = static_cast<SetupFailure>(cause);
		return nullptr;
	}
	failure = SetupFailure::None;
	return std::shared_ptr<libcamera::CameraManager>(
		manager, [&serving](libcamera::CameraManager *) { serving.release(); });
}

void noteCameraHeld(const std::string &id, bool held)
{
	host().noteHeld(id.c_str(), held ? 1 : 0);
}

bool cameraHeldHere(const std::string &id)
{
	return host().heldHere(id.c_str()) != 0;
}

} // namespace lcam

extern "C" const LentoraManagerHostV1 *lentora_camera_manager_host_v1()
{
	return &lcam::kOwnHost;
}
