// A backup: a compacted copy of a store, as it stood after one call, written
// into a new directory while the store goes on being written.
//
// The moment is taken under the store's locks and costs little: the live
// set, the three ends, and descriptors of its own to the data files. The
// copy is then read through those without any lock. The files are only
// appended to below those ends until a vacuum, and a vacuum (of this process
// or another) renames new files over them without touching the old ones,
// which stay readable through the descriptors as they were: nothing the
// store does meanwhile changes what the copy reads.
//
// The copy is written as a vacuum writes its copies: .vac files, synced,
// then their snapshot, synced with the directory, as the commit; then the
// renames and an empty log. A crash before the commit leaves only .vac
// files (no store: an open of the directory refuses it or starts afresh);
// after it, the directory opens to the whole copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/bitmap.h"
#include "format/file_names.h"
#include "format/file_util.h"
#include "format/status.h"

namespace corvid {

struct BackupSource {
  std::string dir;  // the store's, for messages
  Bitmap live;
  uint32_t record_count = 0;
  uint64_t keys_end = 0;
  uint64_t vals_end = 0;
  // Descriptors of the store's data files (closed: nothing to read there).
  Fd keys, vals, offsets;
  mode_t file_mode = 0666;  // the permission bits of the store's files
  // Live records a read-only store knows only from the log, by id.
  struct Logged {
    uint32_t id;
    std::string key;
    std::string value;
  };
  std::vector<Logged> logged;  // ascending ids
};

// The directory a backup goes into. Unless kept, a directory the backup
// made is taken away again on every way out, failures and panics included,
// once its files are gone; nothing else is touched.
struct BackupDestination {
  BackupDestination() = default;
  BackupDestination(const BackupDestination&) = delete;
  BackupDestination& operator=(const BackupDestination&) = delete;
  ~BackupDestination();

  // Once the copy is synced: the parent's entry for a directory this
  // backup made.
  Status sync_parent() const;

  StorePaths paths;  // its files are created with paths.mode
  Fd parent;         // the directory that holds it
  std::string name;  // its name there
  bool created = false;
  bool kept = false;
};

// Makes `dest` ready to take a backup of the store whose directory is
// `store_dir`: created (with `dir_mode`, before umask) when it is missing,
// with its parent already there; an existing empty directory is taken as
// it is. Refused: anything else that exists (kAlreadyExists), and a
// directory that is the store's or lies inside it (kInvalidInput).
Status open_backup_destination(const std::string& dest, int store_dir, mode_t dir_mode,
                               BackupDestination* out);

// Writes the records of `source` into `dest` as a store, compacted, with a
// snapshot and an empty log, everything synced. Fails without leaving a
// file in `dest` until the commit; *records counts what was copied.
Status write_backup(const BackupSource& source, const StorePaths& dest, uint64_t* records);

}  // namespace corvid
