// A ledger over the loopback service for tests of the ledger's operations: the settings
// installed for FakeKV, a clock whose waits take no time, and a random source the test
// may replace.
//
//   class BalancesTest : public store::testing::LedgerFixture {};
//   ... store_->AddBalanceAtomic(ctx_, "0xabc", 5); kv_.Value(kUsers, "balance:0xabc") ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "builtin/settings.h"
#include "store/kv_store.h"
#include "store/testing/fake_kv.h"

namespace pelto::store::testing {

inline constexpr const char* kUsers = "users";
inline constexpr const char* kSettlements = "settlements";
inline constexpr const char* kAuthz = "authz";
inline constexpr const char* kHolders = "holders";
inline constexpr const char* kAPIKeys = "apikeys";

// Now() moves one millisecond at each call from a fixed start; Sleep() records the wait,
// runs the hook (a test's "meanwhile") and returns at once, or the context's error.
class StepClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    now_ += std::chrono::milliseconds(1);
    return now_;
  }
  base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      hook = on_sleep_;
    }
    if (hook) hook();
    if (auto err = ctx.err()) return base::Fail(*err);
    return base::Ok();
  }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void ClearWaits() {
    std::lock_guard lock(mu_);
    waits_.clear();
  }
  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  void Set(base::WallTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  mutable base::WallTime now_ = base::WallTime(std::chrono::seconds(1'750'000'000));
  mutable std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> on_sleep_;
};

class LedgerFixture : public ::testing::Test {
 protected:
  // Extra settings (the alerts') merged into the ledger's.
  virtual base::Json ExtraSettings() { return base::Json::object(); }
  virtual std::optional<alert::AlertOptions> Alerts() { return std::nullopt; }

  void SetUp() override {
    base::Json settings = {{"cf_api_token", "test-token"},
                           {"cf_account_id", "test-account"},
                           {"cf_kv_base_url", kv_.BaseUrl()},
                           {"cf_kv_users_namespace_id", kUsers},
                           {"cf_kv_settlements_namespace_id", kSettlements},
                           {"cf_kv_authz_namespace_id", kAuthz},
                           {"cf_kv_holder_namespace_id", kHolders},
                           {"cf_kv_apikey_namespace_id", kAPIKeys}};
    const base::Json extra = ExtraSettings();
    for (auto it = extra.begin(); it != extra.end(); ++it) settings[it.key()] = it.value();
    auto s = KVStore::NewMultiNamespaceKVStore(
        {.settings = std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(settings)),
         .alerts = Alerts(),
         .clock = &clock_,
         .random = [this](std::size_t n) {
           return random_ ? random_(n) : base::Result<base::Bytes>(base::RandomBytes(n));
         }});
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }

  // The stored balance record of an address, or nullopt.
  std::optional<types::UserBalance> Stored(const std::string& address) const {
    auto raw = kv_.Value(kUsers, "balance:" + address);
    if (!raw) return std::nullopt;
    auto b = base::FromJsonText<types::UserBalance>(*raw);
    if (!b) return std::nullopt;
    return *b;
  }
  std::string StoredUSDT(const std::string& address) const {
    auto b = Stored(address);
    return b ? b->USDTBalance : "(none)";
  }
  void Seed(const std::string& address, const std::string& usdt, const std::string& pelto = "0",
            bool claimed = false, const std::string& referrer = "") {
    kv_.Put(kUsers, "balance:" + address,
            base::Dump(base::ToJson(types::UserBalance{.Address = address,
                                                       .USDTBalance = usdt,
                                                       .PeltoBalance = pelto,
                                                       .TrialClaimed = claimed,
                                                       .ReferrerAddress = referrer})));
  }

  const base::Ctx ctx_ = base::Ctx::Background();
  StepClock clock_;
  std::function<base::Result<base::Bytes>(std::size_t)> random_;
  FakeKV kv_;
  std::shared_ptr<KVStore> store_;
};

}  // namespace pelto::store::testing
