/*
 * Sets up the optional views of keys.bin and vals.bin, writes the held key and value bytes out,
 * and tells the views after each write-out how far the files now reach.
 */
#include "store/held_appends.h"

#include <algorithm>
#include <tuple>

namespace corvid {

void HeldAppends::map(int keys_fd, uint64_t keys_length, int vals_fd, uint64_t vals_length) {
  for (auto [fd, length, view] :
       {std::tuple{keys_fd, keys_length, &keys_view_}, {vals_fd, vals_length, &vals_view_}}) {
    auto mapped = std::make_unique<FileView>();
    // A failed map leaves that view null, so that file's reads fall back to preads.
    if (mapped->map(fd, length).ok()) *view = std::move(mapped);
  }
}

Status HeldAppends::write_out(int keys_fd, int vals_fd) {
  Status s = keys_.write_out(keys_fd);
  if (s.ok()) s = vals_.write_out(vals_fd);
  note_written();
  return s;
}

Status HeldAppends::write_out_and_drop(int keys_fd, int vals_fd) {
  Status s = write_out(keys_fd, vals_fd);
  // Held bytes are forgotten only once both files took them.
  if (s.ok()) {
    keys_.drop_written();
    vals_.drop_written();
  }
  return s;
}

void HeldAppends::extend(uint64_t* keys_length, uint64_t* vals_length) const {
  if (!keys_.empty()) *keys_length = std::max(*keys_length, keys_.end());
  if (!vals_.empty()) *vals_length = std::max(*vals_length, vals_.end());
}

}  // namespace corvid
