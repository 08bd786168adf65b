// Linked into every test binary: a camera lock folder of the process's own, named in
// LENTORA_SIM_LOCK_DIR before any test runs and removed at exit. ctest runs the tests as
// parallel processes that all use the default camera, whose lock (held from acquire() to
// release(), as a board's device nodes are) would otherwise make one test's camera busy for
// another.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string lockFolder;

void removeLockFolder()
{
	if (DIR *dir = opendir(lockFolder.c_str())) {
		while (struct dirent *entry = readdir(dir)) {
			std::string name = entry->d_name;
			if (name != "." && name != "..")
				unlink((lockFolder + "/" + name).c_str());
		}
		closedir(dir);
	}
	rmdir(lockFolder.c_str());
}

/*
 * A death test's child (the binary run again with --gtest_internal_run_death_test) dies without
 * running exit handlers: it keeps the folder of the test process that started it, which
 * removes it.
 */
bool deathTestChild()
{
	std::ifstream cmdline("/proc/self/cmdline");
	std::string argument;
	while (std::getline(cmdline, argument, '\0'))
		if (argument.rfind("--gtest_internal_run_death_test", 0) == 0)
			return true;
	return false;
}

const bool lockFolderMade = [] {
	if (std::getenv("LENTORA_SIM_LOCK_DIR") && deathTestChild())
		return true;
	const char *tmp = std::getenv("TMPDIR");
	std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lentora-locks-XXXXXX";
	if (!mkdtemp(pattern.data())) {
		std::perror("mkdtemp of the camera lock folder");
		_exit(2);
	}
	lockFolder = pattern;
	setenv("LENTORA_SIM_LOCK_DIR", lockFolder.c_str(), 1);
	std::atexit(removeLockFolder);
	return true;
}();

} // namespace
