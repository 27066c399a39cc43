#include "store/record_copy.h"

#include <algorithm>
#include <span>
#include <utility>

#include "format/snapshot.h"
#include "store/data_files.h"
#include "store/key_hash.h"
#include "store/two_threads.h"

namespace corvid {

namespace {

// The copies go through buffers; the files see the same bytes, front to back.
constexpr size_t kCopyBuffer = 1 << 20;
// Copied bytes between two starts of the copies' writeback.
constexpr uint64_t kWritebackStep = 4 << 20;

// The index of the copied records, whose KeyHashes `hashes` gives by id.
// Two live records of one hash (damage) copy as a put of each would: the
// later stays live, the earlier is garbage.
void index_copied(const std::vector<uint64_t>& hashes, RecordState* copy) {
  IndexPairs pairs(hashes.size());
  for (size_t id = 0; id < hashes.size(); ++id) {
    pairs[id] = {hashes[id], static_cast<uint32_t>(id)};
  }
  copy->index.load(std::move(pairs), run_on_two_threads);
  if (copy->index.size() == hashes.size()) return;
  for (size_t id = 0; id < hashes.size(); ++id) {
    if (copy->index.find(hashes[id]) != id) {
      copy->live.remove(static_cast<uint32_t>(id));
      copy->dead.add(static_cast<uint32_t>(id));
    }
  }
}

// The same index taken from the old one, already in hash order, with each
// id renumbered through `new_ids` (old id -> new id): no sort. Only when the
// old index names every copied record once, under the hash its key has;
// false, with nothing changed, otherwise.
bool index_renumbered(const KeyIndex& old, const std::vector<uint32_t>& new_ids,
                      const std::vector<uint64_t>& hashes, RecordState* copy) {
  if (old.size() != hashes.size()) return false;
  IndexPairs scratch;
  const std::span<const IndexPair> in_order = old.in_order(&scratch);
  IndexPairs pairs(in_order.size());
  for (size_t i = 0; i < in_order.size(); ++i) {
    const uint64_t h = in_order[i].hash;
    const uint32_t id = in_order[i].id;
    const uint32_t renumbered = id < new_ids.size() ? new_ids[id] : KeyIndex::kNone;
    if (renumbered == KeyIndex::kNone || hashes[renumbered] != h) return false;
    pairs[i] = {h, renumbered};
  }
  copy->index.load(std::move(pairs), run_on_two_threads);  // in order: taken after one pass
  return true;
}

// A copy is a new file of its own, with the mode of the file it replaces.
Status create_copy(const StorePaths& paths, const std::string& name, Fd* fd) {
  return create_fresh(paths.fd(), vacuum_copy(name), name, paths.mode, fd);
}

}  // namespace

RecordCopy::RecordCopy(Fd keys, Fd vals, Fd rows)
    : keys_(std::move(keys), kCopyBuffer),
      vals_(std::move(vals), kCopyBuffer),
      rows_(std::move(rows), kCopyBuffer),
      next_writeback_(kWritebackStep) {}

Status RecordCopy::create(const StorePaths& paths, std::unique_ptr<RecordCopy>* out) {
  Fd keys_fd, vals_fd, offsets_fd;
  Status s = create_copy(paths, paths.data.keys, &keys_fd);
  if (s.ok()) s = create_copy(paths, paths.data.vals, &vals_fd);
  if (s.ok()) s = create_copy(paths, paths.data.offsets, &offsets_fd);
  if (!s.ok()) return s;
  // The writers flush on destruction too; every path of finish() flushes first.
  out->reset(new RecordCopy(std::move(keys_fd), std::move(vals_fd), std::move(offsets_fd)));
  return Status();
}

Status RecordCopy::add(std::string_view key, std::string_view value) {
  Status s = keys_.write(key.data(), key.size());
  if (s.ok()) s = vals_.write(value.data(), value.size());
  const auto key_len = static_cast<uint32_t>(key.size());
  const auto val_len = static_cast<uint32_t>(value.size());
  uint8_t row[kRowSize];
  encode_row(row, state_.next_entry(key_len, val_len));
  if (s.ok()) s = rows_.write(row, sizeof row);
  if (!s.ok()) return s;
  hashes_.push_back(key_hash(key));
  state_.live.add(state_.record_count++);
  state_.keys_end += key_len;
  state_.vals_end += val_len;
  // The disk writes the copies while the copying goes on, instead of all
  // of it in the syncs at the end.
  if (state_.keys_end + state_.vals_end >= next_writeback_) {
    next_writeback_ = state_.keys_end + state_.vals_end + kWritebackStep;
    for (int fd : {keys_.fd(), vals_.fd()}) start_writeback(fd);
  }
  return Status();
}

Status RecordCopy::finish(const KeyIndex* old, const std::vector<uint32_t>& new_ids) {
  if (old == nullptr || !index_renumbered(*old, new_ids, hashes_, &state_)) {
    index_copied(hashes_, &state_);
  }
  // The copy of the table has its full size before the commit: after it,
  // nothing may need room that the old files still hold. Beyond its rows it
  // is a hole, whose blocks appends reserve as they come.
  Status s = rows_.flush();
  if (s.ok()) {
    s = set_length(rows_.fd(),
                   std::max<uint64_t>(state_.record_count, kInitialCapacity) * kRowSize);
  }
  if (!s.ok()) return s;
  // All three on their way to the disk before the first wait.
  for (BufferedWriter* w : {&keys_, &vals_, &rows_}) {
    s = w->flush();
    if (!s.ok()) return s;
    start_writeback(w->fd());
  }
  for (BufferedWriter* w : {&keys_, &vals_, &rows_}) {
    s = sync_file(w->fd());
    if (!s.ok()) return s;
  }
  return Status();
}

Status commit_copies(const RecordState& state, const StorePaths& paths) {
  Fd fd;
  Status s = create_copy(paths, paths.snapshot, &fd);
  if (!s.ok()) return s;
  BufferedWriter out(std::move(fd), kSnapshotWriteBuffer);
  s = write_snapshot(out, state);
  if (s.ok()) s = out.flush();
  if (!s.ok()) out.discard();  // nothing more of it is written on the way out
  if (s.ok()) s = sync_file(out.fd());
  if (s.ok()) s = sync_file(paths.fd());
  return s;
}

}  // namespace corvid
