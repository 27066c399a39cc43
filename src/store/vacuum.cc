// Vacuum: copying the current records into fresh files, renumbered densely
// from 0, and switching the Store over to them.
//
// A crash at any moment leaves a directory that opens to the state just
// before the vacuum or just after it. The copies are written as .vac files
// and synced; then the snapshot of the new state is written and synced as
// snapshot.bin.vac together with the directory: from that point on the
// vacuum counts as done. Then the copies are renamed into place, the
// snapshot is installed and the log, whose entries the new state already
// reflects, is emptied. At open, a decodable snapshot.bin.vac finishes an
// interrupted vacuum; without one, leftover .vac files are dropped.
#include "store/vacuum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "format/buffered_writer.h"
#include "format/snapshot.h"
#include "format/span_reader.h"
#include "store/crash_point.h"
#include "store/key_hash.h"
#include "store/load_gate.h"
#include "store/record_copy.h"
#include "store/removed_unless_kept.h"
#include "store/store.h"
#include "store/two_threads.h"

namespace corvid {

Status Store::copy_live_records(const StorePaths& paths, RecordState* copy) const {
  std::unique_ptr<RecordCopy> out;
  Status s = RecordCopy::create(paths, &out);
  if (!s.ok()) return s;
  // The live records' bytes lie front to back in the files, in id order:
  // they are read in large spans, and the new ids are the ranks of the old.
  SpanReader key_bytes(files_.keys_fd(), state_.keys_end);
  SpanReader value_bytes(files_.vals_fd(), state_.vals_end);
  const uint64_t live_count = state_.live.cardinality();
  // Old id -> new id, for taking the index over without a sort; only while
  // that costs no more than a few bytes a live record.
  const bool renumber = state_.record_count <= 4 * live_count + 4096;
  std::vector<uint32_t> new_ids(renumber ? state_.record_count : 0, KeyIndex::kNone);
  std::string_view key, value;
  state_.live.for_each([&](uint32_t old_id) {
    if (!s.ok() || old_id >= state_.record_count) return;
    RecordEntry old;
    s = read_row(old_id, &old);
    if (s.kind() == ErrorKind::kOutOfRange) panic(s);  // a row outside the table
    if (s.ok()) s = key_bytes.read(old.key_offset, old.key_len, &key);
    if (s.ok()) s = value_bytes.read(old.val_offset, old.val_len, &value);
    if (s.ok() && renumber) new_ids[old_id] = out->next_id();
    if (s.ok()) s = out->add(key, value);
  });
  if (s.ok()) s = out->finish(renumber ? &state_.index : nullptr, new_ids);
  if (s.ok()) *copy = std::move(out->state());
  return s;
}

Status Store::vacuum(const StorePaths& paths, LogWriter& log, std::optional<LoadGate>* installing) {
  // The log's pending entries reach the file first: a crash anywhere in the
  // vacuum then loses no finished call, and the log, replayed on top of the
  // new snapshot, holds only entries that state already reflects.
  Status s = log.flush();
  if (s.ok()) s = files_.write_held();  // the copy reads the files
  if (!s.ok()) return s;
  // Until the commit, a failure takes the copies away again, so that a full
  // disk is not kept full by them.
  // The snapshot first: without it the copies are no vacuum a reader or
  // the next open would take up.
  RemovedUnlessKept copies(paths.fd(),
                           {vacuum_copy(paths.snapshot), vacuum_copy(paths.data.keys),
                            vacuum_copy(paths.data.vals), vacuum_copy(paths.data.offsets)});
  RecordState compacted;
  s = copy_live_records(paths, &compacted);
  if (!s.ok()) return s;
  crash_point("vacuum-copied");

  s = commit_copies(compacted, paths);
  if (!s.ok()) return s;
  copies.keep();
  crash_point("vacuum-committed");
  // From here the directory holds the vacuum's state, which the next open
  // completes. Should a step fail, the instance goes on with its writes,
  // which the log carries onto that state, but a persist or another vacuum
  // would be undone by that completion: they wait for the reopen.
  struct Unfinished {
    bool* flag;
    ~Unfinished() {
      if (flag != nullptr) *flag = true;
    }
  } unfinished{&vacuum_unfinished_};

  // From the first rename until the log is emptied, readers wait -- those
  // that load at the gate. Readers of a store shared across processes
  // watch the lock file's install counter instead, and the gate, which any
  // user who may read the log could hold, is not taken.
  LoadGate gate = policy_.claim == WriterPolicy::Claim::kSharedAcrossProcesses
                      ? LoadGate()
                      : LoadGate::for_installing(log.fd());
  for (const std::string* p : {&paths.data.keys, &paths.data.vals, &paths.data.offsets}) {
    s = rename_file(paths.fd(), vacuum_copy(*p), *p);
    if (!s.ok()) return s;
    crash_point("vacuum-renamed-one");
  }
  // The compacted files open as any store's do: the record table sized to
  // max(rows, 100000), mapped and advised for random access.
  DataFiles files;
  s = DataFiles::open(paths.data, OpenMode::kExisting, &files, 0666, policy_);
  if (s.ok()) s = files.size_table();
  if (!s.ok()) return s;
  unwrap(files.map_table());

  if (policy_.release == WriterPolicy::Release::kOnThread) {
    // The old files close beside the calls that follow, or here as the new
    // ones take their place.
    replaced_files_.release(std::move(files_));
  }
  files_ = std::move(files);
  state_ = std::move(compacted);
  loaded_ = {state_.record_count, state_.keys_end, state_.vals_end};
  cache_.clear();

  s = rename_file(paths.fd(), vacuum_copy(paths.snapshot), paths.snapshot);
  if (!s.ok()) return s;
  unfinished.flag = nullptr;
  crash_point("vacuum-installed");
  installing->emplace(std::move(gate));
  return Status();
}

namespace {

// Whether a vacuum had committed: its snapshot exists and decodes. Fails
// only when the snapshot exists but cannot be opened. A vacuum writes its
// snapshot as a file of its own: a link by that name is no commit of one.
Status vacuum_committed(const StorePaths& paths, bool* committed) {
  *committed = false;
  struct stat st;
  const std::string name = vacuum_copy(paths.snapshot);
  if (::fstatat(paths.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return Status();
  }
  SnapshotImage image;
  Status s = read_snapshot(paths.fd(), name, &image, committed);
  if (s.kind() == ErrorKind::kDamaged) return Status();
  return s;
}

}  // namespace

Status finish_interrupted_vacuum(const StorePaths& paths) {
  bool committed = false;
  Status s = vacuum_committed(paths, &committed);
  if (!s.ok()) return s;
  const std::string* data[] = {&paths.data.keys, &paths.data.vals, &paths.data.offsets};
  if (!committed) {
    // A vacuum that stopped before its snapshot was complete changed nothing.
    // Its copies go if they can; a torn snapshot that stays would be read
    // again at every open, so failing to remove it fails the open.
    for (const std::string* p : data) (void)remove_file(paths.fd(), vacuum_copy(*p));
    s = remove_file(paths.fd(), vacuum_copy(paths.snapshot));
    // A directory by that name is nothing a vacuum made, and never read.
    return s.code() == EISDIR ? Status() : s;
  }
  for (const std::string* p : data) {
    if (path_exists(paths.fd(), vacuum_copy(*p))) {
      s = rename_file(paths.fd(), vacuum_copy(*p), *p);
      if (!s.ok()) return s;
    }
  }
  return rename_file(paths.fd(), vacuum_copy(paths.snapshot), paths.snapshot);
}

Status committed_vacuum(const StorePaths& paths, StorePaths* state_paths, bool* committed) {
  *state_paths = paths;
  Status s = vacuum_committed(paths, committed);
  if (!s.ok() || !*committed) return s;
  state_paths->snapshot = vacuum_copy(paths.snapshot);
  for (std::string* p :
       {&state_paths->data.keys, &state_paths->data.vals, &state_paths->data.offsets}) {
    if (path_exists(paths.fd(), vacuum_copy(*p))) *p = vacuum_copy(*p);
  }
  return Status();
}

}  // namespace corvid
