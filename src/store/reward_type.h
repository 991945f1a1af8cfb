// The kind of a reward: "mining", "cashback" and "referral" are paid in the token,
// "revenue" in USDT. Comparisons are exact and case-sensitive, so "Revenue" is no
// stablecoin reward and counts 18 decimals. A plain value, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pelto::store {

class RewardType {
 public:
  RewardType() = default;
  RewardType(std::string text) : text_(std::move(text)) {}    // NOLINT: a text type
  RewardType(std::string_view text) : text_(text) {}          // NOLINT
  RewardType(const char* text) : text_(text ? text : "") {}   // NOLINT

  const std::string& String() const { return text_; }
  bool IsPeltoReward() const { return text_ == "mining" || text_ == "cashback" || text_ == "referral"; }
  bool IsStablecoinReward() const { return text_ == "revenue"; }
  // Decimals of the reward's amounts: 6 for "revenue", 18 for any other text.
  std::int32_t Decimals() const { return IsStablecoinReward() ? 6 : 18; }
  // The text unchanged.
  RewardType Normalize() const { return *this; }

  bool operator==(const RewardType&) const = default;

 private:
  std::string text_;
};

inline const RewardType kRewardMining{"mining"};
inline const RewardType kRewardCashback{"cashback"};
inline const RewardType kRewardReferral{"referral"};
inline const RewardType kRewardRevenue{"revenue"};

inline base::Json PeltoToJson(const RewardType& t) { return t.String(); }
inline base::Status PeltoFromJson(const base::Json& j, RewardType& out, std::string_view path) {
  if (j.is_null()) {
    out = RewardType();
    return base::Ok();
  }
  if (!j.is_string()) return base::Fail(base::JsonTypeError(j, path, "string"));
  out = RewardType(j.get_ref<const std::string&>());
  return base::Ok();
}

}  // namespace pelto::store
