// What another process appended to wal.bin, decoded where the bytes lie:
// a follower takes up a few frames per call, and a string per key and
// value would cost more than applying them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "format/log_format.h"
#include "format/status.h"

namespace corvid {

// An entry whose key and value are views into the bytes it was decoded from.
struct WalEntryView {
  WalEntry::Type type = WalEntry::Type::kPut;
  std::string_view key;
  std::string_view value;  // Put only
};

// Decodes the whole units (plain entries, and frames whose checksum holds)
// of `bytes`, which are the log's bytes from offset `from`, into *entries,
// in order, as views into `bytes`. *end is where the last whole unit ends,
// short of the bytes' end where the rest does not decode (then the rest is
// left, as a replay would leave it). Allocates only to grow *entries.
void decode_wal_views(std::string_view bytes, uint64_t from, std::vector<WalEntryView>* entries,
                      uint64_t* end);

}  // namespace corvid
