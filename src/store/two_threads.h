// The engine's runner for a format job cut in two (format/two_halves.h):
// the second half on a thread of its own while this one runs the first.
// An open reads every pair of its snapshot this way, and two cores read
// memory faster than one.
#pragma once

#include "format/two_halves.h"

namespace corvid {

// Without a thread to be had, runs the halves in turn.
void run_on_two_threads(Half first, Half second);

}  // namespace corvid
