// Thin wrappers over the POSIX file calls: every one repeats a call
// interrupted by a signal and reports failure as a Status.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "format/status.h"

namespace corvid {

// An owned file descriptor, closed on destruction (errors ignored).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Creates `path` and its missing parents (`mode`, 0o777 by default, before
// umask); an existing directory is success.
Status make_dirs(const std::string& path, mode_t mode = 0777);

// Opens the directory `path` (the empty path: the working directory),
// following links in the path as any program does: the store's own files
// are then named relative to it.
Status open_directory(const std::string& path, Fd* out);

// Opens `name` relative to the directory `dir` (AT_FDCWD: the working
// directory), close-on-exec, creating with `mode` before umask when O_CREAT
// is given. A symbolic link is never followed: it fails as kDamaged. Only a
// regular file opens: anything else -- a FIFO, a device, a socket -- is
// refused without blocking, and a directory fails as opening it for writing
// would (EISDIR).
Status open_file(int dir, const std::string& name, int flags, Fd* out, mode_t mode = 0666);
inline Status open_file(const std::string& path, int flags, Fd* out, mode_t mode = 0666) {
  return open_file(AT_FDCWD, path, flags, out, mode);
}
// Creates `name` in `dir` as a new, empty file of its own for writing: what
// had the name (a file, a link, a second name of another file) is removed
// first, and the new file is made with O_EXCL, so that nothing written to it
// lands in any other file. It takes the permission bits of `like`, the file
// it is to replace (see file_mode), or `mode` before umask otherwise.
Status create_fresh(int dir, const std::string& name, const std::string& like, mode_t mode,
                    Fd* out);
// Removes `name` from `dir`; one that is not there is success.
Status remove_file(int dir, const std::string& name);
inline Status remove_file(const std::string& path) { return remove_file(AT_FDCWD, path); }
Status rename_file(int dir, const std::string& from, const std::string& to);
// True when `dir` holds an entry `name` (a link counts as one).
bool path_exists(int dir, const std::string& name);
inline bool path_exists(const std::string& path) { return path_exists(AT_FDCWD, path); }
// The permission bits (read, write, execute: never set-id or sticky) of
// `name` in `dir`, if it is a regular file this process's user owns: a
// mode only its owner could have given it.
bool file_mode(int dir, const std::string& name, mode_t* mode);

Status file_length(int fd, uint64_t* length);
Status set_length(int fd, uint64_t length);
// Gives the bytes [offset, offset + length) of the file blocks of their own,
// also where they lie past its end, and keeps its length: writes there,
// through a mapping too, can then no longer fail for want of space.
Status reserve_beyond_end(int fd, uint64_t offset, uint64_t length);
Status sync_file(int fd);
// Starts writing the file's dirty pages to the disk without waiting: a
// later sync then has less to wait for. Only a hint; errors are ignored (a
// sync reports them).
void start_writeback(int fd);
// Forces the file's data, and the metadata needed to read it back (its
// length), to the disk: fdatasync.
Status sync_data(int fd);
// Syncs the directory `path` itself: its entries, after a rename.
Status sync_dir(const std::string& path);

// Reads exactly n bytes at `offset`; a short file gives "failed to fill whole buffer".
Status read_exact_at(int fd, void* buf, size_t n, uint64_t offset);
// Whether the file holds exactly these n bytes at `offset`; a read that
// fails or comes short says no.
bool holds_bytes_at(int fd, const void* buf, size_t n, uint64_t offset);
// Writes all n bytes at `offset`; a write taking nothing gives "failed to write whole buffer".
Status write_all_at(int fd, const void* buf, size_t n, uint64_t offset);
// Writes all n bytes at the file position (the end, for a file opened to
// append); a write taking nothing fails with `zero_text`. `*written` counts
// the bytes that reached the file, also on failure.
Status write_all(int fd, const void* buf, size_t n, const char* zero_text, size_t* written);

}  // namespace corvid
