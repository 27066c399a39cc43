// Replaying the log onto the state an open loaded (recovery.cc). A read-only
// open keeps the log's records in memory; a writer's replay writes them to
// the data files as the puts did.
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "format/log_reader.h"
#include "store/handoff.h"
#include "store/key_hash.h"
#include "store/record_check.h"
#include "store/store.h"
#include "store/two_threads.h"

namespace corvid {

// With `warm_cache`, the cache takes what apply_put and apply_delete would
// have left in it. A fold that cannot fill the cache to evicting -- every
// hash it puts that the cache may lack fits beside what it holds -- leaves
// it holding the last value of each hash still put at the end, most recent
// last: those are cached in id order, each once, and nothing else is
// touched. Otherwise the puts and deletes reach the cache one by one, in
// log order.
void Store::apply_replayed(ReplayFold* fold, bool warm_cache) {
  state_.prepare(&fold->state, run_on_two_threads);
  if (warm_cache) warm_cache_with(*fold);
  state_.apply(&fold->state);
  fold->runs.clear();
  fold->deletes.clear();
  fold->bytes = 0;
}

void Store::warm_cache_with(const ReplayFold& fold) {
  const uint32_t first = fold.state.first_id();
  auto for_each_put = [&](auto&& f) {
    uint32_t id = first;
    for (const PutBatch& run : fold.runs) {
      run.for_each([&](std::string_view key, std::string_view value) { f(id++, key, value); });
    }
  };
  // The cache holds only hashes the index names; holding as many, it holds
  // them all, and only hashes new to the index can be new to it.
  const uint64_t room = std::max<uint64_t>(cache_.capacity(), 1);
  const bool holds_all = cache_.size() == state_.index.size();
  const size_t new_to_cache = holds_all ? fold.state.new_put_hashes() : fold.state.put_hashes();
  if (cache_.size() + new_to_cache <= room) {
    std::vector<bool> last(fold.state.next_id() - first, false);
    size_t cached = 0;
    for (const IndexPair& c : fold.state.changes()) {
      if (c.id == KeyIndex::kNone) {
        cache_.remove(c.hash);
      } else {
        last[c.id - first] = true;
        ++cached;
      }
    }
    cache_.reserve(cached);
    for_each_put([&](uint32_t id, std::string_view key, std::string_view value) {
      if (last[id - first]) cache_.put(key_hash(key), std::string(value));
    });
    return;
  }
  auto del = fold.deletes.begin();
  for_each_put([&](uint32_t id, std::string_view key, std::string_view value) {
    for (; del != fold.deletes.end() && del->first <= id; ++del) cache_.remove(del->second);
    cache_.put(key_hash(key), std::string(value));
  });
  for (; del != fold.deletes.end(); ++del) cache_.remove(del->second);
}

Status Store::replay_logged(const StorePaths& paths, OpenReport* report) {
  Status s = read_wal(
      paths.fd(), paths.wal,
      [&](WalEntry& entry) {
        if (entry.type == WalEntry::Type::kPut) {
          unwrap(apply_put(entry.key, std::move(entry.value)));
        } else {
          apply_delete(entry.key);
        }
      },
      &report->log, policy_.log_limit);
  return store_damage(paths.dir, s);
}

// A writer's replay gathers runs of puts and writes each run with one write
// per data file: the files end as record-by-record appends would leave
// them, with two system calls per run instead of per record. The index, the
// record sets and the cache take the changes in folds of many (see
// apply_replayed). On two threads, the second reads on meanwhile: that one
// alone then touches the log and the data files, this one the state and the
// cache, and a fold changes hands whole.
Status Store::replay_log(const StorePaths& paths, OpenReport* report) {
  // The policy, read once: how many threads, and whether the cache warms.
  const bool warm = policy_.replay_cache == WriterPolicy::ReplayCache::kWarmed;
  if (policy_.replay_threads == WriterPolicy::ReplayThreads::kOne) {
    return store_damage(paths.dir, read_log(paths, nullptr, warm, &report->log));
  }
  Handoff<ReplayFold> handoff;
  Status read_status;
  std::exception_ptr failure;
  std::thread reader;
  try {
    reader = std::thread([&] {
      try {
        read_status = read_log(paths, &handoff, warm, &report->log);
      } catch (...) {
        failure = std::current_exception();
      }
      handoff.close();
    });
  } catch (const std::system_error&) {
    return read_log(paths, nullptr, warm, &report->log);  // no thread to be had: alone
  }
  try {
    while (std::optional<ReplayFold> fold = handoff.take()) apply_replayed(&*fold, warm);
  } catch (...) {
    handoff.abandon();
    reader.join();
    throw;
  }
  reader.join();
  if (failure) std::rethrow_exception(failure);
  return store_damage(paths.dir, read_status);
}

Status Store::read_log(const StorePaths& paths, Handoff<ReplayFold>* handoff, bool warm,
                       WalReplay* log) {
  constexpr size_t kRunBytes = 4 << 20;
  constexpr size_t kFoldChanges = 1 << 21;
  // The reading side: gathers a run of puts and a fold of changes, and
  // hands each fold on whole, or applies it here when alone.
  struct Reader {
    Store& store;
    Handoff<ReplayFold>* handoff;  // null: applied on this thread
    const bool warm;
    // Smaller folds when handed: the last one is applied after the reading.
    const size_t fold_bytes;
    ReplayFold fold;
    PutBatch run;
    bool stopped = false;  // the applying side gave up

    void put(WalEntry& entry, uint64_t h) {
      fold.state.put(h, static_cast<uint32_t>(entry.key.size()),
                     static_cast<uint32_t>(entry.value.size()));
      run.add(entry.key, entry.value);
      if (run.keys.size() + run.values.size() >= kRunBytes) write_run();
    }
    void erase(uint64_t h) {
      fold.state.erase(h);
      if (warm) fold.deletes.push_back({fold.state.next_id(), h});
    }
    void write_run() {
      const uint32_t first = fold.state.next_id() - static_cast<uint32_t>(run.size());
      unwrap(store.write_records(run, first, fold.state.keys_end() - run.keys.size(),
                                 fold.state.vals_end() - run.values.size(), /*skip_same=*/true));
      fold.bytes += run.keys.size() + run.values.size();
      if (warm) {
        fold.runs.push_back(std::move(run));  // the cache takes its values
        run = PutBatch();
      } else {
        run.clear();  // its buffers serve the next run
      }
    }
    void end_fold() {
      if (run.size() > 0) write_run();
      if (handoff == nullptr) return store.apply_replayed(&fold, warm);
      ReplayFold next(fold.state.next_id(), fold.state.keys_end(), fold.state.vals_end());
      if (!handoff->give(fold)) stopped = true;
      fold = std::move(next);
    }
  };
  Reader reader{*this,
                handoff,
                warm,
                handoff != nullptr ? size_t{8} << 20 : size_t{64} << 20,
                ReplayFold(state_.record_count, state_.keys_end, state_.vals_end),
                PutBatch()};
  Status s = read_wal(
      paths.fd(), paths.wal,
      [&](WalEntry& entry) {
        if (reader.stopped) return;
        const uint64_t h = key_hash(entry.key);
        if (entry.type == WalEntry::Type::kPut) {
          reader.put(entry, h);
        } else {
          reader.erase(h);
        }
        if (reader.fold.state.size() >= kFoldChanges || reader.fold.bytes >= reader.fold_bytes) {
          reader.end_fold();
        }
      },
      log, policy_.log_limit);
  if (s.ok() && !reader.stopped) reader.end_fold();
  return s;
}

}  // namespace corvid
