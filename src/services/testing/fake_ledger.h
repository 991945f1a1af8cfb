// A rewards ledger in memory for tests: balances, debts, rewards and alerts, the cost
// rule of the real ledger, and switches to fail, to block until cancelled, to hold a
// deduction until the test lets it go, and to throw. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/rewards_ledger.h"

namespace pelto::services::testing {

// Balances, debts, rewards and alerts share one mutex, and the getters return copies, so a test
// can look at them while a job is still running. The switches are plain fields that the test
// writes without that mutex, so they must be set before other threads use the ledger. To catch a
// deduction midway, set hold_deduct, start the job, call WaitUntilDeducting(), check or cancel,
// then call Release().
class FakeLedger final : public RewardsLedger, public BalanceAlerter {
 public:
  struct Debt {
    std::string user;
    MicroUSDT amount;
    std::string reason;
  };
  struct Reward {
    std::string contributor;
    std::string user;
    std::int64_t tokens = 0;
    std::string referrer;
  };
  struct Alert {
    std::string user;
    std::string amount;
    std::string error;
  };

  // --- switches, set before use ---
  double rate_per_million = 1;
  bool alerts = false;  // whether an alerter is configured
  // A value is both the switch and the error text. The call fails before it changes a balance or
  // stores an entry.
  std::optional<std::string> fail_deduct{}, fail_debt{}, fail_reward{};
  bool block_deduct = false;  // waits until the context ends, then fails with its error
  bool hold_deduct = false;   // waits until Release(), whatever the context
  bool throw_in_deduct = false;

  // Replaces the whole entry, so leaving out the referrer clears one set earlier.
  void SetBalance(const std::string& user, MicroUSDT amount, std::string referrer = "") {
    std::lock_guard lock(mu_);
    balances_[user] = {std::move(amount), std::move(referrer)};
  }
  MicroUSDT Balance(const std::string& user) const {
    std::lock_guard lock(mu_);
    auto it = balances_.find(user);
    return it == balances_.end() ? MicroUSDT(0) : it->second.first;
  }
  std::vector<Debt> Debts() const {
    std::lock_guard lock(mu_);
    return debts_;
  }
  std::vector<Reward> Rewards() const {
    std::lock_guard lock(mu_);
    return rewards_;
  }
  std::vector<Alert> Alerts() const {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  // Every call made after Close(), by name; a job that outlived its shutdown shows here.
  std::vector<std::string> CallsAfterClose() const {
    std::lock_guard lock(mu_);
    return after_close_;
  }
  // Only raises a flag: later calls still do their work, but Touch() also notes their names.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // True once a deduction has started waiting on hold or block.
  bool WaitUntilDeducting() {
    // The 30 seconds turn a job that never reaches the deduction into a false result instead of a
    // hung test. deducting_ is never reset, so once one deduction has waited, later calls return
    // true at once.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return deducting_; });
  }
  // released_ stays true, so a release that comes before the deduction is not lost and later held
  // deductions pass straight through.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  MicroUSDT CalculateUsageCost(std::int64_t tokens) const override { return UsageCost(tokens, rate_per_million); }

  // Takes no lock here because GetUserBalance() locks mu_, which is not recursive. After Close()
  // this check is therefore noted as "GetUserBalance".
  base::Status CheckSufficientBalance(const base::Ctx& ctx, const std::string& user, std::int64_t tokens) override {
    auto have = MicroUSDT(GetUserBalance(ctx, user).USDTBalance);
    auto need = CalculateUsageCost(tokens);
    // A balance equal to the cost is enough.
    if (have < need) {
      return base::Fail(base::Errorf("insufficient balance: have {} micro USDT, need {} micro USDT", have.str(),
                                     need.str()));
    }
    return base::Ok();
  }

  UserBalance GetUserBalance(const base::Ctx&, const std::string& user) override {
    std::lock_guard lock(mu_);
    Touch("GetUserBalance");
    auto it = balances_.find(user);
    if (it == balances_.end()) return {};
    return {.USDTBalance = it->second.first.str(), .ReferrerAddress = it->second.second};
  }

  base::Status DeductBalanceAtomic(const base::Ctx& ctx, const std::string& user, const MicroUSDT& amount) override {
    // Thrown before the lock and Touch(), so this call leaves no trace in the ledger.
    if (throw_in_deduct) throw std::runtime_error("ledger exploded");
    std::unique_lock lock(mu_);
    Touch("DeductBalanceAtomic");
    if (block_deduct || hold_deduct) {
      deducting_ = true;
      cv_.notify_all();
    }
    if (block_deduct) {
      // The mutex must be free during the wait, or WaitUntilDeducting() and the getters would
      // stall until the context ends.
      lock.unlock();
      ctx.Wait();
      lock.lock();
      return base::Fail(*ctx.err());
    }
    // Waiting on cv_ gives up mu_, which Release() needs.
    if (hold_deduct) cv_.wait(lock, [&] { return released_; });
    // Checked after the hold, so a context cancelled while the deduction was held fails here with
    // the balance untouched.
    if (auto err = ctx.err()) return base::Fail(*err);
    if (fail_deduct) return base::Fail(base::Error(*fail_deduct));
    if (amount <= 0) return base::Fail(base::Error("deduction amount must be positive"));
    auto& entry = balances_[user];
    // The comparison and the subtraction happen under one lock, so two deductions cannot both
    // spend the same balance. With 100 left, 100 succeeds and leaves 0, while 101 fails and leaves
    // 100.
    if (entry.first < amount) {
      return base::Fail(base::Errorf("insufficient balance: have {}, need {}", entry.first.str(), amount.str()));
    }
    entry.first -= amount;
    return base::Ok();
  }

  base::Status RecordDebt(const base::Ctx&, const std::string& user, const MicroUSDT& amount,
                          const std::string& reason) override {
    std::lock_guard lock(mu_);
    Touch("RecordDebt");
    if (fail_debt) return base::Fail(base::Error(*fail_debt));
    debts_.push_back({user, amount, reason});
    return base::Ok();
  }

  base::Status RecordJobReward(const base::Ctx&, const std::string& contributor, const std::string& user,
                               std::int64_t tokens, const std::string& referrer) override {
    std::lock_guard lock(mu_);
    Touch("RecordJobReward");
    if (fail_reward) return base::Fail(base::Error(*fail_reward));
    rewards_.push_back({contributor, user, tokens, referrer});
    return base::Ok();
  }

  BalanceAlerter* Alerter() override { return alerts ? this : nullptr; }

  void SendBalanceDeductionFailure(const std::string& user, const std::string& amount,
                                   const base::Error& error) override {
    std::lock_guard lock(mu_);
    alerts_.push_back({user, amount, error.message()});
  }

 private:
  void Touch(const char* what) {  // mu_ held
    if (closed_) after_close_.emplace_back(what);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<MicroUSDT, std::string>> balances_;
  std::vector<Debt> debts_;
  std::vector<Reward> rewards_;
  std::vector<Alert> alerts_;
  std::vector<std::string> after_close_;
  bool closed_ = false;
  bool deducting_ = false;
  bool released_ = false;
};

}  // namespace pelto::services::testing
