/*
 * Builds the two read-only reports. inspect_directory opens the store read-only and gathers the
 * file sizes, leftover work files, the directory's holder and the processes attached through
 * lock.bin, with the open's report and stats. verify_directory reads the files itself under the
 * load gate. It follows a committed vacuum, sorts the leftovers into notes or damage, and decodes
 * the snapshot to check it and each live record against the data files. It then reads the log to
 * its end and classifies its tail.
 */
#include "store/inspect.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "format/file_names.h"
#include "format/log_reader.h"
#include "format/record_state.h"
#include "format/snapshot.h"
#include "store/data_files.h"
#include "store/db.h"
#include "store/dir_lock.h"
#include "store/load_gate.h"
#include "store/lock_file.h"
#include "store/record_check.h"
#include "store/two_threads.h"
#include "store/vacuum.h"

namespace corvid {

namespace {

bool ends_with(const std::string& name, std::string_view suffix) {
  // The name must be strictly longer, so a name that is only the suffix does not match.
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> leftovers_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(directory_path(dir).c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (ends_with(name, kTempSuffix) || ends_with(name, kVacuumSuffix)) out.push_back(name);
  }
  ::closedir(d);
  // Sorted because readdir returns names in no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks every live record of `snap` against the files (record_check.h);
// reports at most kShown records and counts them all.
void check_records(const RecordState& snap, const RowRun& run, const DataFiles& files,
                   Verification* out) {
  constexpr uint64_t kShown = 20;
  // Built once, outside the loop. A live id with no entry here is checked with nullptr.
  const HashMap<uint32_t, uint64_t> named = hashes_by_id(snap.index);
  uint64_t found = 0;
  std::string key;
  snap.live.for_each([&](uint32_t id) {
    auto it = named.find(id);
    const char* damage = record_damage(files, snap, run, id,
                                       it == named.end() ? nullptr : &it->second, &key, nullptr);
    // found counts every damaged record, but only the first 20 get a line. For example, 25 damaged
    // records give 20 lines plus "5 more record finding(s)", and damage_count grows by 25.
    if (damage != nullptr && ++found <= kShown) {
      out->damage.push_back("record " + std::to_string(id) + ": " + damage);
    }
  });
  if (found > kShown) {
    out->damage.push_back(std::to_string(found - kShown) + " more record finding(s)");
  }
  out->damage_count += found;
}

const char* tail_kind(WalTail tail) {
  switch (tail) {
    case WalTail::kZeros:
      // Each text goes between the byte count and tail_at.
      return " zero byte(s), a torn tail,";
    case WalTail::kBadChecksum:
      return " byte(s) from a frame failing its checksum";
    default:
      return " undecodable byte(s)";
  }
}

}  // namespace

Status inspect_directory(const std::string& dir, Inspection* out) {
  std::unique_ptr<Db> db;
  // The cache bounded as the package's is, for what stat shows of it.
  Status s = Db::open_read_only(dir, 16, &db, /*salvage=*/true, kDefaultCacheBytes);
  if (!s.ok()) return s;
  *out = Inspection();
  // A file that stat cannot see is left out of file_sizes, not reported as an error.
  for (std::string_view name : kStoreFiles) {
    struct stat st;
    if (::stat(join_path(dir, name).c_str(), &st) == 0) {
      out->file_sizes[std::string(name)] = static_cast<uint64_t>(st.st_size);
    }
  }
  out->leftovers = leftovers_in(dir);
  out->writer = lock_holder(dir);
  LockFile lock;
  bool found = false;
  StorePaths paths;
  // Attached processes are listed only when lock.bin opens and is found; otherwise `attached`
  // stays empty.
  if (StorePaths::open(dir, &paths).ok() &&
      LockFile::open_for_reading(paths.fd(), dir, &lock, &found).ok() && found) {
    std::vector<long> writers;
    for (const Attached& a : lock.attached()) {
      if (a.writer) writers.push_back(a.pid);
    }
    // Each process holding a file lock on lock.bin is listed, this one excepted, and marked as
    // writing only if the lock file's table names it a writer.
    for (long pid : file_lock_holders(join_path(dir, kLockFile))) {
      if (pid == ::getpid()) continue;
      const bool writes = std::find(writers.begin(), writers.end(), pid) != writers.end();
      out->attached.emplace_back(pid, writes);
    }
  }
  out->report = db->report();
  // The fields above are filled even when stats fails; its status is the result.
  return db->stats(&out->state);
}

Status verify_directory(const std::string& dir, Verification* out) {
  StorePaths paths;
  Status s = open_store_directory(dir, &paths);
  if (!s.ok()) return s;
  *out = Verification();
  out->writer = lock_holder(dir);
  // Decides below whether a torn log tail and work files count as in flight or as damage.
  const bool live_writer = out->writer.has_value();
  // The files are read as between two of a live writer's installs.
  LoadGate gate = LoadGate::for_loading(paths.fd(), paths.wal);
  // state_paths starts as the directory's own names, and committed_vacuum may redirect it. The
  // snapshot and data files are then read through state_paths, while the log is always read
  // through paths.
  StorePaths state_paths = paths;
  bool interrupted = false;
  s = committed_vacuum(paths, &state_paths, &interrupted);
  if (!s.ok()) return s;
  if (interrupted) {
    out->notes.push_back("a vacuum had committed but not finished; the next writer completes it");
  }
  for (const std::string& name : leftovers_in(dir)) {
    // Without a live writer, only the .vac files of an interrupted vacuum are expected; any other
    // leftover counts as damage.
    if (live_writer || (interrupted && ends_with(name, kVacuumSuffix))) {
      out->notes.push_back("work file " + name + " (in flight)");
    } else {
      out->damage.push_back("leftover file " + name);
      ++out->damage_count;
    }
  }

  SnapshotImage image;
  bool decoded = false;
  // `present` keeps a snapshot file that does not exist from being reported as failing to decode.
  const bool present = path_exists(paths.fd(), state_paths.snapshot);
  s = read_snapshot(paths.fd(), state_paths.snapshot, &image, &decoded);
  // Damage in the snapshot becomes a finding, while other errors end the verification.
  if (s.kind() == ErrorKind::kDamaged) {
    out->damage.push_back(s.description());
    ++out->damage_count;
  } else if (!s.ok()) {
    return s;
  }
  if (present && !decoded && !image.failure.empty()) {
    out->damage.push_back(std::string(kSnapshotFile) + " does not decode: " + image.failure);
    ++out->damage_count;
  }
  if (decoded) {
    DataFiles files;
    Status opened = DataFiles::open(state_paths.data, OpenMode::kReadOnly, &files);
    if (opened.ok()) opened = files.map_table();
    if (!opened.ok()) {
      out->damage.push_back("the data files cannot be read: " + opened.message());
      ++out->damage_count;
    } else {
      const std::string damage = snapshot_damage(image, files);
      if (!damage.empty()) {
        out->damage.push_back(std::string(kSnapshotFile) + ": " + damage);
        ++out->damage_count;
      }
      RecordState snap;
      image.build_within(&snap, files.rows_on_disk(), run_on_two_threads);
      // state_damage runs only when snapshot_damage found nothing.
      const std::string contradiction = damage.empty() ? state_damage(snap) : "";
      if (!contradiction.empty()) {
        out->damage.push_back(contradiction);
        ++out->damage_count;
      }
      check_records(snap, {image.rows_named(), snap.keys_end, snap.vals_end}, files, out);
    }
  }

  WalReplay replay;
  s = read_wal(
      paths.fd(), paths.wal, [](WalEntry&) {}, &replay);
  if (s.kind() == ErrorKind::kDamaged) {
    out->damage.push_back(s.description());
    ++out->damage_count;
    // A damaged log ends the checks with success, since the finding is already in out.
    return Status();
  }
  if (!s.ok()) return s;
  // Example: file_length 4096 and whole_end 4000 give a tail_bytes of "96".
  const std::string tail_bytes = std::to_string(replay.file_length - replay.whole_end);
  const std::string tail_at =
      " after its last whole entry at offset " + std::to_string(replay.whole_end);
  // The order of these cases matters. A read error comes first, and with a live writer any torn
  // tail is a note, whatever its kind.
  if (replay.read_error) {
    out->damage.push_back(std::string(kWalFile) + " could not be read to its end");
    ++out->damage_count;
  } else if (replay.torn() && live_writer) {
    out->notes.push_back(std::string(kWalFile) + " has " + tail_bytes + " byte(s) in flight" +
                         tail_at + ": entries the writer has not finished writing");
  } else if (replay.torn() && replay.tail == WalTail::kZeros && replay.framed) {
    // Blocks a writer reserved ahead of the log, or a file lengthened
    // without its data: nothing acknowledged lies there.
    out->notes.push_back(std::string(kWalFile) + " has " + tail_bytes + " zero byte(s) reserved" +
                         tail_at + ": the next writer's open cuts them");
  } else if (replay.torn()) {
    // What the next writer's open cuts.
    out->damage.push_back(std::string(kWalFile) + " has " + tail_bytes + tail_kind(replay.tail) +
                          tail_at);
    ++out->damage_count;
  }
  return Status();
}

}  // namespace corvid
