// What is fixed when a store is opened: the cache's bounds, how durable each
// change is, the files' mode, and the writer's policy -- how this instance
// shares the directory, writes and reads its files, replays the log and
// releases what it replaces. Each behaviour is decided in one place that
// takes the policy:
//
//   claim          DirLock::acquire (dir_lock.cc)
//   appends, data  DataFiles::open (data_files.cc)
//   index load     Store::read_state (recovery.cc)
//   replay         Store::replay_log (replay.cc)
//   cache table,   Store's constructor (recovery.cc)
//   zero cache
//   read failures  Store's constructor (recovery.cc)
//   release        Db::empty_log (db_log.cc), Store::vacuum (vacuum.cc)
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace corvid {

// When a change reaches the log file: kBuffered keeps it in the log's
// buffer until that overflows (a crash of the process may lose the last
// changes); kFlush writes it to the operating system before the call
// returns (a crash of the process loses nothing); kSync also forces it to
// the disk, and persist forces the data files and the snapshot first (a
// power loss loses nothing).
enum class Durability { kBuffered, kFlush, kSync };

struct WriterPolicy {
  // Whether other instances of this process may hold the directory too
  // (each writes out its log before another opens), or none may, or none
  // of this process but writers of other processes may, each call taking
  // the writer lock of the directory's lock file (lock_file.h).
  enum class Claim { kSharedInProcess, kExclusive, kSharedAcrossProcesses };
  // Whether the log takes each change as a plain entry, or each call's or
  // transaction's changes as one checked frame (format/log_frame.h).
  enum class LogUnits { kPlain, kFrames };
  // Whether appends to keys.bin and vals.bin reach the files at once, or
  // wait in memory (held_bytes.h) until a persist, a batch or a full hold:
  // the log, replayed at the next open, recovers any a crash keeps from the
  // files. Only for a writer no other instance appends beside.
  enum class Appends { kWriteThrough, kHeld };
  // Whether keys and values are read with positioned reads, or through
  // mappings of the files (file_view.h), which fault the process should a
  // file be cut short behind it: only for a writer that keeps others out.
  enum class DataReads { kPositioned, kMapped };
  // Whether the snapshot's index is read into memory, or left in a private
  // mapping of snapshot.bin (key_index.h).
  enum class IndexLoad { kReadIn, kMappedSnapshot };
  // Whether the log is replayed on the opening thread alone, or read on a
  // second one while the first applies it.
  enum class ReplayThreads { kOne, kTwo };
  // Whether a replay leaves in the cache the values a put of each would
  // have, or leaves it cold, as an open after a persist does.
  enum class ReplayCache { kWarmed, kCold };
  // Whether the cache's table is reserved for its whole capacity at open
  // (refusing a capacity no table can have), or grows as it fills.
  enum class CacheTable { kReserved, kGrown };
  // Whether a cache of 0 entries still holds one value, the last put, or
  // holds nothing.
  enum class ZeroCache { kHoldsOne, kHoldsNothing };
  // Whether a read that meets a damaged record fails with the read's own
  // error, or with the damage error that names the record.
  enum class ReadFailures { kOwnError, kDamageError };
  // Whether what a vacuum replaces (the log's old entries, the old files)
  // is let go on the calling thread, or on a thread of its own that the
  // next use waits for.
  enum class Release { kInline, kOnThread };
  // Whether a persist below kSync leaves its files to the kernel's
  // schedule, or forces the data files, the snapshot and the directory to
  // the disk before it empties the log: without that, a power loss can keep
  // the emptied log and a renamed snapshot whose records never reached the
  // disk, and the store opens as damaged instead of at an earlier state.
  enum class PersistSync { kOnlyAtSync, kAlways };

  Claim claim;
  Appends appends;
  DataReads data_reads;
  IndexLoad index_load;
  ReplayThreads replay_threads;
  ReplayCache replay_cache;
  CacheTable cache_table;
  ReadFailures read_failures;
  Release release;
  LogUnits log_units = LogUnits::kPlain;
  ZeroCache zero_cache = ZeroCache::kHoldsOne;
  PersistSync persist_sync = PersistSync::kOnlyAtSync;
  // How far a load reads the log: a reader beside live writers stops where
  // they published it, since bytes past that may be half written.
  uint64_t log_limit = UINT64_MAX;

  // The low-level module: shares the directory with its other instances,
  // so keeps to positioned reads and writes through, replays on the
  // calling thread and warms the cache as its calls would.
  static constexpr WriterPolicy contract_module() {
    return {Claim::kSharedInProcess, Appends::kWriteThrough,  DataReads::kPositioned,
            IndexLoad::kReadIn,      ReplayThreads::kOne,     ReplayCache::kWarmed,
            CacheTable::kReserved,   ReadFailures::kOwnError, Release::kInline};
  }
  // The package: shares the directory with writers of other processes,
  // one call or transaction at a time, and frames what it logs; holds its
  // appends while no other writer is attached, maps its files and the
  // snapshot's index, replays on two threads into a cold cache (which holds
  // nothing at a capacity of 0), and lets go of what it replaces on a thread.
  static constexpr WriterPolicy package() {
    return {Claim::kSharedAcrossProcesses,
            Appends::kHeld,
            DataReads::kMapped,
            IndexLoad::kMappedSnapshot,
            ReplayThreads::kTwo,
            ReplayCache::kCold,
            CacheTable::kGrown,
            ReadFailures::kDamageError,
            Release::kOnThread,
            LogUnits::kFrames,
            ZeroCache::kHoldsNothing,
            PersistSync::kAlways};
  }
  // A read-only open: nothing is appended, held or replaced; reads are
  // positioned and fail with the damage error; the cache's table grows as
  // it fills, so that any capacity opens, and a capacity of 0 holds nothing.
  static constexpr WriterPolicy reader() {
    WriterPolicy p = contract_module();
    p.cache_table = CacheTable::kGrown;
    p.zero_cache = ZeroCache::kHoldsNothing;
    p.read_failures = ReadFailures::kDamageError;
    return p;
  }
};

// The package's bound on the bytes of the values its cache holds.
inline constexpr uint64_t kDefaultCacheBytes = uint64_t{64} << 20;

// When a writer vacuums and persists on its own, on a thread of its own
// (db_auto.cc). A vacuum is due once the garbage reaches both
// `vacuum_share` of the key and value bytes in the files and
// `vacuum_bytes`; a persist once the log reaches `persist_bytes`. Off by
// default: the low-level module persists and vacuums only when asked.
struct AutoPolicy {
  bool vacuum = false;
  double vacuum_share = 0.5;
  uint64_t vacuum_bytes = 4 << 20;
  bool persist = false;
  uint64_t persist_bytes = 8 << 20;

  // The package's defaults: garbage at most the live bytes, or 4 MiB,
  // outside a vacuum; a log that replays in well under a second.
  static constexpr AutoPolicy package() {
    return {.vacuum = true,
            .vacuum_share = 0.5,
            .vacuum_bytes = 4 << 20,
            .persist = true,
            .persist_bytes = 8 << 20};
  }
};

// What Db::open takes.
struct OpenOptions {
  uint64_t cache_size = 0;  // entries
  Durability durability = Durability::kBuffered;
  // Files it creates get `mode` before umask; a directory it creates the
  // same, with search added for each class that may read or write.
  mode_t mode = 0666;
  WriterPolicy policy = WriterPolicy::contract_module();
  // The bytes of the values the cache may hold; 0 caches nothing, and a
  // value larger than the bound is not cached.
  uint64_t cache_bytes = UINT64_MAX;
  AutoPolicy automatic = AutoPolicy();
};

}  // namespace corvid
