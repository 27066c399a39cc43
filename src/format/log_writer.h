// The appending side of wal.bin: entries are encoded piece by piece into an
// 8,192-byte buffer that reaches the file only when it overflows, when it is
// flushed, or when the writer is destroyed.
//
// An append that fails leaves nothing behind: its bytes are taken back out
// of the buffer and whatever part of it reached the file is cut off again,
// so that no later entry lands behind a torn one. When the cut itself fails
// the writer refuses every later append: nothing then lands behind the
// failed entry, which the next open cuts when it is torn (and replays when
// it reached the file whole).
//
// The file keeps at least a buffer's worth of blocks reserved past its end
// (reserved several buffers ahead at a time), and an append is acknowledged
// only while they are: what is still buffered can then always be written
// out, also at release on a full disk. A file system that cannot reserve
// past the end goes without.
//
// The writer keeps its own place in the file rather than trusting O_APPEND:
// the file may run on past the log's end (blocks another writer reserved,
// zero-filled), and the log continues at its end, not the file's.
#pragma once

#include <cstdint>
#include <string_view>

#include "format/buffered_writer.h"
#include "format/log_format.h"

namespace corvid {

class LogWriter {
 public:
  // `fd` is open for appending to a file of `file_length` bytes.
  LogWriter(Fd fd, uint64_t file_length)
      : out_(std::move(fd), kLogBufferSize), file_length_(file_length) {
    (void)keep_reserved();  // an append tries again
  }
  // The same over a log of which a whole frame lies before `file_length`
  // (or none, when `framed` is false).
  LogWriter(Fd fd, uint64_t file_length, bool framed) : LogWriter(std::move(fd), file_length) {
    if (framed) first_frame_end_ = file_length;
  }

  // Where the log ends, its pending bytes included: a point to roll back to.
  uint64_t end() const { return file_length_ + out_.pending(); }
  // Takes back everything appended after `mark` (an earlier end()).
  Status roll_back(uint64_t mark);
  // Writers of other processes may hold blocks reserved past the log's end,
  // which a cut would give back behind their backs: from now on a roll-back
  // behind a frame zeroes what reached the file instead of cutting it.
  void keep_length_at_roll_back() { keep_length_ = true; }

  Status append_put(std::string_view key, std::string_view value);
  Status append_delete(std::string_view key);
  // Appends one whole frame (log_frame.h) as one piece, failing as the
  // plain appends do.
  Status append_frame(std::string_view frame);
  // Writes out the pending bytes, so that the file holds every entry so far.
  Status flush();
  // Sets the file to length 0 and position 0; the buffer is left alone.
  Status empty_file();
  // Takes up the file as empty: set to length 0 from elsewhere, while
  // nothing was pending and nothing else used the writer.
  Status file_emptied();
  // Takes up the file as `file_length` bytes long, as another process's
  // writer left it, appended to or emptied. Refused while anything is
  // pending: those bytes were meant for the end this writer knew. Where the
  // file cannot have been cut since this writer last took it up (`cut`
  // false: others only appended), the blocks it reserved are still there
  // and are kept.
  Status resync(uint64_t file_length, bool framed = false, bool cut = true);
  // Takes up `n` bytes (a whole frame) that reached the file at end() by
  // another way, with blocks reserved up to `reserved_end`. Nothing may be
  // pending.
  void appended_elsewhere(uint64_t n, uint64_t reserved_end);
  // Takes back everything after `mark` that reached the file by another
  // way and was undone there (the bytes zeroed). Nothing may be pending.
  void taken_back_elsewhere(uint64_t mark);

  // Whether a whole frame lies before end(), or before `mark`: only then
  // can zeros after it never be read as entries.
  bool framed() const { return first_frame_end_ <= end(); }
  bool framed_before(uint64_t mark) const { return first_frame_end_ <= mark; }
  // Counts the times the file may have been cut or taken up from another
  // writer: blocks reserved before another such time may be gone.
  uint64_t cuts() const { return cuts_; }
  // Drops the pending entries: they belong to another process's writer.
  void abandon() { out_.discard(); }

  size_t pending() const { return out_.pending(); }
  int fd() const { return out_.fd(); }

 private:
  template <class Append>
  Status append(Append write_entry);
  // Counts what the last operation wrote to the file.
  void note_written(uint64_t before) { file_length_ += out_.written() - before; }
  // The file's offset is put back at the log's end before the next write.
  void moved() {
    seek_needed_ = true;
    ++cuts_;
  }
  Status seek_to_end();
  // Reserves blocks for a full buffer past the file's end, unless they are.
  Status keep_reserved() {
    if (!can_reserve_ || reserved_end_ >= file_length_ + kLogBufferSize) return Status();
    return reserve_more();
  }
  Status reserve_more();
  // Zeroes [mark, file_length_), the first entry's tag last.
  Status zero_back(uint64_t mark);
  static constexpr uint64_t kReserveAhead = 8 * kLogBufferSize;

  BufferedWriter out_;
  uint64_t file_length_;                   // bytes in the file
  uint64_t reserved_end_ = 0;              // blocks are reserved up to here
  bool can_reserve_ = true;                // false where the file system cannot
  bool broken_ = false;                    // a failed append could not be cut back
  bool keep_length_ = false;               // see keep_length_at_roll_back()
  bool seek_needed_ = true;                // the file's offset may not be the log's end
  uint64_t first_frame_end_ = UINT64_MAX;  // the end of a whole frame, if known
  uint64_t cuts_ = 0;                      // see cuts()
};

}  // namespace corvid
