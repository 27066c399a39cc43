// A thread's forced unwind (pthread_exit, pthread_cancel; the interpreter
// ends daemon threads so at exit) must pass every catch-all on its way to
// the thread's start. libstdc++ gives it a type, caught by name ahead of the
// catch-all and rethrown. libc++abi gives it none and enters catch (...)
// with it; there a rethrow is a fresh throw, which the next catch-all out
// catches again and which nothing past the outermost one catches. So under
// libc++abi the catch-alls rethrow it up to the entry point's, and that one
// lets the thread wait for the process to end (as the interpreter itself
// parks such threads from 3.14 on), every cleanup below it having run.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

namespace corvid {

#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
// The clause for ForcedUnwind has caught it before any catch-all.
inline bool caught_forced_unwind() { return false; }
#else
// Never thrown: the clause naming it matters under libstdc++ alone.
struct ForcedUnwind {
  ForcedUnwind() = delete;
};
inline bool caught_forced_unwind() { return abi::__cxa_current_exception_type() == nullptr; }
#endif

// Where an entry point's catch-all met a forced unwind under libc++abi.
[[noreturn]] inline void wait_for_process_exit() {
  for (;;) ::pause();
}

}  // namespace corvid
