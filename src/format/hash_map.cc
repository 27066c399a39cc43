#include "format/hash_map.h"

#include <linux/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace corvid {

SeededHash new_seeded_hash() {
  SeededHash h;
  // The system call, not glibc's wrapper: the portable builds link against a
  // glibc older than getrandom(), and a kernel without it answers ENOSYS.
  if (::syscall(SYS_getrandom, &h.seed, sizeof h.seed, GRND_NONBLOCK) !=
      static_cast<long>(sizeof h.seed)) {
    h.seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             reinterpret_cast<uintptr_t>(&h);
  }
  return h;
}

}  // namespace corvid
