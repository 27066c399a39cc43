// Live records copied into fresh data files, renumbered densely from 0 in
// the order they are handed over, under the names of vacuum's copies
// (".vac"), and the state those copies describe; then that state written as
// the copies' snapshot, the point from which an open takes them up. What a
// vacuum writes beside its store and a backup into a new directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "format/buffered_writer.h"
#include "format/file_names.h"
#include "format/key_index.h"
#include "format/record_state.h"
#include "format/status.h"

namespace corvid {

class RecordCopy {
 public:
  // Creates keys.bin.vac, vals.bin.vac and offsets.bin.vac in the directory
  // of `paths`, each new, with the mode of the file it is to replace there
  // (or paths.mode).
  static Status create(const StorePaths& paths, std::unique_ptr<RecordCopy>* out);

  // Appends one record; it gets id next_id().
  Status add(std::string_view key, std::string_view value);
  uint32_t next_id() const { return state_.record_count; }

  // Indexes the copied records and brings the copies to the disk: the table
  // at its full size (a hole beyond its rows), all three synced. The index
  // is `old`'s, renumbered through `new_ids` (old id -> new id), when that
  // names every copied record once; otherwise it is built by sorting.
  Status finish(const KeyIndex* old, const std::vector<uint32_t>& new_ids);
  // The copies' state, once finished.
  RecordState& state() { return state_; }

 private:
  RecordCopy(Fd keys, Fd vals, Fd rows);

  BufferedWriter keys_;
  BufferedWriter vals_;
  BufferedWriter rows_;
  std::vector<uint64_t> hashes_;  // by new id
  uint64_t next_writeback_;
  RecordState state_;
};

// Writes `state` as snapshot.bin.vac in the directory of `paths` and syncs
// it and the directory: from then on the copies are what an open of that
// directory loads (vacuum.h).
Status commit_copies(const RecordState& state, const StorePaths& paths);

}  // namespace corvid
