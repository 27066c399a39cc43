// The three data files: keys.bin and vals.bin hold the bytes of every
// appended record, offsets.bin is the record table of fixed 24-byte rows
// (format/record_row.h), read and written through a shared memory mapping.
// Every failure comes back as a Status; the engine decides what it means.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/file_names.h"
#include "format/file_util.h"
#include "format/record_row.h"
#include "format/status.h"
#include "store/held_appends.h"
#include "store/log_tail.h"
#include "store/options.h"

namespace corvid {

inline constexpr uint64_t kInitialCapacity = 100000;

// A shared mapping of a whole file, unmapped on destruction.
class TableMapping {
 public:
  TableMapping() = default;
  TableMapping(uint8_t* data, uint64_t length) : data_(data), length_(length) {}
  TableMapping(TableMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  TableMapping& operator=(TableMapping&& other) noexcept;
  ~TableMapping() { reset(); }

  uint8_t* data() const { return data_; }
  uint64_t length() const { return length_; }
  void reset();

 private:
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
};

// Maps the whole of the file (one byte when it is empty), readable, and
// writable unless `read_only`.
Status map_record_table(int fd, bool read_only, TableMapping* out);

// Which file a descriptor is open on.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The three data files, as a sync ahead finds them again.
struct DataFileIds {
  FileId keys, vals, offsets;
};

enum class OpenMode {
  kCreate,    // read and write; create the files that are missing
  kExisting,  // read and write; the files must exist
  kReadOnly,  // read only; nothing is created, sized or written
};

// Read-only, the files are seen as a writer's open would leave them: a
// missing file reads as empty, and rows a writer would add by lengthening
// the record table read as zeros.
class DataFiles {
 public:
  // Opens the three files and takes their lengths; nothing is sized yet.
  // The record table is for max(floor(L / 24), 100000) rows, L its length.
  // Missing files are created with `create_mode` before umask. The policy
  // decides here, once, whether appends of keys and values write through or
  // are held (held_appends.h) until write_held(), a full hold or a batch,
  // and whether keys and values are read with positioned reads or through
  // mappings where they can. Read-only, appends are never held.
  static Status open(const DataPaths& paths, OpenMode mode, DataFiles* out,
                     mode_t create_mode = 0666,
                     const WriterPolicy& policy = WriterPolicy::contract_module());
  // For writing: lengthens a shorter table to its rows (read-only: nothing
  // to do). The new length is a hole: blocks are reserved as appends come
  // (ensure_rows), so a small store stays small and a full store opens.
  Status size_table();
  // Maps the record table and advises the kernel that access is random.
  Status map_table();

  // Before an append at row `record_count`: the rows to come have their
  // blocks, and a full table grows by doubling.
  Status ensure_capacity(uint32_t record_count) {
    return ensure_rows(record_count, uint64_t{record_count} + 1);
  }
  // The same before appending the rows from `first` to below `end`. Most
  // appends land in blocks reserved before and make no system call.
  Status ensure_rows(uint64_t first, uint64_t end) {
    if (first >= reserved_first_ && end <= reserved_end_) return Status();
    return reserve_rows(first, end);
  }
  // Writes the key and value where `entry` says, then the entry as row `id`.
  Status append_record(uint32_t id, const RecordEntry& entry, std::string_view key,
                       std::string_view value);
  // Appends records `first` on, whose keys and values lie back to back in
  // `keys` and `values` as `entries` say: one write per file, then the rows.
  // With `skip_same`, bytes the files already hold where they go (a replay
  // of records written before) are compared, not written again: their pages
  // are not dirtied a second time.
  Status append_records(uint32_t first, const std::vector<RecordEntry>& entries,
                        std::string_view keys, std::string_view values, bool skip_same = false);
  // Forces the three files' written bytes to the disk.
  Status sync() const;
  // Which files the three descriptors are open on.
  Status ids(DataFileIds* out) const;
  // Forces to the disk what the files named in `paths` hold so far, where
  // they are still the files of `ids`: a later sync() then has only what
  // was written since to force out. Only a hint, made through descriptors
  // of its own, so that a write-back error it meets is still reported to
  // the sync that counts; failures are ignored.
  static void sync_ahead(const DataPaths& paths, const DataFileIds& ids);
  // Row `id`, bound-checked against the mapping. Every read asks for one
  // or two: the common case is inline.
  Status read_entry(uint32_t id, RecordEntry* out) const {
    const uint64_t start = uint64_t{id} * kRowSize;
    if (start + kRowSize > table_.length()) return read_entry_past_mapping(id, out);
    *out = decode_row(table_.data() + start);
    return Status();
  }
  // Row `id` read from the file itself, before the table is mapped.
  Status read_stored_entry(uint32_t id, RecordEntry* out) const;
  // Whether row `id`, read as `entry`, lies where appending left it in `run`.
  bool in_place(uint32_t id, const RecordEntry& entry, const RowRun& run) const;
  Status read_key(const RecordEntry& entry, std::string* out) const;
  Status read_value(const RecordEntry& entry, std::string* out) const;
  // Bytes [offset, offset + len) of keys.bin, held appends included.
  Status read_keys(uint64_t offset, uint64_t len, std::string* out) const;

  // Writes the held appends out. May run beside readers, not beside appends.
  Status write_held();
  // Cuts what lies past these ends (blocks reserved for appends, bytes a
  // killed writer left): for the last writer to leave a shared store, once
  // a snapshot names the ends.
  Status cut_past(uint64_t keys_end, uint64_t vals_end);
  // Holds appends from now on, as the policy allows, or writes them
  // through, writing out what is held first.
  Status hold_appends(bool hold);
  // After another process appended records up to these ends: the table's
  // mapping grown to the file's length, the mappings of keys and values
  // told how far the files are written.
  Status follow(uint64_t record_count, uint64_t keys_end, uint64_t vals_end);

  int keys_fd() const { return keys_fd_.get(); }
  int offsets_fd() const { return offsets_fd_.get(); }
  int vals_fd() const { return vals_fd_.get(); }
  // The files' lengths, as the file system reports them once held appends
  // are written out.
  Status lengths(uint64_t* keys, uint64_t* vals, uint64_t* table) const;
  uint64_t keys_length() const { return keys_length_; }
  uint64_t vals_length() const { return vals_length_; }
  uint64_t capacity() const { return capacity_; }
  // Whether row `id` lies within the record table as it is on disk.
  bool row_on_disk(uint32_t id) const { return id < rows_on_disk(); }
  // The rows offsets.bin held when it was opened, before any sizing.
  uint64_t rows_on_disk() const { return offsets_length_ / kRowSize; }

 private:
  Status check_row(uint32_t id) const;
  // Rows are written through the mapping; where the file system refuses a
  // page (an immutable file, say), through the file, which says why.
  // Readies table bytes [offset, offset + n) for writing, changing none.
  Status ready_table(uint64_t offset, size_t n);
  // Writes table bytes [offset, offset + n).
  Status write_table(uint64_t offset, const uint8_t* bytes, size_t n);
  // Reserves the blocks of rows `first` to below `end` and of some rows
  // beyond, doubling the table first if it is too short for `end`.
  Status reserve_rows(uint64_t first, uint64_t end);
  // Read-only, rows a writer's open would add read as zeros.
  Status read_entry_past_mapping(uint32_t id, RecordEntry* out) const;
  // Writes an appended key or value at `at` of a file.
  Status write_appended(int fd, std::unique_ptr<LogTail>* tail, std::string_view bytes,
                        uint64_t at);

  Fd offsets_fd_;
  Fd keys_fd_;
  Fd vals_fd_;
  OpenMode mode_ = OpenMode::kReadOnly;
  TableMapping table_;
  uint64_t capacity_ = 0;  // rows the table is sized for
  uint64_t keys_length_ = 0;
  uint64_t vals_length_ = 0;
  uint64_t offsets_length_ = 0;  // at open
  // The table is written through a shared mapping, where a write into a
  // block the disk has no room for is a SIGBUS: rows are written only
  // within [reserved_first_, reserved_end_), whose blocks are reserved.
  uint64_t reserved_first_ = 0;
  uint64_t reserved_end_ = 0;
  bool can_reserve_ = true;  // false where the file system cannot
  bool read_only() const { return mode_ == OpenMode::kReadOnly; }

  // Both fixed at open by the policy: appends written through or held, and
  // reads positioned or, where held_ holds or maps, through it.
  bool hold_ = false;
  bool may_hold_ = false;  // the policy's word
  bool positioned_reads_ = true;
  HeldAppends held_;
  // A writer that may hold appends writes them through only while writers
  // of other processes share the files: then into shared mappings of the
  // files' tails, where the blocks are reserved ahead, as the log's tail is
  // (a pwrite for each key and each value was most of such a put's cost).
  // Mapped at the first such append; null where mapping failed.
  std::unique_ptr<LogTail> keys_tail_;
  std::unique_ptr<LogTail> vals_tail_;
  bool tails_tried_ = false;
};

}  // namespace corvid
