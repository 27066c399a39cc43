#include "store/load_gate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvid {

namespace {

// The gate is held for moments: a reader's load, a writer's install. A
// wait longer than this meets a lock no store holds -- any user who may
// read the log can take one -- and goes on without the gate.
constexpr int kPolls = 2000;  // of 1 ms

bool take(int fd, int operation) {
  for (int polls = 0; ::flock(fd, operation | LOCK_NB) != 0; ++polls) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || polls == kPolls) return false;
    ::usleep(1000);
  }
  return true;
}

}  // namespace

LoadGate LoadGate::on_name(int dir, const std::string& wal, int operation) {
  LoadGate gate;
  if (!open_file(dir, wal, O_RDONLY, &gate.owned_).ok()) return gate;
  if (take(gate.owned_.get(), operation)) gate.fd_ = gate.owned_.get();
  return gate;
}

LoadGate LoadGate::for_loading(int dir, const std::string& wal) {
  return on_name(dir, wal, LOCK_SH);
}

LoadGate LoadGate::for_installing(int fd) {
  LoadGate gate;
  if (take(fd, LOCK_EX)) gate.fd_ = fd;
  return gate;
}

LoadGate LoadGate::for_installing(int dir, const std::string& wal) {
  return on_name(dir, wal, LOCK_EX);
}

LoadGate::LoadGate(LoadGate&& other) noexcept
    : owned_(std::move(other.owned_)), fd_(std::exchange(other.fd_, -1)) {}

LoadGate::~LoadGate() {
  // Unlocked explicitly: a copy of the descriptor inherited by a child made
  // meanwhile must not keep the gate shut.
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace corvid
