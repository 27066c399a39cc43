// The gate between a reader's load and a writer's installs. A read-only open
// reads the snapshot, the log and the data files one after another; a writer
// replaces the snapshot and empties the log at persist, and renames a
// vacuum's files into place. The reader holds wal.bin -- the one file no
// operation replaces -- locked shared while it loads, the writer holds it
// exclusively while it installs, so a reader sees the files before an
// install or after it, never half of each. A missing wal.bin or a file
// system without locks leaves the gate open, and so does a wait past two
// seconds: loads and installs take moments, and no reader, of any user, may
// hold up a writer (or another reader) for long.
#pragma once

#include <string>

#include "format/file_util.h"

namespace corvid {

class LoadGate {
 public:
  // A reader's hold on the log `wal` in `dir`, waiting while a writer installs.
  static LoadGate for_loading(int dir, const std::string& wal);
  // A writer's hold, on its open log `fd` (not owned), or on the log at a
  // name when it has none open yet.
  static LoadGate for_installing(int fd);
  static LoadGate for_installing(int dir, const std::string& wal);

  LoadGate() = default;
  LoadGate(LoadGate&& other) noexcept;
  LoadGate& operator=(LoadGate&&) = delete;
  ~LoadGate();

 private:
  static LoadGate on_name(int dir, const std::string& wal, int operation);

  Fd owned_;
  int fd_ = -1;  // locked, or -1
};

}  // namespace corvid
