// Names of the engine's threads, so that top -H, perf and /proc/<pid>/task/<tid>/comm tell them
// apart from Node's own (which all carry the process's name).
#pragma once

#include <pthread.h>
#include <thread>

namespace lcam {

// Linux keeps 15 characters of a thread's name; a longer one is refused and the thread keeps
// the name it had, which is harmless.
inline void nameThread(std::thread &thread, const char *name)
{
	pthread_setname_np(thread.native_handle(), name);
}

} // namespace lcam
