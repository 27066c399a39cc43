// The replaying side of wal.bin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/buffered_reader.h"
#include "format/log_format.h"

namespace corvid {

// Decodes one entry; any failure (end of input, bad tag, invalid UTF-8, a
// read error) means the log holds no further whole entry.
Status decode_wal_entry(BufferedReader& in, WalEntry* entry);
// Decodes the next unit of the log, `length` bytes long: a plain entry, or
// all the entries of a frame (log_frame.h) when the whole frame is there and
// its checksum holds. Any failure means the log holds no further whole unit.
Status decode_wal_unit(BufferedReader& in, uint64_t length, std::vector<WalEntry>* entries);

// What lies after a log's last whole unit, when anything does.
enum class WalTail : uint8_t {
  kNone,
  kUndecodable,  // a torn or unknown entry, a frame cut short, a key not UTF-8
  kBadChecksum,  // a frame whose checksum does not hold
  kZeros,        // nothing but zero bytes
};

// The units of a log in file order, as a replay takes them. Once the log
// has shown a frame, a plain entry that begins a run of zero bytes reaching
// the end is no entry (Put of an empty key and value, as zeros read) but a
// file extended without its data: a torn tail, where the reading stops. A
// log without frames reads as it always has.
class WalUnits {
 public:
  // Over the log open at `fd`, `length` bytes long, read from its start;
  // `bounded`, not a byte past `length` even where the file grew meanwhile.
  WalUnits(int fd, uint64_t length, size_t buffer, bool bounded = false);
  explicit WalUnits(std::string_view bytes);

  // The next whole unit's entries; false when none is left, for good.
  bool next(std::vector<WalEntry>* unit);
  // Just past the last whole unit.
  uint64_t whole_end() const { return whole_end_; }
  // Once next() has returned false: why, and what follows whole_end().
  const Status& failure() const { return failure_; }
  WalTail tail() const { return tail_; }
  // Whether a whole frame was among the units read.
  bool seen_frame() const { return seen_frame_; }

 private:
  // Whether the bytes from `from` to the end are all zero. Each byte is
  // read at most once over all calls, which come with `from` ascending.
  bool zeros_to_end(uint64_t from);
  bool stop(Status why, WalTail tail);

  BufferedReader in_;
  const int fd_;  // -1 over bytes in memory
  const std::string_view bytes_;
  const uint64_t length_;
  bool seen_frame_ = false;
  bool stopped_ = false;
  uint64_t whole_end_ = 0;
  uint64_t nonzero_at_ = UINT64_MAX;  // a non-zero byte found, if any
  std::unique_ptr<uint8_t[]> block_;  // the zero scan's reads
  Status failure_;
  WalTail tail_ = WalTail::kNone;
};

struct WalReplay {
  uint64_t entries = 0;           // whole entries handed over
  uint64_t whole_end = 0;         // offset just past the last whole entry
  uint64_t file_length = 0;       // bytes in the log when reading stopped
  bool read_error = false;        // stopped by a failed read, not by the bytes
  WalTail tail = WalTail::kNone;  // what follows whole_end when torn()
  bool framed = false;            // a whole frame lies before whole_end

  // Bytes after the last whole entry that do not decode.
  bool torn() const { return !read_error && whole_end < file_length; }
};

// The first non-empty key and the first non-empty value of the log's whole
// Put entries, each left empty when there is none: the bytes a replay of the
// log writes first to keys.bin and vals.bin. Deletes write no such bytes.
Status first_nonempty(int dir, const std::string& name, std::string* key, std::string* value);

// Hands every whole entry from the start of the log `name` in `dir` to `apply`, in file order,
// stopping silently at the first one that does not decode. Fails only when an
// existing log cannot be opened; a missing log hands over nothing. Bytes
// past `limit` are not read: a writer may be writing them.
Status read_wal(int dir, const std::string& name, const std::function<void(WalEntry&)>& apply,
                WalReplay* replay, uint64_t limit = UINT64_MAX);

}  // namespace corvid
