// Test hooks: when the environment variable CORVID_CRASH_AT names a point,
// the process kills itself with SIGKILL on reaching it, so that tests can
// check what the files say after a crash at exactly that moment; when
// CORVID_STOP_AT names one, it stops itself there (SIGSTOP), so that a test
// can act at that moment and then let it go on.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace corvid {

inline void crash_point(const char* name) {
  static const char* const target = std::getenv("CORVID_CRASH_AT");
  if (target != nullptr && std::strcmp(target, name) == 0) ::kill(::getpid(), SIGKILL);
}

inline void stop_point(const char* name) {
  static const char* const target = std::getenv("CORVID_STOP_AT");
  if (target != nullptr && std::strcmp(target, name) == 0) ::kill(::getpid(), SIGSTOP);
}

}  // namespace corvid
