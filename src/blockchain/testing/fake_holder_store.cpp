/*
 * Keeps holder records in a sorted map behind a mutex and answers in the ledger store's terms.
 * Each store operation looks at its own failure switch before it takes the lock, so a forced
 * failure changes neither the records nor the save count. Tests read the results back through
 * Records() and saves().
 */
#include "blockchain/testing/fake_holder_store.h"

namespace pelto::blockchain::testing {
namespace {

std::string Key(std::string_view address) { return "holder:" + std::string(address); }

}  // namespace

base::Status FakeHolderStore::SaveHolder(const base::Ctx&, std::string_view address, const HolderInfo& info) {
  if (fail_save) return base::Fail(base::Errorf("failed to write holder data to KV: {}", base::Error(*fail_save)));
  std::lock_guard lock(mu_);
  // Replaces any record under the same key. The count below rises for new and replaced records
  // alike.
  records_[Key(address)] = info;
  ++saves_;
  return base::Ok();
}

base::Result<HolderInfo> FakeHolderStore::GetHolder(const base::Ctx&, std::string_view address) {
  if (fail_get) return base::Fail(base::Errorf("failed to get holder data from KV: {}", base::Error(*fail_get)));
  std::lock_guard lock(mu_);
  auto it = records_.find(Key(address));
  // Shares its outer text with forced failures; only the cause "key not found" tells an absent
  // record apart.
  if (it == records_.end()) {
    return base::Fail(base::Errorf("failed to get holder data from KV: {}", base::Error("key not found")));
  }
  return it->second;
}

base::Status FakeHolderStore::DeleteHolder(const base::Ctx&, std::string_view address) {
  if (fail_delete) return base::Fail(base::Errorf("failed to delete holder data from KV: {}", base::Error(*fail_delete)));
  std::lock_guard lock(mu_);
  // Erasing an absent key does nothing, so removing an unknown address succeeds.
  records_.erase(Key(address));
  return base::Ok();
}

base::Result<std::optional<std::vector<HolderInfo>>> FakeHolderStore::ListHolders(const base::Ctx&) {
  if (fail_list) return base::Fail(base::Errorf("failed to list holder keys: {}", base::Error(*fail_list)));
  std::lock_guard lock(mu_);
  // A successful result holding an empty optional, which differs from an empty list and is
  // exported as "null".
  if (records_.empty()) return std::optional<std::vector<HolderInfo>>();
  std::vector<HolderInfo> out;
  for (const auto& [key, info] : records_) out.push_back(info);
  return std::optional<std::vector<HolderInfo>>(std::move(out));
}

base::Result<std::int64_t> FakeHolderStore::GetHolderCount(const base::Ctx&) {
  if (fail_count) return base::Fail(base::Errorf("failed to count holders: {}", base::Error(*fail_count)));
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(records_.size());
}

std::map<std::string, HolderInfo> FakeHolderStore::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

int FakeHolderStore::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

}  // namespace pelto::blockchain::testing
