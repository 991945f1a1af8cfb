// The rewards ledger as chat turns reach it: the balance check before a run, the charge
// and the job reward after it. The ledger's own module implements it over its store;
// without one the application has no ledger, and turns are neither checked nor billed.
//
// Amounts are micro-USDT (6 decimals) in arbitrary-precision integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/big_int.h"
#include "base/ctx.h"
#include "base/error.h"

namespace pelto::services {

using MicroUSDT = base::BigInt;

// The zero address, which a balance record may hold for "no referrer".
inline constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";

struct UserBalance {
  std::string USDTBalance = "0";  // decimal micro-USDT
  std::string ReferrerAddress{};  // empty or kZeroAddress: none
};

// tokens × floor(rate per million × 1,000,000) ÷ 1,000,000, truncated.
MicroUSDT UsageCost(std::int64_t tokens, double rate_per_million);

// Tells the operators that a charge failed; returns at once, the alert goes out in the
// background.
class BalanceAlerter {
 public:
  virtual ~BalanceAlerter() = default;
  virtual void SendBalanceDeductionFailure(const std::string& user, const std::string& amount,
                                           const base::Error& error) = 0;
};

// Every member is safe to call from any thread.
class RewardsLedger {
 public:
  virtual ~RewardsLedger() = default;

  virtual MicroUSDT CalculateUsageCost(std::int64_t tokens) const = 0;
  // Fails with "insufficient balance: have %s micro USDT, need %s micro USDT" when the
  // balance is below the cost of `tokens`.
  virtual base::Status CheckSufficientBalance(const base::Ctx& ctx, const std::string& user,
                                              std::int64_t tokens) = 0;
  // A zero record when there is none or it cannot be read; never fails.
  virtual UserBalance GetUserBalance(const base::Ctx& ctx, const std::string& user) = 0;
  virtual base::Status DeductBalanceAtomic(const base::Ctx& ctx, const std::string& user, const MicroUSDT& amount) = 0;
  virtual base::Status RecordDebt(const base::Ctx& ctx, const std::string& user, const MicroUSDT& amount,
                                  const std::string& reason) = 0;
  // `referrer` empty or kZeroAddress: the reward is split without one.
  virtual base::Status RecordJobReward(const base::Ctx& ctx, const std::string& contributor, const std::string& user,
                                       std::int64_t tokens, const std::string& referrer) = 0;
  // Null when alerts are not configured.
  virtual BalanceAlerter* Alerter() = 0;
};

// The wallet a turn is charged to. The page names an account with each turn, but only the
// wallet the user unlocked may be spent from, so a ledger-backed turn asks this instead.
// The wallet service implements it. Safe to call from any thread.
class CurrentWallet {
 public:
  virtual ~CurrentWallet() = default;
  // The unlocked wallet's address; none when no wallet is unlocked.
  virtual std::optional<std::string> GetCurrentAddress() const = 0;
};

}  // namespace pelto::services
