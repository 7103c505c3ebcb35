// vorn-wd: the supervisor daemon of the appliance. Started once at boot as
// root; keeps the whole suite running and never ends on its own.
#include <malloc.h>
#include <pthread.h>

#include "supervisor/VORNWd_main.h"

namespace {

// Each thread's stack: the threads touch 8 to 12 KiB of theirs, a TLS
// handshake or a name lookup a few tens of KiB; a megabyte leaves ample room
// while some forty threads no longer reserve 8 MiB of address space each
// (32-bit boards).
constexpr size_t kThreadStack = 1024 * 1024;

// Set before any thread exists, so that every thread gets them: one malloc
// arena for all threads (they allocate little, and an arena per thread costs
// resident memory), and the smaller stack for every thread started with the
// default attributes (std::thread among them).
void SetUpMemory() {
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace

int main(int argc, char** argv) {
  SetUpMemory();
  return VORN::WdMain(argc, argv, __PRETTY_FUNCTION__);
}
