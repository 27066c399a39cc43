/*
 * Maps a data file read-only and shared, and copies bytes out of the mapping under the fault
 * guard, so a page missing from the file yields false instead of SIGBUS.
 */
#include "store/file_view.h"

#include <sys/mman.h>

#include <cerrno>

#include "store/fault_guard.h"

namespace corvid {

FileView::~FileView() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), span_);
}

Status FileView::map(int fd, uint64_t length, uint64_t span) {
  void* p = ::mmap(nullptr, span, PROT_READ, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (p == MAP_FAILED) return Status::FromErrno(errno);
  data_ = static_cast<const char*>(p);
  span_ = span;
  valid_.store(length, std::memory_order_release);
  return Status();
}

bool FileView::read_guarded(uint64_t offset, uint64_t len, char* out) const {
  // Comparing against span_ - offset keeps offset + len from wrapping: offset 10 with len
  // UINT64_MAX fails here instead of passing.
  if (data_ == nullptr || offset > span_ || len > span_ - offset) return false;
  return copy_from_mapping(out, data_ + offset, static_cast<size_t>(len));
}

}  // namespace corvid
