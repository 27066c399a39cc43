// A frame of wal.bin: the changes of one transaction as one entry, checked
// as a whole. A replay applies all of a frame or, where it is torn, cut or
// damaged, none of it, and stops there.
//
//   u32 tag = 2 | u32 count | u64 payload length | u32 first RecordId |
//   u64 keys_at | u64 vals_at | payload | u32 CRC-32C
//
// The payload is `count` plain entries back to back (log_format.h); the CRC
// covers everything before it. first RecordId, keys_at and vals_at say where
// the writer put the frame's records in the data files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/buffered_reader.h"
#include "format/log_format.h"

namespace corvid {

inline constexpr uint32_t kFrameTag = 2;
inline constexpr size_t kFrameHeaderSize = 36;  // the tag included
inline constexpr size_t kFrameTrailerSize = 4;
// A plain put's bytes beside its key and value: tag and two lengths.
inline constexpr size_t kPlainPutOverhead = 20;

struct FramePlace {
  uint32_t first_id = 0;
  uint64_t keys_at = 0;
  uint64_t vals_at = 0;
};

// Builds one frame; reusable after bytes() is taken.
class FrameBuilder {
 public:
  FrameBuilder() { clear(); }
  void clear();
  // Room for `payload` bytes of entries, so that adding them moves nothing.
  void reserve(size_t payload) { bytes_.reserve(kFrameHeaderSize + payload + kFrameTrailerSize); }
  void add_put(std::string_view key, std::string_view value);
  void add_delete(std::string_view key);
  uint32_t count() const { return count_; }
  // The whole frame, its header and CRC filled in.
  std::string_view finish(const FramePlace& place);

 private:
  static constexpr size_t kKeptCapacity = 1 << 20;
  std::string bytes_;  // the header's room, then the payload
  uint32_t count_ = 0;
};

// Decodes the rest of a frame whose tag was read from `in`, with at most
// `available` bytes left in the input: the entries, in order, only when the
// whole frame is there and its CRC holds.
Status decode_frame_body(BufferedReader& in, uint64_t available, FramePlace* place,
                         std::vector<WalEntry>* entries);
// Whether decode_frame_body failed on a whole frame whose CRC does not hold.
inline bool is_checksum_failure(const Status& s) {
  return s.kind() == ErrorKind::kDamaged && s.code() == 0;
}

}  // namespace corvid
