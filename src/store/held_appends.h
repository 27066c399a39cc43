// What a writer that keeps every other writer out may do with keys.bin and
// vals.bin (options.h): hold its appends in memory (held_bytes.h) until a
// persist, a batch or a full hold writes them out, and read through
// mappings of the files (file_view.h). Reads see the held bytes all the
// same. DataFiles decides at open which of these it uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "format/record_row.h"
#include "format/status.h"
#include "store/file_view.h"
#include "store/held_bytes.h"

namespace corvid {

class HeldAppends {
 public:
  // Maps the two files, of which the first `*_length` bytes are written.
  // Mapping is only a faster way to read: without it, reads are preads.
  void map(int keys_fd, uint64_t keys_length, int vals_fd, uint64_t vals_length);
  bool mapped() const { return keys_view_ != nullptr || vals_view_ != nullptr; }

  // Holds a record's key and value at the offsets `entry` gives, writing
  // out what is held first when they do not follow it or the hold is full.
  // A failure holds neither. Every put of the package's asks it: inline.
  Status append(int keys_fd, int vals_fd, const RecordEntry& entry, std::string_view key,
                std::string_view value) {
    Status s = keys_.prepare(keys_fd, entry.key_offset, key.size());
    if (s.ok()) s = vals_.prepare(vals_fd, entry.val_offset, value.size());
    note_written();
    if (!s.ok()) return s;
    keys_.append(key);
    vals_.append(value);
    return Status();
  }
  // Writes the held bytes out. May run beside readers, not beside appends.
  Status write_out(int keys_fd, int vals_fd);
  // Writes the held bytes out and forgets them: what a batch, written
  // straight to the files, goes behind.
  Status write_out_and_drop(int keys_fd, int vals_fd);
  // After bytes up to these ends reached the files by another way.
  void written_to(uint64_t keys_end, uint64_t vals_end) {
    if (keys_view_ != nullptr) keys_view_->written_to(keys_end);
    if (vals_view_ != nullptr) vals_view_->written_to(vals_end);
  }
  // The files' lengths once the held bytes are out.
  void extend(uint64_t* keys_length, uint64_t* vals_length) const;

  // Bytes [offset, offset + len) of a file as it will be.
  Status read_keys(int fd, uint64_t offset, uint64_t len, std::string* out) const {
    return read(keys_, keys_view_.get(), fd, offset, len, out);
  }
  Status read_values(int fd, uint64_t offset, uint64_t len, std::string* out) const {
    return read(vals_, vals_view_.get(), fd, offset, len, out);
  }

 private:
  // Tells the views how far the held bytes reached the files.
  void note_written() { written_to(keys_.file_end(), vals_.file_end()); }
  static Status read(const HeldBytes& held, const FileView* view, int fd, uint64_t offset,
                     uint64_t len, std::string* out) {
    out->resize(len);
    return held.read(fd, view, offset, len, out->data());
  }

  HeldBytes keys_;
  HeldBytes vals_;
  // Null when not mapped; then reads are positioned reads.
  std::unique_ptr<FileView> keys_view_;
  std::unique_ptr<FileView> vals_view_;
};

}  // namespace corvid
