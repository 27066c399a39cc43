// wal.bin: WalEntry records back to back, with no header or framing. An entry
// is a u32 tag (0 Put, 1 Delete), the key as a u64 length plus UTF-8 bytes,
// and for Put the value as a u64 length plus its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/coding.h"
#include "format/status.h"

namespace corvid {

inline constexpr size_t kLogBufferSize = 8192;

struct WalEntry {
  enum class Type : uint32_t { kPut = 0, kDelete = 1 };
  Type type = Type::kPut;
  std::string key;
  std::string value;  // Put only
};

// The one encoder of a plain entry, for the log's writer and for frames. It
// hands `out` the entry in pieces: the tag, the key's length, the key, and
// for a Put the value's length, then the value as if byte by byte
// (out.write_bytewise). The pieces are part of the format for a buffered
// sink: each piece decides what reaches the file before it.
template <class Sink>
Status encode_entry_head(Sink& out, WalEntry::Type type, std::string_view key) {
  uint8_t tag[4];
  encode_fixed32(tag, static_cast<uint32_t>(type));
  Status s = out.write(tag, sizeof tag);
  if (!s.ok()) return s;
  uint8_t len[8];
  encode_fixed64(len, key.size());
  s = out.write(len, sizeof len);
  if (!s.ok()) return s;
  return out.write(key.data(), key.size());
}

template <class Sink>
Status encode_put(Sink& out, std::string_view key, std::string_view value) {
  Status s = encode_entry_head(out, WalEntry::Type::kPut, key);
  if (!s.ok()) return s;
  uint8_t len[8];
  encode_fixed64(len, value.size());
  s = out.write(len, sizeof len);
  if (!s.ok()) return s;
  return out.write_bytewise(value);
}

template <class Sink>
Status encode_delete(Sink& out, std::string_view key) {
  return encode_entry_head(out, WalEntry::Type::kDelete, key);
}

}  // namespace corvid
