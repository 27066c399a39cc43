#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/record_row.h"
#include "format/status.h"
#include "store/data_files.h"

namespace corvid {

// Reads the keys of many records with few reads. Records are appended, so
// the keys of ascending RecordIds lie front to back in keys.bin: keys that
// lie close together are read as one span and cut apart in memory.
class KeyReader {
 public:
  KeyReader(const DataFiles& files, std::vector<std::string>* out) : files_(files), out_(out) {}
  // Appends the entry's key to *out, now or at a later add() or finish().
  Status add(const RecordEntry& entry);
  // Reads what is still pending; call once after the last add().
  Status finish();

 private:
  static constexpr uint64_t kMaxSpan = 1 << 20;
  // Reading a gap this long costs less than one more read call.
  static constexpr uint64_t kMaxGap = 8 << 10;

  const DataFiles& files_;
  std::vector<std::string>* out_;
  std::vector<RecordEntry> pending_;
  uint64_t span_start_ = 0;
  uint64_t span_end_ = 0;
  std::string span_;
};

}  // namespace corvid
