/*
 * Reads wal.bin as a run of units, each one plain entry or one whole frame, and works out how the
 * log ends. WalUnits pulls units one at a time through a BufferedReader over a descriptor or
 * bytes. It records where the last whole unit ended. After its first failure it stops for good and
 * sorts what lies past that end: nothing, a bad checksum, zeros to the end, or undecodable bytes.
 * read_wal hands each unit's entries to a callback and fills a WalReplay; first_nonempty walks the
 * units the same way.
 */
#include "format/log_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/file_util.h"
#include "format/log_frame.h"

namespace corvid {

namespace {

// The rest of a plain entry whose tag was read.
Status decode_plain_entry(BufferedReader& in, uint32_t tag, WalEntry* entry) {
  if (tag > 1) return Status::Custom(ErrorKind::kInvalidInput, "invalid entry tag");
  entry->type = static_cast<WalEntry::Type>(tag);
  Status s = decode_text(in, &entry->key);
  if (!s.ok()) return s;
  if (entry->type == WalEntry::Type::kPut) return decode_bytes(in, &entry->value);
  // Entries are reused from unit to unit, so a Delete clears the value a former Put left there.
  entry->value.clear();
  return Status();
}

// The offset of the first byte that is not zero, or npos.
size_t first_nonzero(std::string_view bytes) {
  size_t at = 0;
  // Eight bytes a step while all are zero.
  for (uint64_t word; at + 8 <= bytes.size(); at += 8) {
    std::memcpy(&word, bytes.data() + at, 8);
    // A nonzero word ends the stride, and the byte loop starts at that word. For example, if bytes
    // 0 to 10 are zero and byte 11 is set, the word at 8 breaks and 11 is returned.
    if (word != 0) break;
  }
  for (; at < bytes.size(); ++at) {
    if (bytes[at] != 0) return at;
  }
  return std::string_view::npos;
}

}  // namespace

Status decode_wal_entry(BufferedReader& in, WalEntry* entry) {
  uint32_t tag;
  Status s = decode_u32(in, &tag);
  return s.ok() ? decode_plain_entry(in, tag, entry) : s;
}

Status decode_wal_unit(BufferedReader& in, uint64_t length, std::vector<WalEntry>* entries) {
  uint32_t tag;
  Status s = decode_u32(in, &tag);
  if (!s.ok()) return s;
  if (tag == kFrameTag) {
    // The frame may use only what the file length leaves past its tag. A length already passed
    // gives zero, so the frame is refused as cut short.
    const uint64_t available = length > in.consumed() ? length - in.consumed() : 0;
    FramePlace place;
    return decode_frame_body(in, available, &place, entries);
  }
  entries->resize(1);
  return decode_plain_entry(in, tag, &entries->front());
}

WalUnits::WalUnits(int fd, uint64_t length, size_t buffer, bool bounded)
    : in_(fd, buffer, bounded ? length : UINT64_MAX), fd_(fd), length_(length) {}

WalUnits::WalUnits(std::string_view bytes)
    : in_(bytes), fd_(-1), bytes_(bytes), length_(bytes.size()) {}

bool WalUnits::next(std::vector<WalEntry>* unit) {
  // Once stopped, every call returns false without reading, and failure_ and tail_ keep their
  // first values.
  if (stopped_) return false;
  uint32_t tag;
  Status s = decode_u32(in_, &tag);
  if (s.ok() && tag == kFrameTag) {
    const uint64_t available = length_ > in_.consumed() ? length_ - in_.consumed() : 0;
    FramePlace place;
    s = decode_frame_body(in_, available, &place, unit);
    seen_frame_ = seen_frame_ || s.ok();
  } else if (s.ok()) {
    unit->resize(1);
    WalEntry& entry = unit->front();
    // Tag 0, key length 0 and value length 0 make 4 + 8 + 8 = 20 zero bytes. Once a frame has been
    // seen, such a Put followed by nothing but zeros ends the log as a zeroed tail with an ok
    // status.
    s = decode_plain_entry(in_, tag, &entry);
    // Twenty zero bytes; whether more follow is asked only then.
    if (s.ok() && seen_frame_ && entry.type == WalEntry::Type::kPut && entry.key.empty() &&
        entry.value.empty() && zeros_to_end(in_.consumed())) {
      return stop(Status(), WalTail::kZeros);
    }
  }
  if (!s.ok()) {
    WalTail tail = WalTail::kNone;
    // A failure right at the end of the last whole unit, such as a tag read with no bytes left,
    // keeps kNone; only bytes past that end are sorted.
    if (whole_end_ < length_) {
      tail = is_checksum_failure(s)     ? WalTail::kBadChecksum
             : zeros_to_end(whole_end_) ? WalTail::kZeros
                                        : WalTail::kUndecodable;
    }
    return stop(std::move(s), tail);
  }
  whole_end_ = in_.consumed();
  return true;
}

bool WalUnits::stop(Status why, WalTail tail) {
  stopped_ = true;
  failure_ = std::move(why);
  tail_ = tail;
  return false;
}

bool WalUnits::zeros_to_end(uint64_t from) {
  // Past the length taken at the start, the file grew meanwhile.
  if (from > length_ || (nonzero_at_ != UINT64_MAX && nonzero_at_ >= from)) return false;
  if (fd_ < 0) {
    const size_t at = first_nonzero(bytes_.substr(from));
    if (at == std::string_view::npos) return true;
    nonzero_at_ = from + at;
    return false;
  }
  constexpr size_t kBlock = 64 << 10;
  if (block_ == nullptr) block_.reset(new uint8_t[kBlock]);
  for (uint64_t at = from; at < length_;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, length_ - at));
    if (!read_exact_at(fd_, block_.get(), n, at).ok()) {
      nonzero_at_ = length_;  // cannot tell: taken as not zeros, and not read again
      return false;
    }
    const size_t found =
        first_nonzero(std::string_view(reinterpret_cast<const char*>(block_.get()), n));
    if (found != std::string_view::npos) {
      nonzero_at_ = at + found;
      return false;
    }
    at += n;
  }
  return true;
}

Status first_nonempty(int dir, const std::string& name, std::string* key, std::string* value) {
  key->clear();
  value->clear();
  if (!path_exists(dir, name)) return Status();
  Fd fd;
  Status s = open_file(dir, name, O_RDONLY, &fd);
  if (!s.ok()) return s;
  uint64_t length = 0;
  s = file_length(fd.get(), &length);
  if (!s.ok()) return s;
  WalUnits units(fd.get(), length, kLogBufferSize);
  std::vector<WalEntry> unit;
  // The walk stops once both are set, and the two may come from different Puts. Any decode failure
  // just ends the walk, with an ok status.
  while ((key->empty() || value->empty()) && units.next(&unit)) {
    for (const WalEntry& entry : unit) {
      if (entry.type != WalEntry::Type::kPut) continue;
      if (key->empty()) *key = entry.key;
      if (value->empty()) *value = entry.value;
    }
  }
  return Status();
}

Status read_wal(int dir, const std::string& name, const std::function<void(WalEntry&)>& apply,
                WalReplay* replay, uint64_t limit) {
  *replay = WalReplay();
  if (!path_exists(dir, name)) return Status();
  Fd fd;
  Status s = open_file(dir, name, O_RDONLY, &fd);
  if (!s.ok()) return s;
  uint64_t length = 0;
  // With the length unknown, every frame sees zero bytes available and is refused as cut short.
  if (!file_length(fd.get(), &length).ok()) length = 0;  // no frame is taken unseen
  length = std::min(length, limit);
  // Large reads: a replay reads the whole log.
  WalUnits units(fd.get(), length, 1 << 20, /*bounded=*/limit != UINT64_MAX);
  // A frame is handed over only once all of it decoded: all of it or none.
  std::vector<WalEntry> unit;
  while (units.next(&unit)) {
    replay->whole_end = units.whole_end();
    for (WalEntry& entry : unit) {
      ++replay->entries;
      apply(entry);
    }
  }
  // A frame refused whole is a stop of the bytes, not of the reading.
  replay->read_error = units.failure().code() != 0;
  replay->tail = units.tail();
  replay->framed = units.seen_frame();
  // The length is taken again because the file may have grown during the replay, and it is capped
  // by limit as before.
  if (!file_length(fd.get(), &replay->file_length).ok()) replay->read_error = true;
  replay->file_length = std::min(replay->file_length, limit);
  return Status();
}

}  // namespace corvid
