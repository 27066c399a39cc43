#include "format/log_views.h"

#include "format/buffered_reader.h"
#include "format/coding.h"
#include "format/crc32c.h"
#include "format/log_frame.h"

namespace corvid {

namespace {

// Reads the log's little-endian fields off a view, refusing to run past it.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  size_t at() const { return at_; }
  size_t left() const { return bytes_.size() - at_; }
  bool u32(uint32_t* v) {
    if (left() < 4) return false;
    *v = decode_fixed32(ptr());
    at_ += 4;
    return true;
  }
  bool u64(uint64_t* v) {
    if (left() < 8) return false;
    *v = decode_fixed64(ptr());
    at_ += 8;
    return true;
  }
  bool bytes(uint64_t n, std::string_view* out) {
    if (n > left()) return false;
    *out = bytes_.substr(at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    at_ += static_cast<size_t>(n);
    return true;
  }

 private:
  const uint8_t* ptr() const { return reinterpret_cast<const uint8_t*>(bytes_.data()) + at_; }

  std::string_view bytes_;
  size_t at_ = 0;
};

// The rest of a plain entry whose tag was read; the key must be text.
bool plain_entry(Cursor& in, uint32_t tag, WalEntryView* entry) {
  if (tag > 1) return false;
  entry->type = static_cast<WalEntry::Type>(tag);
  uint64_t len = 0;
  if (!in.u64(&len) || !in.bytes(len, &entry->key) || !valid_utf8(entry->key)) return false;
  entry->value = {};
  if (entry->type != WalEntry::Type::kPut) return true;
  return in.u64(&len) && in.bytes(len, &entry->value);
}

// The rest of a frame whose tag was read: its entries appended to *out
// only when the whole frame is there and its checksum holds.
bool frame(Cursor& in, std::string_view bytes, std::vector<WalEntryView>* out) {
  const size_t start = in.at() - 4;
  uint32_t count = 0;
  uint64_t length = 0;
  if (!in.u32(&count) || !in.u64(&length)) return false;
  // first RecordId, keys_at and vals_at: only a writer's replay needs them.
  constexpr size_t kPlace = kFrameHeaderSize - 16;
  if (!in.skip(kPlace) || length > in.left() || in.left() - length < kFrameTrailerSize) {
    return false;
  }
  std::string_view payload;
  uint32_t stored = 0;
  (void)in.bytes(length, &payload);
  (void)in.u32(&stored);
  if (crc32c(bytes.data() + start, kFrameHeaderSize + payload.size()) != stored) return false;
  // Each entry takes at least 12 bytes: a count beyond that is damage.
  if (count > length / 12) return false;
  const size_t first = out->size();
  Cursor body(payload);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t tag = 0;
    WalEntryView& entry = out->emplace_back();
    if (!body.u32(&tag) || !plain_entry(body, tag, &entry)) {
      out->resize(first);
      return false;
    }
  }
  if (body.left() != 0) {
    out->resize(first);
    return false;
  }
  return true;
}

}  // namespace

void decode_wal_views(std::string_view bytes, uint64_t from, std::vector<WalEntryView>* entries,
                      uint64_t* end) {
  entries->clear();
  *end = from;
  Cursor in(bytes);
  while (in.left() > 0) {
    uint32_t tag = 0;
    if (!in.u32(&tag)) return;
    if (tag == kFrameTag) {
      if (!frame(in, bytes, entries)) return;
    } else if (!plain_entry(in, tag, &entries->emplace_back())) {
      entries->pop_back();
      return;
    }
    *end = from + in.at();
  }
}

}  // namespace corvid
