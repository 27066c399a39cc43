// The files of a storage directory, named in one place.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "format/file_util.h"
#include "format/status.h"

namespace corvid {

inline constexpr std::string_view kSnapshotFile = "snapshot.bin";
inline constexpr std::string_view kWalFile = "wal.bin";
inline constexpr std::string_view kOffsetsFile = "offsets.bin";
inline constexpr std::string_view kKeysFile = "keys.bin";
inline constexpr std::string_view kValsFile = "vals.bin";
// Shared by the processes that have the store open (store/lock_file.h); not
// one of the store's data files: it holds no records.
inline constexpr std::string_view kLockFile = "lock.bin";
// Work files: vacuum's copies and the snapshot persist writes before its rename.
inline constexpr std::string_view kVacuumSuffix = ".vac";
inline constexpr std::string_view kTempSuffix = ".tmp";

inline constexpr std::string_view kStoreFiles[] = {kSnapshotFile, kWalFile, kOffsetsFile, kKeysFile,
                                                   kValsFile};

// `name` under `dir` with one "/" between, or the bare name when `dir` is empty.
inline std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The directory as system calls take it: "." for the empty path.
inline std::string directory_path(std::string_view dir) {
  return dir.empty() ? "." : std::string(dir);
}
// The directory as messages name it.
inline std::string quoted_dir(std::string_view dir) {
  std::string out(1, '\'');
  out += directory_path(dir);
  out += '\'';
  return out;
}

inline std::string vacuum_copy(const std::string& name) {
  return name + std::string(kVacuumSuffix);
}
inline std::string temp_copy(const std::string& name) { return name + std::string(kTempSuffix); }

// The three data files: the record table and the key and value bytes, named
// relative to the store's directory `dir`.
struct DataPaths {
  int dir = AT_FDCWD;  // not owned
  std::string offsets{kOffsetsFile}, keys{kKeysFile}, vals{kValsFile};
};

// A storage directory, open for as long as a store uses it. Every file of
// the store is named relative to this descriptor, never by a path joined
// again later: a store whose directory is renamed, replaced or removed
// under it never reaches into whatever takes that path next.
struct StorePaths {
  // Opens the directory `dir`; `mode` is what the store's files are created
  // with, before umask.
  static Status open(std::string_view dir, StorePaths* out, mode_t mode = 0666) {
    auto handle = std::make_shared<Fd>();
    Status s = open_directory(std::string(dir), handle.get());
    if (!s.ok()) return s;
    StorePaths paths;
    paths.dir = std::string(dir);
    paths.handle = std::move(handle);
    paths.data.dir = paths.handle->get();
    paths.mode = mode;
    *out = std::move(paths);
    return Status();
  }

  int fd() const { return handle->get(); }

  std::string dir;  // as given: messages name it
  std::shared_ptr<const Fd> handle;
  mode_t mode = 0666;
  std::string snapshot{kSnapshotFile};
  std::string wal{kWalFile};
  DataPaths data;
};

}  // namespace corvid
