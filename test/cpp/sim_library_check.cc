// Linked into every test binary: stops it at once, with one line saying why, when the libcamera
// the loader took is not the simulated one this build made (the build's RPATH names it, so
// this happens only when that folder was removed or the binary was copied elsewhere). Run
// against the system's libcamera the tests would find no camera, or hang waiting for one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <string>
#include <unistd.h>

namespace {

int findLibcamera(struct dl_phdr_info *info, size_t, void *data)
{
	const char *name = info->dlpi_name;
	const char *base = name ? std::strrchr(name, '/') : nullptr;
	if (base && std::strncmp(base + 1, "libcamera.so", 12) == 0) {
		*static_cast<std::string *>(data) = name;
		return 1;
	}
	return 0;
}

std::string resolved(const std::string &path)
{
	char *real = realpath(path.c_str(), nullptr);
	std::string result = real ? real : path;
	std::free(real);
	return result;
}

const bool simulatedLibcameraLoaded = [] {
	std::string loaded;
	dl_iterate_phdr(findLibcamera, &loaded);
	/* A binary that uses no libcamera at all (the encoder's tests) has nothing to check. */
	if (loaded.empty())
		return true;
	const std::string expected = resolved(LENTORA_SIM_DIR);
	const std::string file = resolved(loaded);
	if (file.compare(0, expected.size() + 1, expected + "/") == 0)
		return true;
	std::fprintf(stderr,
		     "%s: this test needs the simulated libcamera in %s, but the loader took %s "
		     "(build the lentora_sim target: node scripts/build.js)\n",
		     program_invocation_short_name, expected.c_str(), file.c_str());
	_exit(2);
}();

} // namespace
