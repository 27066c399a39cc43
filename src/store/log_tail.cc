#include "store/log_tail.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "format/file_util.h"
#include "store/fault_guard.h"

namespace corvid {

LogTail::~LogTail() {
  if (data_ != nullptr) ::munmap(data_, kSpan);
}

Status LogTail::map(int fd) {
  void* p = ::mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (p == MAP_FAILED) return Status::FromErrno(errno);
  fd_ = fd;
  data_ = static_cast<char*>(p);
  return Status();
}

uint64_t LogTail::grow_to(uint64_t at, uint64_t length) const {
  // As large as the log, up to a mebibyte: a log of a few MiB is then a
  // dozen pieces, where a quarter at a time from a few bytes was fifty.
  const uint64_t piece = std::max(std::clamp<uint64_t>(at, kGrowLeast, kReserveAhead), length);
  struct statvfs st;
  if (::fstatvfs(fd_, &st) != 0) return 0;
  const uint64_t room = uint64_t{st.f_bavail} * st.f_frsize;
  return room >= kRoomLeast && room / kRoomFactor >= piece ? at + piece : 0;
}

Status LogTail::reserve(uint64_t at, uint64_t end) {
  // Ahead, so that most appends find their blocks reserved: a quarter of
  // the log, up to a mebibyte, so that a short log stays short. A nearly
  // full disk still gets what this append needs.
  const uint64_t ahead = std::clamp<uint64_t>(at / 4, kReserveLeast, kReserveAhead);
  uint64_t length = std::max(end, std::min(at + ahead, kSpan)) - at;
  if (blocks_end_ < at + length + kKeepAhead) {
    // Blocks past the file's end, which grows into them a reservation at a
    // time: after a cut, those the log had; with room to spare, larger
    // pieces than the reservations, reaching a log buffer past the file's
    // new end. Each piece of the file is a discard of its own at the cut.
    // Only an aid: a disk too full for them still takes the reservation
    // below.
    const uint64_t to = std::max(refill_to_, grow_to(at, length + kKeepAhead));
    if (to > at + length && reserve_beyond_end(fd_, at, to - at).ok()) blocks_end_ = to;
  }
  refill_to_ = 0;
  for (;;) {
    if (::fallocate(fd_, 0, static_cast<off_t>(at), static_cast<off_t>(length)) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if ((error == ENOSPC || error == EDQUOT) && length > end - at) {
      length = end - at;
      continue;
    }
    return Status::FromErrno(error);
  }
  reserved_end_ = at + length;
  return Status();
}

Status LogTail::write(uint64_t at, std::string_view bytes, uint64_t cuts) {
  const uint64_t end = at + bytes.size();
  if (cuts != cuts_) {
    // The file may have been emptied: the blocks it had come back in one
    // piece (the disk is no fuller than before the cut). Where they are
    // still there, this reserves nothing new.
    refill_to_ = std::min(std::max({reserved_end_, blocks_end_, at}), at + kRefillMost);
    reserved_end_ = 0;
    blocks_end_ = 0;
    cuts_ = cuts;
  }
  if (end > reserved_end_) {
    Status s = reserve(at, end);
    if (!s.ok()) return s;
  }
  // The tag first: a process killed in the middle of the copy leaves a
  // frame that fails its checksum, never zeros in front of bytes that are
  // not (a memcpy may store in any order), which would read as an entry.
  const size_t head = std::min(bytes.size(), kHead);
  if (copy_to_mapping(data_ + at, bytes.data(), head) &&
      copy_to_mapping(data_ + at + head, bytes.data() + head, bytes.size() - head)) {
    release_behind(end);
    return Status();
  }
  // Refused: the reservation is gone after all, or the file system will not
  // take a store. Reserved anew and written by the file, which says why.
  Status s = reserve(at, end);
  if (s.ok()) s = write_all_at(fd_, bytes.data(), bytes.size(), at);
  if (!s.ok()) (void)take_back(at, end);
  return s;
}

void LogTail::release_behind(uint64_t end) {
  // The pages written long ago leave this process (their bytes stay in the
  // file's cache, dirty as they were): the log would otherwise count whole
  // in the writer's resident memory.
  if (end < released_to_) released_to_ = 0;  // the log was emptied
  if (end - released_to_ < 2 * kKeepMapped) return;
  const uint64_t to = (end - kKeepMapped) & ~uint64_t{4095};
  (void)::madvise(data_ + released_to_, to - released_to_, MADV_DONTNEED);
  released_to_ = to;
}

Status LogTail::take_back(uint64_t from, uint64_t to) {
  // The tag last, for the reason write() copies it first.
  const uint64_t head = std::min<uint64_t>(to - from, kHead);
  Status s = zero(from + head, to);
  return s.ok() ? zero(from, from + head) : s;
}

Status LogTail::zero(uint64_t from, uint64_t to) {
  static constexpr char kZeros[4096] = {};
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, to - from));
    if (!can_write(from, n) || !copy_to_mapping(data_ + from, kZeros, n)) {
      Status s = write_all_at(fd_, kZeros, n, from);
      if (!s.ok()) return s;
    }
    from += n;
  }
  return Status();
}

}  // namespace corvid
