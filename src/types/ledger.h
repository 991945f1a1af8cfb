// The ledger's records: the ones the alerts report and the services share (one rewarded
// job, one tracked cashback, one starter-credit claim) and the stored records of balances,
// debts, referral codes and claims, and period counters. Plain values, safe to
// copy between threads. Amounts are decimal texts of base units (micro-USDT; 10^18 per
// token). Keys are written in the order declared; other installations write the same
// ledger, so readers ignore unknown keys and take missing ones as empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "store/reward_type.h"
#include "types/document.h"

namespace pelto::types {

// A point in time as the ledger writes it: RFC 3339 in the machine's local zone with up to
// nine fraction digits ("2025-01-31T18:05:09.25+01:00"); the zero time (unset) as
// "0001-01-01T00:00:00Z". Reading takes any RFC 3339 offset.
struct LedgerTime {
  std::chrono::system_clock::time_point at{};
  bool set = false;

  static LedgerTime From(std::chrono::system_clock::time_point t) { return {.at = t, .set = true}; }
  bool IsZero() const { return !set; }
  bool operator==(const LedgerTime&) const = default;
};
base::Json PeltoToJson(const LedgerTime& t);
base::Status PeltoFromJson(const base::Json& j, LedgerTime& out, std::string_view path);

// One rewarded job: the shares of one billed chat turn.
struct JobRewardRecord {
  LedgerTime Timestamp{};
  std::string ContributorAddress{};
  std::string UserAddress{};
  std::string ReferrerAddress{};   // empty without a referrer
  std::string DeveloperAddress{};  // the treasury address of the developer share
  std::string ContributorAmount{};
  std::string DeveloperAmount{};
  std::string UserAmount{};
  std::string AffiliatorAmount{};  // "0" without a referrer
  std::int64_t TokenUsage = 0;
  store::RewardType RewardType{};
  bool HasReferrer = false;
  std::int64_t SettledPeriodID = 0;
  bool IsSettled = false;
  bool operator==(const JobRewardRecord&) const = default;
};
PELTO_JSON(JobRewardRecord, PELTO_FIELD(Timestamp, "timestamp"), PELTO_FIELD(ContributorAddress, "contributor_address"),
           PELTO_FIELD(UserAddress, "user_address"), PELTO_FIELD(ReferrerAddress, "referrer_address"),
           PELTO_FIELD(DeveloperAddress, "developer_address"), PELTO_FIELD(ContributorAmount, "contributor_amount"),
           PELTO_FIELD(DeveloperAmount, "developer_amount"), PELTO_FIELD(UserAmount, "user_amount"),
           PELTO_FIELD(AffiliatorAmount, "affiliator_amount"), PELTO_FIELD(TokenUsage, "token_usage"),
           PELTO_FIELD(RewardType, "reward_type"), PELTO_FIELD(HasReferrer, "has_referrer"),
           PELTO_FIELD(SettledPeriodID, "settled_period_id", base::kOmitEmpty),
           PELTO_FIELD(IsSettled, "is_settled", base::kOmitEmpty))

// One tracked deposit cashback, as the operators' report shows it (not stored).
struct CashbackRecord {
  std::string UserAddress{};
  std::string TxHash{};
  std::string DepositAmount{};   // micro-USDT
  std::string CashbackAmount{};  // the token's smallest unit
  std::uint64_t RateBPS = 0;
  std::uint64_t Tier = 0;
  bool IsFirstTime = false;
  std::uint64_t Period = 0;
  LedgerTime Timestamp{};
  bool operator==(const CashbackRecord&) const = default;
};
PELTO_JSON(CashbackRecord, PELTO_FIELD(UserAddress, "user_address"), PELTO_FIELD(TxHash, "tx_hash"),
           PELTO_FIELD(DepositAmount, "deposit_amount"), PELTO_FIELD(CashbackAmount, "cashback_amount"),
           PELTO_FIELD(RateBPS, "rate_bps"), PELTO_FIELD(Tier, "tier"), PELTO_FIELD(IsFirstTime, "is_first_time"),
           PELTO_FIELD(Period, "period"), PELTO_FIELD(Timestamp, "timestamp"))

// One starter-credit claim, as the operators' report shows it (not stored).
struct ReferralTrialRecord {
  std::string UserAddress{};
  std::string ReferrerAddress{};  // empty without a code
  std::string ReferralCode{};     // as passed; empty without
  std::string TrialUSDT{};        // micro-USDT
  std::string TrialPELTO{};       // the token's smallest unit
  std::string ReferrerBonus{};    // "5000000" with a code, "0" without
  std::string MachineID{};
  bool IsReferral = false;
  LedgerTime Timestamp{};
  bool operator==(const ReferralTrialRecord&) const = default;
};
PELTO_JSON(ReferralTrialRecord, PELTO_FIELD(UserAddress, "user_address"),
           PELTO_FIELD(ReferrerAddress, "referrer_address"), PELTO_FIELD(ReferralCode, "referral_code"),
           PELTO_FIELD(TrialUSDT, "trial_usdt"), PELTO_FIELD(TrialPELTO, "trial_pelto"),
           PELTO_FIELD(ReferrerBonus, "referrer_bonus"), PELTO_FIELD(MachineID, "machine_id"),
           PELTO_FIELD(IsReferral, "is_referral"), PELTO_FIELD(Timestamp, "timestamp"))

// The balance record of one account, under "balance:%s" in the users namespace.
struct UserBalance {
  std::string Address{};       // set by every read to the address asked for
  std::string USDTBalance{};   // micro-USDT
  std::string PeltoBalance{};  // the token's smallest unit
  bool TrialClaimed = false;
  std::string ReferrerAddress{};  // empty when none
  bool operator==(const UserBalance&) const = default;
};
PELTO_JSON(UserBalance, PELTO_FIELD(Address, "address"), PELTO_FIELD(USDTBalance, "usdt_balance"),
           PELTO_FIELD(PeltoBalance, "pelto_balance"), PELTO_FIELD(TrialClaimed, "trial_claimed"),
           PELTO_FIELD(ReferrerAddress, "referrer_address"))

// One unpaid charge, under "debt:%s:%d" (the address, Timestamp).
struct DebtRecord {
  std::string Address{};
  std::string Amount{};  // micro-USDT
  std::string Reason{};
  std::int64_t Timestamp = 0;  // nanoseconds since the Unix epoch
  std::string CreatedAt{};     // local RFC 3339 to the second
  bool operator==(const DebtRecord&) const = default;
};
PELTO_JSON(DebtRecord, PELTO_FIELD(Address, "address"), PELTO_FIELD(Amount, "amount"), PELTO_FIELD(Reason, "reason"),
           PELTO_FIELD(Timestamp, "timestamp"), PELTO_FIELD(CreatedAt, "created_at"))

// A referral code and its statistics, under "referral:code:%s" (the code in upper case).
struct ReferralData {
  std::string Code{};
  std::string OwnerAddress{};  // as passed at creation
  std::int64_t TotalReferrals = 0;
  std::int64_t TotalEarningsUSDT = 0;    // micro-USDT
  std::string TotalEarningsPelto{};      // the token's smallest unit
  LedgerTime CreatedAt{};
  LedgerTime UpdatedAt{};
  bool operator==(const ReferralData&) const = default;
};
PELTO_JSON(ReferralData, PELTO_FIELD(Code, "code"), PELTO_FIELD(OwnerAddress, "owner_address"),
           PELTO_FIELD(TotalReferrals, "total_referrals"), PELTO_FIELD(TotalEarningsUSDT, "total_earnings_usdt"),
           PELTO_FIELD(TotalEarningsPelto, "total_earnings_pelto"), PELTO_FIELD(CreatedAt, "created_at"),
           PELTO_FIELD(UpdatedAt, "updated_at"))

// One successful claim with a code, under "referral:claim:%s:%s".
struct ReferralClaim {
  std::string ReferralCode{};  // as the claimant passed it
  std::string ReferredUser{};
  std::int64_t ReferrerRewardUSDT = 0;
  std::string ReferrerRewardPelto{};
  std::int64_t NewUserBonusUSDT = 0;  // what the new user was credited
  std::string NewUserBonusPelto{};
  std::string Status{};  // "completed"
  LedgerTime CreatedAt{};
  std::optional<LedgerTime> CompletedAt{};
  bool operator==(const ReferralClaim&) const = default;
};
PELTO_JSON(ReferralClaim, PELTO_FIELD(ReferralCode, "referral_code"), PELTO_FIELD(ReferredUser, "referred_user"),
           PELTO_FIELD(ReferrerRewardUSDT, "referrer_reward_usdt"),
           PELTO_FIELD(ReferrerRewardPelto, "referrer_reward_pelto"),
           PELTO_FIELD(NewUserBonusUSDT, "new_user_bonus_usdt"), PELTO_FIELD(NewUserBonusPelto, "new_user_bonus_pelto"),
           PELTO_FIELD(Status, "status"), PELTO_FIELD(CreatedAt, "created_at"),
           PELTO_FIELD(CompletedAt, "completed_at", base::kOmitEmpty))

// An issued API key (returned, not stored as a record).
struct APIKey {
  std::string key{};
  std::string address{};
  bool operator==(const APIKey&) const = default;
};

// A token holder's record is blockchain::HolderInfo (blockchain/holder_store.h), the
// holder registry's.

// The last settlement period handed out for one reward type.
struct PeriodCounter {
  std::int64_t LastPeriodID = 0;
  store::RewardType RewardType{};
  bool operator==(const PeriodCounter&) const = default;
};
PELTO_JSON(PeriodCounter, PELTO_FIELD(LastPeriodID, "last_period_id"), PELTO_FIELD(RewardType, "reward_type"))

}  // namespace pelto::types
