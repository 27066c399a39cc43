// One row of the record table, offsets.bin: a record's key and value as
// offsets and lengths into keys.bin and vals.bin, packed in 24 bytes.
#pragma once

#include <cstdint>

#include "format/coding.h"

namespace corvid {

struct RecordEntry {
  uint64_t key_offset = 0;
  uint32_t key_len = 0;
  uint64_t val_offset = 0;
  uint32_t val_len = 0;
};

inline constexpr uint64_t kRowSize = 24;

// Whether `len` bytes at `offset` lie within the first `size`, without
// overflowing.
inline bool inside(uint64_t offset, uint64_t len, uint64_t size) {
  return len <= size && offset <= size - len;
}

// The records of one generation -- those a snapshot counts, or those
// appended after it -- lie back to back: each one's key and value end
// where the next one's begin, and the last one's where the counters say.
// A row that does not is damaged (or its neighbour is).
struct RowRun {
  uint64_t end_id = 0;  // the generation's rows are those below this
  uint64_t keys_end = 0;
  uint64_t vals_end = 0;
};

// Encodes and decodes one packed row; val_offset sits at byte 12, unaligned.
inline void encode_row(uint8_t* dst, const RecordEntry& entry) {
  encode_fixed64(dst, entry.key_offset);
  encode_fixed32(dst + 8, entry.key_len);
  encode_fixed64(dst + 12, entry.val_offset);
  encode_fixed32(dst + 20, entry.val_len);
}
inline RecordEntry decode_row(const uint8_t* src) {
  return RecordEntry{decode_fixed64(src), decode_fixed32(src + 8), decode_fixed64(src + 12),
                     decode_fixed32(src + 20)};
}

}  // namespace corvid
