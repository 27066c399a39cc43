#include "format/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "format/coding.h"

namespace corvid {

namespace {

Status broken_log() {
  return Status::Custom(ErrorKind::kUncategorized,
                        "wal.bin ends in a torn entry that could not be cut back after a failed "
                        "write; reopen the store");
}

}  // namespace

Status LogWriter::reserve_more() {
  // Well ahead, so that a log written out at every call reserves once per
  // many calls, not at each; a nearly full disk still gets the buffer's worth.
  uint64_t ahead = kReserveAhead;
  Status s = reserve_beyond_end(out_.fd(), file_length_, ahead);
  if (s.code() == ENOSPC || s.code() == EDQUOT) {
    ahead = kLogBufferSize;
    s = reserve_beyond_end(out_.fd(), file_length_, ahead);
  }
  if (s.code() == EOPNOTSUPP || s.code() == ENOSYS) {
    can_reserve_ = false;
    return Status();
  }
  if (s.ok()) reserved_end_ = file_length_ + ahead;
  return s;
}

Status LogWriter::seek_to_end() {
  // Pending bytes are written there too.
  if (::lseek(out_.fd(), static_cast<off_t>(file_length_), SEEK_SET) < 0) {
    return Status::FromErrno(errno);
  }
  seek_needed_ = false;
  return Status();
}

template <class Append>
Status LogWriter::append(Append write_entry) {
  if (broken_) return broken_log();
  if (seek_needed_) {
    Status s = seek_to_end();
    if (!s.ok()) return s;
  }
  // The entry's buffered bytes need their room before it is acknowledged,
  // and again once a write-out has moved the file's end.
  Status s = keep_reserved();
  if (!s.ok()) return s;
  const uint64_t mark = end();
  const uint64_t before = out_.written();
  s = write_entry();
  note_written(before);
  if (s.ok()) s = keep_reserved();
  if (!s.ok()) (void)roll_back(mark);
  return s;
}

Status LogWriter::roll_back(uint64_t mark) {
  if (file_length_ <= mark) {
    // Everything after the mark is still in the buffer.
    out_.discard(static_cast<size_t>(mark - file_length_));
    return Status();
  }
  // Part of it reached the file: everything pending lies beyond the mark.
  out_.discard();
  if (keep_length_ && framed_before(mark) && zero_back(mark).ok()) {
    file_length_ = mark;
    seek_needed_ = true;
    return Status();
  }
  Status s = set_length(out_.fd(), mark);
  if (!s.ok()) {
    broken_ = true;
    return s;
  }
  file_length_ = mark;
  reserved_end_ = 0;  // cutting may have given the reserved blocks back
  if (first_frame_end_ > mark) first_frame_end_ = UINT64_MAX;
  moved();
  return Status();
}

Status LogWriter::zero_back(uint64_t mark) {
  // Zeros behind a frame read as a torn tail; a tag left over zeros reads
  // as a frame failing its checksum, never as an entry.
  static constexpr char kZeros[4096] = {};
  const uint64_t head = std::min<uint64_t>(file_length_ - mark, 4);
  for (uint64_t at = mark + head; at < file_length_;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, file_length_ - at));
    Status s = write_all_at(out_.fd(), kZeros, n, at);
    if (!s.ok()) return s;
    at += n;
  }
  return write_all_at(out_.fd(), kZeros, static_cast<size_t>(head), mark);
}

void LogWriter::appended_elsewhere(uint64_t n, uint64_t reserved_end) {
  if (first_frame_end_ == UINT64_MAX) first_frame_end_ = file_length_ + n;
  file_length_ += n;
  reserved_end_ = std::max(reserved_end_, reserved_end);
  seek_needed_ = true;
}

void LogWriter::taken_back_elsewhere(uint64_t mark) {
  if (mark >= file_length_) return;
  file_length_ = mark;
  if (first_frame_end_ > mark) first_frame_end_ = UINT64_MAX;
  seek_needed_ = true;
}

Status LogWriter::append_put(std::string_view key, std::string_view value) {
  return append([&] { return encode_put(out_, key, value); });
}

Status LogWriter::append_delete(std::string_view key) {
  return append([&] { return encode_delete(out_, key); });
}

Status LogWriter::append_frame(std::string_view frame) {
  const uint64_t at = end();
  Status s = append([&] { return out_.write(frame.data(), frame.size()); });
  if (s.ok() && first_frame_end_ == UINT64_MAX) first_frame_end_ = at + frame.size();
  return s;
}

Status LogWriter::flush() {
  const uint64_t before = out_.written();
  Status s = out_.flush();
  note_written(before);
  if (s.ok()) (void)keep_reserved();  // nothing is pending; the next append tries again
  return s;
}

Status LogWriter::empty_file() {
  Status s = set_length(out_.fd(), 0);
  return s.ok() ? file_emptied() : s;
}

Status LogWriter::file_emptied() {
  file_length_ = 0;
  reserved_end_ = 0;
  broken_ = false;  // the torn entry went with the rest
  first_frame_end_ = UINT64_MAX;
  moved();
  (void)keep_reserved();
  return seek_to_end();
}

Status LogWriter::resync(uint64_t file_length, bool framed, bool cut) {
  if (out_.pending() != 0) {
    return Status::Custom(ErrorKind::kInvalidInput,
                          "wal.bin changed under entries still pending in its writer");
  }
  file_length_ = file_length;
  first_frame_end_ = framed && file_length > 0 ? file_length : UINT64_MAX;
  if (cut) {
    // The other writer may have cut the file on its way there (an emptying,
    // an append taken back), even back to the same length, and a cut gives
    // the reserved blocks back.
    reserved_end_ = 0;
    moved();
  } else {
    seek_needed_ = true;
  }
  if (file_length == 0) broken_ = false;  // the torn entry went with the rest
  (void)keep_reserved();                  // an append tries again
  return Status();
}

}  // namespace corvid
