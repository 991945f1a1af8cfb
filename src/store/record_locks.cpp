/*
 * Grants record locks by keeping one map entry per record, with a held flag and a count of its
 * users, all under mu_. Lock sorts the request, drops duplicates and takes the records one at a
 * time, waiting on a condition variable that both a release and the end of the context signal.
 * Whoever drops a count to zero erases the entry. RecordLock carries the sorted list and hands it
 * back through Unlock.
 */
#include "store/record_locks.h"

#include <algorithm>

namespace pelto::store {

RecordLock::RecordLock(RecordLock&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), records_(std::move(other.records_)) {}

RecordLock& RecordLock::operator=(RecordLock&& other) noexcept {
  if (this != &other) {
    Release();
    table_ = std::exchange(other.table_, nullptr);
    records_ = std::move(other.records_);
  }
  return *this;
}

RecordLock::~RecordLock() { Release(); }

void RecordLock::Release() {
  // Null after a Release or a move, so the records are given back once.
  if (table_ == nullptr) return;
  table_->Unlock(records_);
  table_ = nullptr;
}

base::Result<RecordLock> RecordLocks::Lock(const base::Ctx& ctx, std::vector<RecordRef> records) {
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  // Registered before the table's mutex is taken: the callback takes it, and runs at once
  // on this thread when the context is already done.
  base::CancelRegistration wake = ctx.OnCancel([this] {
    base::MutexLock lock(mu_);
    released_.notify_all();
  });
  base::MutexLock lock(mu_);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The reference survives inserts and erasures of other map entries during the wait, and the
    // raised count keeps this entry from being erased.
    Entry& entry = entries_[records[i]];
    ++entry.users;
    released_.wait(lock, [&]() PELTO_REQUIRES(mu_) { return !entry.held || ctx.done(); });
    // Still held means the context ended; a record found free is taken even if the context is
    // done.
    if (entry.held) {
      --entry.users;
      if (entry.users == 0) entries_.erase(records[i]);
      // Records before i are held by this call; record i never was, so its count was dropped
      // separately.
      UnlockLocked(records, i);
      lock.unlock();
      return base::Fail(*ctx.err());
    }
    entry.held = true;
  }
  lock.unlock();
  return RecordLock(this, std::move(records));
}

void RecordLocks::UnlockLocked(const std::vector<RecordRef>& records, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto it = entries_.find(records[i]);
    if (it == entries_.end()) continue;
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
  }
  if (count > 0) released_.notify_all();
}

void RecordLocks::Unlock(const std::vector<RecordRef>& records) {
  base::MutexLock lock(mu_);
  UnlockLocked(records, records.size());
}

std::size_t RecordLocks::Entries() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace pelto::store
