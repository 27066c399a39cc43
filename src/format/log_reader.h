// The replaying side of wal.bin.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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

struct WalReplay {
  uint64_t entries = 0;      // whole entries handed over
  uint64_t whole_end = 0;    // offset just past the last whole entry
  uint64_t file_length = 0;  // bytes in the log when reading stopped
  bool read_error = false;   // stopped by a failed read, not by the bytes

  // Bytes after the last whole entry that do not decode.
  bool torn() const { return !read_error && whole_end < file_length; }
};

// The first non-empty key and the first non-empty value of the log's whole
// Put entries, each left empty when there is none: the bytes a replay of the
// log writes first to keys.bin and vals.bin. Deletes write no such bytes.
Status first_nonempty(int dir, const std::string& name, std::string* key, std::string* value);

// Hands every whole entry from the start of the log `name` in `dir` to `apply`, in file order,
// stopping silently at the first one that does not decode. Fails only when an
// existing log cannot be opened; a missing log hands over nothing.
Status read_wal(int dir, const std::string& name, const std::function<void(WalEntry&)>& apply,
                WalReplay* replay);

// Decodes the whole units in bytes [from, to) of the open log `fd` into
// `entries`, in order: what another process appended there. *end is where
// the last whole unit ends, short of `to` where the bytes do not decode.
Status read_wal_units(int fd, uint64_t from, uint64_t to, std::vector<WalEntry>* entries,
                      uint64_t* end);

}  // namespace corvid
