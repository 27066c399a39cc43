// The cost of encoding log entries: LogWriter::append_put into its buffer
// (written out to a file in /dev/shm, so that the disk does not drown the
// encoding) and FrameBuilder::add_put, per entry, for a small and a large
// value, and of CRC-32C per byte. The best of several rounds, the one
// least disturbed on a shared machine; for the appends also the user time
// alone, which leaves out the system calls. Run by `make bench-log`.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "format/crc32c.h"
#include "format/file_util.h"
#include "format/log_frame.h"
#include "format/log_writer.h"

namespace {

using corvid::Fd;
using Clock = std::chrono::steady_clock;

std::string scratch_path() {
  return (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
         std::string("/corvid-log-bench-") + std::to_string(::getpid());
}

double user_seconds() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

struct Cost {
  double ns = 1e300;       // wall time per item
  double user_ns = 1e300;  // user time per item
};

template <class Round>
Cost cost_per(uint64_t n, Round round) {
  Cost best;
  for (int r = 0; r < 15; ++r) {
    const double user = user_seconds();
    const auto t = Clock::now();
    round();
    const double wall = std::chrono::duration<double>(Clock::now() - t).count();
    best.ns = std::min(best.ns, wall * 1e9 / static_cast<double>(n));
    best.user_ns = std::min(best.user_ns, (user_seconds() - user) * 1e9 / static_cast<double>(n));
  }
  return best;
}

Cost append_put_cost(size_t value_size, uint64_t n) {
  const std::string path = scratch_path();
  const std::string key = "key-0000000000";
  const std::string value(value_size, 'v');
  Cost cost = cost_per(n, [&] {
    Fd fd;
    if (!corvid::open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, &fd).ok()) {
      std::perror(path.c_str());
      std::exit(1);
    }
    corvid::LogWriter log(std::move(fd), 0);
    for (uint64_t i = 0; i < n; ++i) {
      if (!log.append_put(key, value).ok()) std::exit(1);
    }
  });
  ::unlink(path.c_str());
  return cost;
}

double frame_put_ns(size_t value_size, uint64_t n) {
  const std::string key = "key-0000000000";
  const std::string value(value_size, 'v');
  corvid::FrameBuilder b;
  uint64_t sink = 0;
  double ns = cost_per(n, [&] {
                for (uint64_t i = 0; i < n; ++i) {
                  if (i % 64 == 0) b.clear();
                  b.add_put(key, value);
                }
                sink += b.count();
              }).ns;
  if (sink == 1) std::puts("");
  return ns;
}

double crc_ns_per_byte(size_t size) {
  std::string bytes(size, 'c');
  uint32_t sink = 0;
  const uint64_t rounds = (uint64_t{256} << 20) / size;
  double ns = cost_per(rounds * size, [&] {
                for (uint64_t i = 0; i < rounds; ++i)
                  sink ^= corvid::crc32c(bytes.data(), bytes.size());
              }).ns;
  if (sink == 1) std::puts("");
  return ns;
}

}  // namespace

int main() {
  for (size_t value_size : {100, 4000}) {
    const uint64_t n = value_size < 1000 ? 2'000'000 : 200'000;
    const Cost put = append_put_cost(value_size, n);
    std::printf("append_put, %5zu-byte value: %7.1f ns, %7.1f ns user\n", value_size, put.ns,
                put.user_ns);
    std::printf("frame add_put, %5zu-byte value: %7.1f ns\n", value_size,
                frame_put_ns(value_size, n));
  }
  for (size_t size : {64, 4096}) {
    std::printf("crc32c, %4zu-byte buffers: %5.3f ns/byte\n", size, crc_ns_per_byte(size));
  }
  return 0;
}
