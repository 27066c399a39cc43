// Stores into a shared file mapping. The file system checks a page when it
// is first written, and again after each write-back: an immutable file, or
// a disk with no block for a hole, refuses it, and the store faults with
// SIGBUS, which would end the process. These stores run under a guard that
// turns such a fault into a false result; the caller then writes the same
// bytes with pwrite, which either does the write or says why it cannot.
//
// The guard is a SIGBUS handler installed at the first guarded store; a
// fault anywhere else goes on to the handler that was there before (or ends
// the process, as it would have).
#pragma once

#include <cstddef>

namespace corvid {

// Copies n bytes to `dst` in a mapping; false when a page refused them,
// with any part of them copied.
bool copy_to_mapping(void* dst, const void* src, size_t n);
// Copies n bytes from `src` in a mapping; false when a page refused them.
bool copy_from_mapping(void* dst, const void* src, size_t n);
// Makes the pages of [dst, dst + n) in a mapping writable without changing
// a byte; false when one refused.
bool ready_for_writing(void* dst, size_t n);

}  // namespace corvid
