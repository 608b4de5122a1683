#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/platform.h"

namespace ferrowyn::platform {

void prepareProcess() {
  // A reader that goes away (a closed pipe on standard output) must not kill
  // the client; writes report the error instead.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Messages of a few hundred kilobytes are built and dropped many times a
  // second. By default glibc gives the top of its heap back at each free
  // beyond 128 KiB and takes it again for the next message: a system call
  // each time and a page fault for every 4 KiB touched. The heap now keeps
  // its free top, and blocks under 32 MiB come from it; releaseFreeMemory
  // hands back what stays unused.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

void releaseFreeMemory([[maybe_unused]] size_t threshold) {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 33)
  // glibc returns freed heap memory to the system only from the top of the
  // heap. After a burst of traffic (hundreds of visitors at once, a channel
  // dropped under them) the pages freed between the few blocks still in use
  // stay resident for the life of the process: 35 MB held for 0.5 MB in
  // use. malloc_trim releases them.
  if (mallinfo2().fordblks > threshold) malloc_trim(0);
#endif
#endif
}

}  // namespace ferrowyn::platform
