// A thread's forced unwind (pthread_exit, pthread_cancel) must pass every
// catch-all on its way to the thread's start. libstdc++ gives it a type,
// caught by name ahead of the catch-all and rethrown; libc++abi gives it
// none and enters catch (...) with it, so a catch-all that finds no C++
// exception there rethrows.
#pragma once

#include <cxxabi.h>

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

}  // namespace corvid
