// Locks of ledger records, for read-change-write within this process.
//
// A record is named by its namespace id and its key text exactly as the key is spelled:
// callers that reach one record share its lock, two different keys never do (one address
// in two letter cases names two records, and two locks). Several records are locked in
// one fixed order (namespace id, then key, byte-wise), so tasks locking overlapping sets
// in any order cannot deadlock. A wait ends with the caller's context. Entries exist only
// while a task holds or waits for them.
//
// The service has no conditional write, so these locks order the writers of this process
// only; another installation can still overwrite a record between a read and a write
// (docs/ledger.md).
//
// Thread-safe. A RecordLock belongs to the task that took it and is released when it is
// destroyed or Release()d; the table must outlive its locks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"

namespace pelto::store {

struct RecordRef {
  std::string namespace_id{};
  std::string key{};
  auto operator<=>(const RecordRef&) const = default;
};

class RecordLocks;

// Holds the records it names until destroyed.
class RecordLock {
 public:
  RecordLock() = default;
  RecordLock(RecordLock&& other) noexcept;
  RecordLock& operator=(RecordLock&& other) noexcept;
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  ~RecordLock();

  void Release();
  // The records held, in locking order.
  const std::vector<RecordRef>& records() const { return records_; }

 private:
  friend class RecordLocks;
  RecordLock(RecordLocks* table, std::vector<RecordRef> records) : table_(table), records_(std::move(records)) {}
  RecordLocks* table_ = nullptr;
  std::vector<RecordRef> records_;
};

class RecordLocks {
 public:
  RecordLocks() = default;
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // Locks every record named (duplicates once), waiting for tasks that hold one of them.
  // When `ctx` ends first nothing stays locked and the context's error is returned.
  base::Result<RecordLock> Lock(const base::Ctx& ctx, std::vector<RecordRef> records);
  base::Result<RecordLock> LockOne(const base::Ctx& ctx, RecordRef record) {
    return Lock(ctx, std::vector<RecordRef>{std::move(record)});
  }

  // Records held or waited for now.
  std::size_t Entries() const;

 private:
  friend class RecordLock;
  struct Entry {
    bool held = false;
    int users = 0;  // the holder and the waiters
  };
  // Unlocks the first `count` of `records`; mu_ held.
  void UnlockLocked(const std::vector<RecordRef>& records, std::size_t count) PELTO_REQUIRES(mu_);
  void Unlock(const std::vector<RecordRef>& records);

  mutable base::Mutex mu_;
  base::CondVar released_;
  std::map<RecordRef, Entry> entries_ PELTO_GUARDED_BY(mu_);
};

}  // namespace pelto::store
