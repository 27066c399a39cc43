#include "store/data_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/coding.h"
#include "store/fault_guard.h"

namespace corvid {

TableMapping& TableMapping::operator=(TableMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void TableMapping::reset() {
  if (data_ != nullptr) ::munmap(data_, length_ == 0 ? 1 : length_);
  data_ = nullptr;
  length_ = 0;
}

Status map_record_table(int fd, bool read_only, TableMapping* out) {
  uint64_t length;
  Status s = file_length(fd, &length);
  if (!s.ok()) return s;
  int protection = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = ::mmap(nullptr, length == 0 ? 1 : length, protection, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Status::FromErrno(errno);
  *out = TableMapping(static_cast<uint8_t*>(p), length);
  return Status();
}

namespace {

constexpr uint64_t kPage = 4096;
// How far ahead of the rows in use the table's blocks are reserved: as far
// as the log reserves, or an eighth of the rows in use, up to 8 MiB.
constexpr uint64_t kReserveAhead = 64 << 10;
constexpr uint64_t kMaxReserveAhead = 8 << 20;

void advise_random(const TableMapping& map) {
  // Only advice: a refusal changes nothing that matters.
  ::madvise(map.data(), map.length() == 0 ? 1 : map.length(), MADV_RANDOM);
}

Status read_at(int fd, uint64_t offset, uint64_t len, std::string* out) {
  out->resize(len);
  if (fd < 0) return len == 0 ? Status() : Status::UnexpectedEof();  // a missing file
  return read_exact_at(fd, out->data(), len, offset);
}

// Read-only, a missing file is one a writer's open would create empty.
Status open_data_file(int dir, const std::string& name, OpenMode mode, mode_t create_mode,
                      Fd* out) {
  if (mode != OpenMode::kReadOnly) {
    return open_file(dir, name, mode == OpenMode::kCreate ? O_RDWR | O_CREAT : O_RDWR, out,
                     create_mode);
  }
  Status s = open_file(dir, name, O_RDONLY, out);
  return s.kind() == ErrorKind::kNotFound ? Status() : s;
}

Status length_of(const Fd& fd, uint64_t* length) {
  *length = 0;
  return fd ? file_length(fd.get(), length) : Status();
}

}  // namespace

Status DataFiles::open(const DataPaths& paths, OpenMode mode, DataFiles* out, mode_t create_mode,
                       const WriterPolicy& policy) {
  DataFiles files;
  files.mode_ = mode;
  Status s = open_data_file(paths.dir, paths.offsets, mode, create_mode, &files.offsets_fd_);
  if (s.ok()) s = open_data_file(paths.dir, paths.keys, mode, create_mode, &files.keys_fd_);
  if (s.ok()) s = open_data_file(paths.dir, paths.vals, mode, create_mode, &files.vals_fd_);
  uint64_t offsets_length = 0;
  if (s.ok()) s = length_of(files.offsets_fd_, &offsets_length);
  if (s.ok()) s = length_of(files.keys_fd_, &files.keys_length_);
  if (s.ok()) s = length_of(files.vals_fd_, &files.vals_length_);
  if (!s.ok()) return s;
  files.offsets_length_ = offsets_length;
  files.capacity_ = std::max(offsets_length / kRowSize, kInitialCapacity);
  if (!files.read_only()) {
    files.hold_ = policy.appends == WriterPolicy::Appends::kHeld;
    files.may_hold_ = files.hold_;
    if (policy.data_reads == WriterPolicy::DataReads::kMapped) {
      files.held_.map(files.keys_fd_.get(), files.keys_length_, files.vals_fd_.get(),
                      files.vals_length_);
    }
  }
  files.positioned_reads_ = !files.hold_ && !files.held_.mapped();
  *out = std::move(files);
  return Status();
}

Status DataFiles::size_table() {
  if (read_only() || offsets_length_ >= capacity_ * kRowSize) return Status();
  return set_length(offsets_fd_.get(), capacity_ * kRowSize);
}

Status DataFiles::map_table() {
  if (!offsets_fd_) return Status();
  TableMapping table;
  Status s = map_record_table(offsets_fd_.get(), read_only(), &table);
  if (!s.ok()) return s;
  table_ = std::move(table);
  advise_random(table_);
  return Status();
}

Status DataFiles::reserve_rows(uint64_t first, uint64_t end) {
  if (read_only()) {
    while (end > capacity_) capacity_ *= 2;
    return Status();
  }
  uint64_t capacity = capacity_;
  while (end > capacity) capacity *= 2;
  const uint64_t table_end = capacity * kRowSize;
  // Rows that go on from the reserved ones extend them; others, after a
  // vacuum or a replay from an earlier row, start afresh. Whole pages: the
  // mapping takes a page at a time, all its blocks at once.
  const bool extends = first >= reserved_first_ && first <= reserved_end_;
  const uint64_t from = extends ? reserved_end_ * kRowSize : first * kRowSize / kPage * kPage;
  const uint64_t needed = end * kRowSize;
  // Ahead in steps that grow with the table, so that a large store
  // reserves rarely and a small one keeps few blocks.
  const uint64_t ahead = std::clamp(needed / 8, kReserveAhead, kMaxReserveAhead);
  uint64_t to = std::min((needed + ahead + kPage - 1) / kPage * kPage, table_end);
  Status s;
  if (can_reserve_ && from < to) {
    // Past the file's end too, before a doubling lengthens it: a doubling
    // that finds no room leaves the file as it was.
    s = reserve_beyond_end(offsets_fd_.get(), from, to - from);
    if (s.code() == ENOSPC || s.code() == EDQUOT) {
      // A nearly full disk still takes the rows asked for.
      to = std::min((needed + kPage - 1) / kPage * kPage, table_end);
      s = reserve_beyond_end(offsets_fd_.get(), from, to - from);
    }
    if (s.code() == EOPNOTSUPP || s.code() == ENOSYS) {
      can_reserve_ = false;
      s = Status();
    }
    if (!s.ok()) return s;
  }
  if (capacity > capacity_) {
    // No msync first: the mapping is shared, so its dirty pages are already
    // the file's pages and survive the unmap; forcing them to disk would
    // only make every doubling wait for a write of the whole table.
    s = set_length(offsets_fd_.get(), table_end);
    if (s.ok()) s = map_table();
    if (!s.ok()) return s;
    capacity_ = capacity;
  }
  if (!can_reserve_) {
    // Nothing to reserve with: every row is written as it comes.
    reserved_first_ = 0;
    reserved_end_ = capacity_;
    return Status();
  }
  if (!extends) reserved_first_ = (from + kRowSize - 1) / kRowSize;
  reserved_end_ = to / kRowSize;
  return Status();
}

Status DataFiles::append_record(uint32_t id, const RecordEntry& entry, std::string_view key,
                                std::string_view value) {
  Status s = check_row(id);
  if (!s.ok()) return s;
  // The row first, with one guarded store: a table that refuses its page
  // fails the append before any key or value byte is written. Should the
  // key or value fail, the row past the rows in use gets its bytes back.
  const uint64_t at = uint64_t{id} * kRowSize;
  uint8_t row[kRowSize], before[kRowSize];
  // Read under the guard too: a table cut short under the store refuses
  // the page to reads as well.
  if (!copy_from_mapping(before, table_.data() + at, kRowSize)) {
    s = read_exact_at(offsets_fd_.get(), before, kRowSize, at);
    if (!s.ok()) return s;
  }
  encode_row(row, entry);
  s = write_table(at, row, kRowSize);
  if (!s.ok()) return s;
  if (hold_) {
    s = held_.append(keys_fd_.get(), vals_fd_.get(), entry, key, value);
  } else {
    s = write_appended(keys_fd_.get(), &keys_tail_, key, entry.key_offset);
    if (s.ok()) s = write_appended(vals_fd_.get(), &vals_tail_, value, entry.val_offset);
    if (s.ok()) held_.written_to(entry.key_offset + key.size(), entry.val_offset + value.size());
  }
  if (!s.ok()) (void)write_table(at, before, kRowSize);
  return s;
}

Status DataFiles::write_appended(int fd, std::unique_ptr<LogTail>* tail, std::string_view bytes,
                                 uint64_t at) {
  // A long one by the file: a fault for each page it fills costs more
  // than the system call.
  constexpr size_t kMappedMost = 8192;
  if (may_hold_ && bytes.size() <= kMappedMost) {
    if (!tails_tried_) {
      tails_tried_ = true;
      for (auto [file, out] :
           {std::pair{keys_fd_.get(), &keys_tail_}, {vals_fd_.get(), &vals_tail_}}) {
        auto mapped = std::make_unique<LogTail>();
        if (mapped->map(file).ok()) *out = std::move(mapped);
      }
    }
    // The files are cut only when no other writer uses them, and replaced
    // whole by a vacuum, after which a new DataFiles reserves anew.
    if (*tail != nullptr && (*tail)->can_write(at, bytes.size())) {
      return (*tail)->write(at, bytes, /*cuts=*/0);
    }
  }
  return write_all_at(fd, bytes.data(), bytes.size(), at);
}

Status DataFiles::write_held() { return held_.write_out(keys_fd_.get(), vals_fd_.get()); }

Status DataFiles::cut_past(uint64_t keys_end, uint64_t vals_end) {
  if (read_only()) return Status();
  for (auto [fd, end] : {std::pair{keys_fd_.get(), keys_end}, {vals_fd_.get(), vals_end}}) {
    uint64_t length = 0;
    Status s = file_length(fd, &length);
    if (s.ok() && length > end) s = set_length(fd, end);
    if (!s.ok()) return s;
  }
  // What this object reserved is gone.
  keys_tail_.reset();
  vals_tail_.reset();
  tails_tried_ = false;
  return Status();
}

Status DataFiles::hold_appends(bool hold) {
  hold = hold && may_hold_;
  if (hold == hold_) return Status();
  if (!hold) {
    Status s = held_.write_out_and_drop(keys_fd_.get(), vals_fd_.get());
    if (!s.ok()) return s;
  }
  hold_ = hold;
  return Status();
}

Status DataFiles::follow(uint64_t record_count, uint64_t keys_end, uint64_t vals_end) {
  if (record_count * kRowSize > table_.length() || record_count > capacity_) {
    uint64_t length = 0;
    Status s = file_length(offsets_fd_.get(), &length);
    if (!s.ok()) return s;
    if (length / kRowSize > capacity_) {
      s = map_table();
      if (!s.ok()) return s;
      capacity_ = length / kRowSize;
    }
  }
  // What this process still held, another's open wrote already (its
  // replay writes the log's records): out and forgotten, so that reads
  // past it go to the files.
  Status s = held_.write_out_and_drop(keys_fd_.get(), vals_fd_.get());
  if (!s.ok()) return s;
  keys_length_ = std::max(keys_length_, keys_end);
  vals_length_ = std::max(vals_length_, vals_end);
  held_.written_to(keys_end, vals_end);
  return Status();
}

Status DataFiles::append_records(uint32_t first, const std::vector<RecordEntry>& entries,
                                 std::string_view keys, std::string_view values, bool skip_same) {
  if (entries.empty()) return Status();
  Status s = check_row(static_cast<uint32_t>(first + entries.size() - 1));
  const uint64_t at = uint64_t{first} * kRowSize;
  // As for one record; a replay writes few rows that differ and leaves the
  // pages of the others clean.
  if (s.ok() && !skip_same) s = ready_table(at, entries.size() * kRowSize);
  // A batch is written at once, behind what is held.
  if (s.ok() && hold_) s = held_.write_out_and_drop(keys_fd_.get(), vals_fd_.get());
  auto write = [skip_same](int fd, std::string_view bytes, uint64_t offset) {
    if (skip_same && holds_bytes_at(fd, bytes.data(), bytes.size(), offset)) return Status();
    return write_all_at(fd, bytes.data(), bytes.size(), offset);
  };
  if (s.ok()) s = write(keys_fd_.get(), keys, entries[0].key_offset);
  if (s.ok()) s = write(vals_fd_.get(), values, entries[0].val_offset);
  if (!s.ok()) return s;
  held_.written_to(entries[0].key_offset + keys.size(), entries[0].val_offset + values.size());
  // A page's worth of rows at a time, each encoded and then copied.
  constexpr size_t kChunkRows = 170;
  uint8_t chunk[kChunkRows * kRowSize];
  for (size_t i = 0; i < entries.size(); i += kChunkRows) {
    const size_t n = std::min(kChunkRows, entries.size() - i);
    for (size_t j = 0; j < n; ++j) encode_row(chunk + j * kRowSize, entries[i + j]);
    const uint64_t offset = at + i * kRowSize;
    if (skip_same && std::memcmp(table_.data() + offset, chunk, n * kRowSize) == 0) continue;
    s = write_table(offset, chunk, n * kRowSize);
    if (!s.ok()) return s;
  }
  return Status();
}

Status DataFiles::ready_table(uint64_t offset, size_t n) {
  if (ready_for_writing(table_.data() + offset, n)) return Status();
  // Written back through the file, the same bytes say why the page was
  // refused -- or take their place in it after all.
  std::string current(n, '\0');
  Status s = read_exact_at(offsets_fd_.get(), current.data(), n, offset);
  if (s.ok()) s = write_all_at(offsets_fd_.get(), current.data(), n, offset);
  return s;
}

Status DataFiles::write_table(uint64_t offset, const uint8_t* bytes, size_t n) {
  if (copy_to_mapping(table_.data() + offset, bytes, n)) return Status();
  return write_all_at(offsets_fd_.get(), bytes, n, offset);
}

Status DataFiles::sync() const {
  // The writes of all three under way before the first wait. The table's
  // rows, stored through the shared mapping, are the file's own dirty
  // pages: its fsync writes them, as it does the length.
  for (const Fd* fd : {&keys_fd_, &vals_fd_, &offsets_fd_}) start_writeback(fd->get());
  Status s = sync_file(keys_fd_.get());
  if (s.ok()) s = sync_file(vals_fd_.get());
  if (s.ok()) s = sync_file(offsets_fd_.get());
  return s;
}

namespace {

Status id_of(const Fd& fd, FileId* out) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno(errno);
  *out = {st.st_dev, st.st_ino};
  return Status();
}

void sync_ahead_one(int dir, const std::string& name, const FileId& id) {
  // Not a link, nor anything an open could wait on: only the same file.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != id.dev ||
      st.st_ino != id.ino) {
    return;
  }
  (void)::fdatasync(fd.get());
}

}  // namespace

Status DataFiles::ids(DataFileIds* out) const {
  Status s = id_of(keys_fd_, &out->keys);
  if (s.ok()) s = id_of(vals_fd_, &out->vals);
  if (s.ok()) s = id_of(offsets_fd_, &out->offsets);
  return s;
}

void DataFiles::sync_ahead(const DataPaths& paths, const DataFileIds& ids) {
  // The record table's rows, stored through a shared mapping, are the
  // file's dirty pages all the same: its fdatasync writes them.
  sync_ahead_one(paths.dir, paths.keys, ids.keys);
  sync_ahead_one(paths.dir, paths.vals, ids.vals);
  sync_ahead_one(paths.dir, paths.offsets, ids.offsets);
}

Status DataFiles::lengths(uint64_t* keys, uint64_t* vals, uint64_t* table) const {
  Status s = length_of(keys_fd_, keys);
  if (s.ok()) s = length_of(vals_fd_, vals);
  if (s.ok()) s = length_of(offsets_fd_, table);
  // As the files will be once the held appends are out.
  held_.extend(keys, vals);
  return s;
}

Status DataFiles::check_row(uint32_t id) const {
  const uint64_t length =
      read_only() ? std::max(table_.length(), capacity_ * kRowSize) : table_.length();
  uint64_t start = uint64_t{id} * kRowSize;
  uint64_t end = start + kRowSize;
  if (end <= length) return Status();
  std::string tail = " out of range for slice of length " + std::to_string(length);
  return Status::Custom(ErrorKind::kOutOfRange,
                        start > length ? "range start index " + std::to_string(start) + tail
                                       : "range end index " + std::to_string(end) + tail);
}

Status DataFiles::read_entry_past_mapping(uint32_t id, RecordEntry* out) const {
  Status s = check_row(id);
  if (s.ok()) *out = RecordEntry();
  return s;
}

Status DataFiles::read_stored_entry(uint32_t id, RecordEntry* out) const {
  if (id >= rows_on_disk()) return Status::UnexpectedEof();
  uint8_t row[kRowSize];
  Status s = read_exact_at(offsets_fd_.get(), row, kRowSize, uint64_t{id} * kRowSize);
  if (s.ok()) *out = decode_row(row);
  return s;
}

bool DataFiles::in_place(uint32_t id, const RecordEntry& entry, const RowRun& run) const {
  const bool inside_run = inside(entry.key_offset, entry.key_len, run.keys_end) &&
                          inside(entry.val_offset, entry.val_len, run.vals_end);
  if (!inside_run) return false;
  uint64_t keys_end = run.keys_end, vals_end = run.vals_end;
  if (id + 1 < run.end_id) {
    // A next row lost with the end of the table leaves only the counters.
    if ((uint64_t{id} + 2) * kRowSize > table_.length()) return true;
    RecordEntry next;
    if (!read_entry(id + 1, &next).ok()) return false;
    keys_end = next.key_offset;
    vals_end = next.val_offset;
  }
  return entry.key_offset + entry.key_len == keys_end &&
         entry.val_offset + entry.val_len == vals_end;
}

Status DataFiles::read_key(const RecordEntry& entry, std::string* out) const {
  return read_keys(entry.key_offset, entry.key_len, out);
}

Status DataFiles::read_keys(uint64_t offset, uint64_t len, std::string* out) const {
  if (positioned_reads_) return read_at(keys_fd_.get(), offset, len, out);
  return held_.read_keys(keys_fd_.get(), offset, len, out);
}

Status DataFiles::read_value(const RecordEntry& entry, std::string* out) const {
  if (positioned_reads_) return read_at(vals_fd_.get(), entry.val_offset, entry.val_len, out);
  return held_.read_values(vals_fd_.get(), entry.val_offset, entry.val_len, out);
}

}  // namespace corvid
