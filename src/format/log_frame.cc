#include "format/log_frame.h"

#include "format/coding.h"
#include "format/crc32c.h"
#include "format/log_reader.h"

namespace corvid {

namespace {

// The frame's payload as a sink of the plain-entry encoder.
struct PayloadSink {
  std::string& bytes;
  Status write(const void* data, size_t n) {
    bytes.append(static_cast<const char*>(data), n);
    return Status();
  }
  Status write_bytewise(std::string_view data) {
    bytes.append(data);
    return Status();
  }
};

Status broken(const char* why) { return Status::Custom(ErrorKind::kInvalidInput, why); }

}  // namespace

void FrameBuilder::clear() {
  // A large batch's frame is not kept for the builder's life.
  if (bytes_.capacity() > kKeptCapacity) std::string().swap(bytes_);
  bytes_.assign(kFrameHeaderSize, '\0');
  count_ = 0;
}

void FrameBuilder::add_put(std::string_view key, std::string_view value) {
  PayloadSink sink{bytes_};
  (void)encode_put(sink, key, value);
  ++count_;
}

void FrameBuilder::add_delete(std::string_view key) {
  PayloadSink sink{bytes_};
  (void)encode_delete(sink, key);
  ++count_;
}

std::string_view FrameBuilder::finish(const FramePlace& place) {
  auto* h = reinterpret_cast<uint8_t*>(bytes_.data());
  encode_fixed32(h, kFrameTag);
  encode_fixed32(h + 4, count_);
  encode_fixed64(h + 8, bytes_.size() - kFrameHeaderSize);
  encode_fixed32(h + 16, place.first_id);
  encode_fixed64(h + 20, place.keys_at);
  encode_fixed64(h + 28, place.vals_at);
  uint8_t crc[4];
  encode_fixed32(crc, crc32c(bytes_.data(), bytes_.size()));
  bytes_.append(reinterpret_cast<const char*>(crc), sizeof crc);
  return bytes_;
}

Status decode_frame_body(BufferedReader& in, uint64_t available, FramePlace* place,
                         std::vector<WalEntry>* entries) {
  uint8_t header[kFrameHeaderSize];
  encode_fixed32(header, kFrameTag);
  constexpr size_t kRest = kFrameHeaderSize - 4;
  if (available < kRest + kFrameTrailerSize) return broken("frame cut short");
  Status s = in.read_exact(header + 4, kRest);
  if (!s.ok()) return s;
  const uint32_t count = decode_fixed32(header + 4);
  const uint64_t length = decode_fixed64(header + 8);
  // The length is checked against the bytes there before anything is
  // allocated for it: a damaged length cannot exhaust memory.
  if (length > available - kRest - kFrameTrailerSize) return broken("frame cut short");
  // A payload the reader's buffer holds whole is decoded where it lies;
  // a longer one is copied out first.
  // The checksum is taken with it, before the buffer can move.
  std::string copy;
  std::string_view payload;
  uint32_t stored = 0;
  if (const uint8_t* there = in.take_buffered(static_cast<size_t>(length) + kFrameTrailerSize)) {
    payload = std::string_view(reinterpret_cast<const char*>(there), length);
    stored = decode_fixed32(there + length);
  } else {
    copy.resize(length);
    s = in.read_exact(copy.data(), copy.size());
    if (s.ok()) s = decode_u32(in, &stored);
    if (!s.ok()) return s;
    payload = copy;
  }
  const uint32_t crc = crc32c_extend(crc32c(header, sizeof header), payload.data(), payload.size());
  if (crc != stored) return Status::Custom(ErrorKind::kDamaged, "frame checksum does not match");
  BufferedReader body{payload};
  // Each entry takes at least 12 bytes: a count beyond that is damage.
  if (count > length / 12) return broken("frame counts more entries than it holds");
  // Resized, not cleared: the entries kept from the last frame keep their
  // strings' room, so that a replay of many small frames allocates little.
  entries->resize(count);
  for (WalEntry& entry : *entries) {
    s = decode_wal_entry(body, &entry);
    if (!s.ok()) return broken("frame entry does not decode");
  }
  if (body.consumed() != length) return broken("frame holds more than its entries");
  *place = {decode_fixed32(header + 16), decode_fixed64(header + 20), decode_fixed64(header + 28)};
  return Status();
}

}  // namespace corvid
