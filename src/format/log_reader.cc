#include "format/log_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  entry->value.clear();
  return Status();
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
    const uint64_t available = length > in.consumed() ? length - in.consumed() : 0;
    FramePlace place;
    return decode_frame_body(in, available, &place, entries);
  }
  entries->resize(1);
  return decode_plain_entry(in, tag, &entries->front());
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
  BufferedReader in(fd.get(), kLogBufferSize);
  std::vector<WalEntry> unit;
  while ((key->empty() || value->empty()) && decode_wal_unit(in, length, &unit).ok()) {
    for (const WalEntry& entry : unit) {
      if (entry.type != WalEntry::Type::kPut) continue;
      if (key->empty()) *key = entry.key;
      if (value->empty()) *value = entry.value;
    }
  }
  return Status();
}

Status read_wal(int dir, const std::string& name, const std::function<void(WalEntry&)>& apply,
                WalReplay* replay) {
  *replay = WalReplay();
  if (!path_exists(dir, name)) return Status();
  Fd fd;
  Status s = open_file(dir, name, O_RDONLY, &fd);
  if (!s.ok()) return s;
  uint64_t length = 0;
  if (!file_length(fd.get(), &length).ok()) length = 0;  // no frame is taken unseen
  // Large reads: a replay reads the whole log.
  BufferedReader in(fd.get(), 1 << 20);
  // A frame is handed over only once all of it decoded: all of it or none.
  std::vector<WalEntry> unit;
  for (;;) {
    s = decode_wal_unit(in, length, &unit);
    if (!s.ok()) break;
    replay->whole_end = in.consumed();
    for (WalEntry& entry : unit) {
      ++replay->entries;
      apply(entry);
    }
  }
  // A frame refused whole is a stop of the bytes, not of the reading.
  replay->read_error = s.code() != 0;
  if (!file_length(fd.get(), &replay->file_length).ok()) replay->read_error = true;
  return Status();
}

Status read_wal_units(int fd, uint64_t from, uint64_t to, std::vector<WalEntry>* entries,
                      uint64_t* end) {
  entries->clear();
  *end = from;
  if (to <= from) return Status();
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return Status::FromErrno(errno);
  BufferedReader in(fd, static_cast<size_t>(std::min<uint64_t>(to - from, 1 << 20)));
  std::vector<WalEntry> unit;
  while (*end < to) {
    Status s = decode_wal_unit(in, to - from, &unit);
    if (!s.ok()) return s.code() != 0 ? s : Status();
    *end = from + in.consumed();
    for (WalEntry& entry : unit) entries->push_back(std::move(entry));
  }
  return Status();
}

}  // namespace corvid
