// An in-memory stand-in for the ledger's holder records, for tests: records by address in
// byte order of their keys (the key-value service's listing order), the store's failure
// texts, and switches that make an operation fail.
//
//   auto store = std::make_shared<blockchain::testing::FakeHolderStore>();
//   store->fail_get = "connection reset";   // GetHolder: "failed to get holder data from KV: connection reset"
//
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "blockchain/holder_store.h"

namespace pelto::blockchain::testing {

class FakeHolderStore final : public HolderStore {
 public:
  base::Status SaveHolder(const base::Ctx& ctx, std::string_view address, const HolderInfo& info) override;
  base::Result<HolderInfo> GetHolder(const base::Ctx& ctx, std::string_view address) override;
  base::Status DeleteHolder(const base::Ctx& ctx, std::string_view address) override;
  base::Result<std::optional<std::vector<HolderInfo>>> ListHolders(const base::Ctx& ctx) override;
  base::Result<std::int64_t> GetHolderCount(const base::Ctx& ctx) override;

  // The stored records by key ("holder:" + address).
  std::map<std::string, HolderInfo> Records() const;
  int saves() const;

  // When set, the operation fails with this cause inside the store's text. Set before use.
  std::optional<std::string> fail_save, fail_get, fail_delete, fail_list, fail_count;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HolderInfo> records_;  // guarded by mu_
  int saves_ = 0;                              // guarded by mu_
};

}  // namespace pelto::blockchain::testing
