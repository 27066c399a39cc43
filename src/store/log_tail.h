// wal.bin's tail written through a shared writable mapping, for a writer
// that shares the log with writers of other processes; keys.bin's and
// vals.bin's too, while they are shared so (data_files.h). A store into a
// MAP_SHARED page lands in the page cache as a write(2) would, so it
// survives the process's death the same way, at the cost of a copy.
//
// Stores go only into blocks reserved first (fallocate, which lengthens the
// file with zeros): a full disk is then an error of the reservation, never
// a fault of the store. The zeros past the log's end are read as a torn
// tail only after a frame, so the caller writes here only past one. The
// file runs on past the log's end until the last writer persists, which
// empties it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "format/log_format.h"
#include "format/status.h"

namespace corvid {

class LogTail {
 public:
  // Address space, not memory; a log longer than this is written by write(2).
  static constexpr uint64_t kSpan = uint64_t{1} << 30;
  // Blocks reserved at a time past the log's end, at most and at least.
  static constexpr uint64_t kReserveAhead = uint64_t{1} << 20;
  static constexpr uint64_t kReserveLeast = 512;
  // Where the file system has room to spare (kRoomFactor times the piece,
  // and kRoomLeast: a small file system keeps its blocks for the data files),
  // blocks come past the file's end in pieces as large as the log, from
  // kGrowLeast up to kReserveAhead: a cut frees each piece of the file with
  // a discard of its own where the file system discards at once
  // (milliseconds a piece on a loaded disk, with the writer lock held).
  static constexpr uint64_t kGrowLeast = uint64_t{32} << 10;
  static constexpr uint64_t kRoomFactor = 64;
  static constexpr uint64_t kRoomLeast = uint64_t{1} << 30;
  // Blocks kept past the file's end, as the log's writer keeps a buffer's
  // worth past the log's: it would otherwise reserve them in a piece of its
  // own (see blocks_end()).
  static constexpr uint64_t kKeepAhead = kLogBufferSize;
  // The most reserved at once after a cut: a log grown a reservation at a
  // time is dozens of pieces.
  static constexpr uint64_t kRefillMost = uint64_t{8} << 20;

  LogTail() = default;
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;
  ~LogTail();

  // Maps the log open read-write at `fd` (not owned; it outlives this).
  // Without the mapping every append goes by write(2).
  Status map(int fd);
  // Whether [at, at + n) can be written here.
  bool can_write(uint64_t at, uint64_t n) const {
    return data_ != nullptr && at <= kSpan && n <= kSpan - at;
  }

  // Writes `bytes` at `at`, reserving blocks first where this writer has
  // none since the log's file was last cut (`cuts`, LogWriter::cuts()). A
  // failure writes nothing the log could read: a page that refuses the copy
  // is written by pwrite, which says why.
  Status write(uint64_t at, std::string_view bytes, uint64_t cuts);
  // Zeroes [from, to), entries that a write here or a write(2) put in the
  // file, the first entry's tag last.
  Status take_back(uint64_t from, uint64_t to);
  // Blocks are reserved up to here (for the cuts last seen).
  uint64_t reserved_end() const { return reserved_end_; }
  // Blocks are reserved up to here, the file's length or past it: what the
  // log's writer may count on for writes past the file's end.
  uint64_t blocks_end() const { return std::max(reserved_end_, blocks_end_); }

 private:
  // Where blocks past the file's end may reach, for a reservation of
  // `length` at `at`, where the file system has room to spare; 0 otherwise.
  uint64_t grow_to(uint64_t at, uint64_t length) const;
  Status reserve(uint64_t at, uint64_t end);
  Status zero(uint64_t from, uint64_t to);
  // Unmaps the pages well behind `end`, where the log was written.
  void release_behind(uint64_t end);
  static constexpr uint64_t kKeepMapped = uint64_t{1} << 20;
  // An entry's tag: stored first, zeroed last.
  static constexpr size_t kHead = 4;

  int fd_ = -1;
  char* data_ = nullptr;
  uint64_t reserved_end_ = 0;
  uint64_t cuts_ = UINT64_MAX;  // the log's cuts when reserved_end_ was set
  uint64_t blocks_end_ = 0;     // blocks reserved past the file's end reach here
  uint64_t refill_to_ = 0;      // the next reservation's least end, after a cut
  uint64_t released_to_ = 0;    // pages below are let go of
};

}  // namespace corvid
