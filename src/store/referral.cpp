// Starter credit, referral codes and the referrer's reward.
#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "logger/logger.h"
#include "store/internal/balance_text.h"
#include "store/kv_store.h"

namespace pelto::store {

// Takes no lock, so the answer can be out of date by the time a claim runs;
// ClaimTrialWithDualReward makes both checks again under its locks. The address is looked at
// first, and the marker only counts if its value matches exactly.
base::Result<bool> KVStore::HasClaimedTrial(const base::Ctx& ctx, std::string_view address,
                                            std::string_view machine_id) const {
  if (GetUserBalance(ctx, address).TrialClaimed) return true;
  if (!machine_id.empty()) {
    auto marker = client_->GetValue(ctx, namespaces_.users, keys::TrialMachine(machine_id));
    if (marker && *marker == keys::kTrialMachineValue) return true;
  }
  return false;
}

// The code is resolved before anything is written, so an unknown code or the claimant's own fails
// with both balances untouched. Then the grant is made, then the referrer is rewarded, then the
// alert goes out.
base::Result<TrialGrant> KVStore::ClaimFreeTrialWithReferral(const base::Ctx& ctx, std::string_view address,
                                                             std::string_view machine_id,
                                                             std::string_view code) const {
  TrialGrant grant{.usdt = kTrialUSDT, .pelto = std::string(kTrialPelto)};
  std::string referrer;
  if (!code.empty()) {
    auto data = GetReferralData(ctx, code);
    if (!data) return base::Fail(base::Errorf("invalid referral code: {}", data.error()));
    // ASCII case is ignored because one address can be spelled several ways: 0XOWNER must not pass
    // as someone other than 0xOwner.
    if (base::EqualFoldAscii(data->OwnerAddress, address)) {
      return base::Fail(base::Error("cannot use your own referral code"));
    }
    grant = {.usdt = kReferralTrialUSDT, .pelto = std::string(kReferralTrialPelto)};
    referrer = data->OwnerAddress;
  }
  // Without a code, referrer is an empty string, not nullopt, so the grant overwrites a stored
  // ReferrerAddress with an empty one.
  PELTO_TRY(ClaimTrialWithDualReward(ctx, address, machine_id, grant.usdt, grant.pelto, referrer));
  if (!code.empty()) {
    // The new user's credit is already stored here. Returning the reward's error would report a
    // standing grant as failed, and a repeat would be refused as already claimed. The amounts
    // passed are the new user's, for the claim record; they don't set the reward.
    if (auto rewarded = RewardReferrer(ctx, code, address, grant.usdt, grant.pelto); !rewarded) {
      logger::Printf("Warning: Failed to reward referrer: {}", rewarded.error().message());
    }
  }
  if (telegram_alerter_) {
    telegram_alerter_->SendReferralTrialLog({
        .UserAddress = std::string(address),
        .ReferrerAddress = referrer,
        .ReferralCode = std::string(code),
        .TrialUSDT = std::to_string(grant.usdt),
        .TrialPELTO = grant.pelto,
        .ReferrerBonus = code.empty() ? "0" : std::to_string(kReferrerRewardUSDT),
        .MachineID = std::string(machine_id),
        .IsReferral = !code.empty(),
        .Timestamp = types::LedgerTime::From(clock_->Now()),
    });
  }
  return grant;
}

// A setting of 2.5 becomes 2500000 units; the cast cuts off any remaining fraction of a unit.
base::Status KVStore::ClaimFreeTrial(const base::Ctx& ctx, std::string_view address,
                                     std::string_view machine_id) const {
  // The one starter amount that follows the setting; no flow of the application uses it.
  const auto usdt = static_cast<std::int64_t>(config::GetFreeTrialAmountUSDT() * 1'000'000);
  // The "0" adds no tokens, and nullopt keeps whatever ReferrerAddress the record already has.
  return ClaimTrialWithDualReward(ctx, address, machine_id, usdt, "0", std::nullopt);
}

// Runs in a fixed order: lock, check the marker, credit the balance with retries, write the
// marker. The token amount travels as decimal text because values such as 100000000000000000000
// don't fit in 64 bits.
base::Status KVStore::ClaimTrialWithDualReward(const base::Ctx& ctx, std::string_view address,
                                               std::string_view machine_id, std::int64_t usdt,
                                               std::string_view pelto,
                                               std::optional<std::string_view> referrer) const {
  // The machine marker's lock is held with the balance's for the whole grant, so a second
  // claim on the machine finds the marker written by the first.
  std::vector<RecordRef> records{{.namespace_id = namespaces_.users, .key = keys::Balance(address)}};
  // An empty machine id gets no lock, no check and no marker; otherwise all claims without an id
  // would share one marker key and block each other.
  if (!machine_id.empty()) records.push_back({.namespace_id = namespaces_.users, .key = keys::TrialMachine(machine_id)});
  PELTO_ASSIGN_OR_RETURN(RecordLock lock, LockRecords(ctx, std::move(records)));
  if (!machine_id.empty()) {
    auto marker = client_->GetValue(ctx, namespaces_.users, keys::TrialMachine(machine_id));
    if (marker && *marker == keys::kTrialMachineValue) {
      return base::Fail(base::Error("free trial already claimed by this device"));
    }
  }
  const auto usdt_amount = Amount(usdt);
  // Parsed ahead of the loop, so a malformed amount fails before any write.
  PELTO_ASSIGN_OR_RETURN(Amount pelto_amount, internal::ParseBalance(pelto));
  // The change runs under the balance lock already held; ChangeBalance's own lock would
  // wait for it, so the attempts are made here.
  const std::string key = keys::Balance(address);
  auto wait = std::chrono::duration_cast<base::Duration>(kFirstRetryWait);
  // Holds the exact bytes of the last write that came back as an error. Such a write may still
  // have been stored, and comparing bytes is how the next read finds out.
  std::optional<std::string> unanswered;
  bool granted = false;
  for (int attempt = 1; attempt <= kBalanceAttempts && !granted; ++attempt) {
    PELTO_ASSIGN_OR_RETURN(BalanceRead read, ReadBalanceForChange(ctx, address));
    // Must come before the TrialClaimed test: a landed write has set that flag itself, and the
    // claim would be refused because of its own success.
    if (unanswered && read.raw == unanswered) {  // the lost answer's write landed
      granted = true;
      break;
    }
    types::UserBalance b = std::move(read.record);
    if (b.TrialClaimed) return base::Fail(base::Error("free trial already claimed by this address"));
    // Both balances are parsed before either is changed, so an unreadable one ends the claim
    // without a write.
    PELTO_ASSIGN_OR_RETURN(Amount have, internal::ParseBalance(b.USDTBalance));
    PELTO_ASSIGN_OR_RETURN(Amount tokens, internal::ParseBalance(b.PeltoBalance));
    b.USDTBalance = Amount(have + usdt_amount).str();
    b.PeltoBalance = Amount(tokens + pelto_amount).str();
    b.TrialClaimed = true;
    // nullopt keeps the stored referrer, while an empty string clears it.
    if (referrer) b.ReferrerAddress = std::string(*referrer);
    std::string bytes = base::Dump(base::ToJson(b));
    if (client_->SetValue(ctx, namespaces_.users, key, bytes)) {
      granted = true;
      break;
    }
    unanswered = std::move(bytes);
    // No wait follows the last attempt: five attempts make four waits, each double the one before.
    if (attempt < kBalanceAttempts) {
      PELTO_TRY(clock_->Sleep(ctx, wait));
      wait *= 2;
    }
  }
  if (!granted && unanswered) {  // the last write's answer may have been lost too
    // A failure of this read isn't returned as such; granted stays false and the caller gets the
    // message about the retries.
    auto read = ReadBalanceForChange(ctx, address);
    granted = read && read->raw == unanswered;
  }
  if (!granted) return base::Fail(base::Errorf("failed to claim trial after {} retries", kBalanceAttempts));
  // The marker comes last so that a failed claim leaves the device free to try again. Its result
  // is dropped because the balance is already credited.
  if (!machine_id.empty()) {
    (void)client_->SetValue(ctx, namespaces_.users, keys::TrialMachine(machine_id), keys::kTrialMachineValue);
  }
  return base::Ok();
}

// Credits the owner, then updates the code's statistics, then records the claim. These are
// separate writes without rollback: an error in a later step leaves the earlier ones in place.
base::Status KVStore::RewardReferrer(const base::Ctx& ctx, std::string_view code, std::string_view new_user,
                                     std::int64_t new_user_usdt, std::string_view new_user_pelto) const {
  PELTO_ASSIGN_OR_RETURN(types::ReferralData data, GetReferralData(ctx, code));
  const std::string owner = data.OwnerAddress;
  const Amount reward_pelto(std::string{kReferrerRewardPelto});
  {
    // The change is computed only from the record it is handed, so it can be run again on a fresh
    // read without adding the reward twice.
    auto credited = ChangeBalance(
        ctx, owner,
        [&](types::UserBalance b) -> base::Result<types::UserBalance> {
          PELTO_ASSIGN_OR_RETURN(Amount have, internal::ParseBalance(b.USDTBalance));
          PELTO_ASSIGN_OR_RETURN(Amount tokens, internal::ParseBalance(b.PeltoBalance));
          b.USDTBalance = Amount(have + kReferrerRewardUSDT).str();
          b.PeltoBalance = Amount(tokens + reward_pelto).str();
          return b;
        },
        "failed to update referrer balance after {} retries", true);
    // Stopping here keeps the statistics from counting a reward that was not credited.
    if (!credited) return credited;
  }

  // The statistics are read again under the code's lock: the lookup above was made
  // without it, and another claim with the code may have counted since.
  const std::string code_key = keys::ReferralCode(code);
  // Without the lock, two claims could both read a count of 4 and both write 5. The key is the
  // same for abc234 and ABC234, so claims typed in either case wait for each other.
  PELTO_ASSIGN_OR_RETURN(RecordLock lock, LockRecords(ctx, {{.namespace_id = namespaces_.users, .key = code_key}}));
  PELTO_ASSIGN_OR_RETURN(data, GetReferralData(ctx, code));
  const auto now = types::LedgerTime::From(clock_->Now());
  // Parsed before the counters move, so an unreadable total leaves the stored statistics as they
  // were.
  PELTO_ASSIGN_OR_RETURN(Amount earned, internal::ParseBalance(data.TotalEarningsPelto));
  data.TotalReferrals += 1;
  data.TotalEarningsUSDT += kReferrerRewardUSDT;
  data.TotalEarningsPelto = Amount(earned + reward_pelto).str();
  data.UpdatedAt = now;
  if (auto wrote = client_->SetValue(ctx, namespaces_.users, code_key, base::Dump(base::ToJson(data))); !wrote) {
    return base::Fail(base::Errorf("failed to update referral stats: {}", wrote.error()));
  }
  // The claim record has a key of its own, made from code and new user, so other claims with this
  // code need not wait for that write.
  lock.Release();

  const types::ReferralClaim claim{
      .ReferralCode = std::string(code),
      .ReferredUser = std::string(new_user),
      .ReferrerRewardUSDT = kReferrerRewardUSDT,
      .ReferrerRewardPelto = std::string(kReferrerRewardPelto),
      .NewUserBonusUSDT = new_user_usdt,
      .NewUserBonusPelto = std::string(new_user_pelto),
      .Status = "completed",
      .CreatedAt = now,
      .CompletedAt = now,
  };
  if (auto wrote = client_->SetValue(ctx, namespaces_.users, keys::ReferralClaim(code, new_user),
                                     base::Dump(base::ToJson(claim)));
      !wrote) {
    return base::Fail(base::Errorf("failed to record claim: {}", wrote.error()));
  }
  return base::Ok();
}

// Only draws a code; whether it is free is for CreateReferralCode to check.
base::Result<std::string> KVStore::GenerateReferralCode() const {
  // 256 is a multiple of 32, so one byte's low five bits are a uniform draw.
  PELTO_ASSIGN_OR_RETURN(base::Bytes bytes, Random(kReferralCodeLength));
  // The loop indexes kReferralCodeLength bytes, so a shorter buffer would be read past its end.
  if (bytes.size() < kReferralCodeLength) return base::Fail(base::Error("short random read"));
  std::string code;
  // Byte 0 picks the alphabet's first character, and so do 32 and 64; byte 33 gives index 1.
  for (std::size_t i = 0; i < kReferralCodeLength; ++i) code.push_back(kReferralAlphabet[bytes[i] % 32]);
  return code;
}

// Calling this again for the same owner returns the code already made. Otherwise it draws until a
// code is free, then stores the record and the index that leads from address to code.
base::Result<types::ReferralData> KVStore::CreateReferralCode(const base::Ctx& ctx, std::string_view owner) const {
  // One code per owner: the index is the record two creations for one owner would race on.
  const std::string index_key = keys::ReferralAddress(owner);
  PELTO_ASSIGN_OR_RETURN(RecordLock lock, LockRecords(ctx, {{.namespace_id = namespaces_.users, .key = index_key}}));
  if (auto existing = GetReferralCodeByAddress(ctx, owner)) return std::move(*existing);

  std::string code;
  // Stops at the first free code; code stays empty if every draw was taken, which is the error
  // below the loop.
  for (int draw = 0; draw < kReferralCodeDraws && code.empty(); ++draw) {
    auto drawn = GenerateReferralCode();
    if (!drawn) return base::Fail(base::Errorf("failed to generate code: {}", drawn.error()));
    auto taken = client_->GetValue(ctx, namespaces_.users, keys::ReferralCode(*drawn));
    if (taken) continue;  // another owner's: never written over
    // Only "not found" shows that a code is free. After another error the key may well hold an
    // owner's record, which a write would destroy.
    if (!IsNotFound(taken.error())) {
      return base::Fail(base::Errorf("failed to check referral code: {}", taken.error()));
    }
    code = std::move(*drawn);
  }
  if (code.empty()) return base::Fail(base::Error("failed to generate unique referral code"));

  const auto now = types::LedgerTime::From(clock_->Now());
  types::ReferralData data{
      .Code = code,
      .OwnerAddress = std::string(owner),
      .TotalReferrals = 0,
      .TotalEarningsUSDT = 0,
      .TotalEarningsPelto = "0",
      .CreatedAt = now,
      .UpdatedAt = now,
  };
  // The record is written before the index, so the index is never pointed at a code whose record
  // has yet to be stored.
  if (auto wrote = client_->SetValue(ctx, namespaces_.users, keys::ReferralCode(code), base::Dump(base::ToJson(data)));
      !wrote) {
    return base::Fail(base::Errorf("failed to save referral data: {}", wrote.error()));
  }
  if (auto wrote = client_->SetValue(ctx, namespaces_.users, index_key, code); !wrote) {
    return base::Fail(base::Errorf("failed to save address mapping: {}", wrote.error()));
  }
  return data;
}

// A failed read and a record that doesn't parse give different messages, each with its cause
// appended; callers may put their own prefix in front.
base::Result<types::ReferralData> KVStore::GetReferralData(const base::Ctx& ctx, std::string_view code) const {
  auto raw = client_->GetValue(ctx, namespaces_.users, keys::ReferralCode(code));
  if (!raw) return base::Fail(base::Errorf("referral code not found: {}", raw.error()));
  auto data = base::FromJsonText<types::ReferralData>(*raw);
  if (!data) return base::Fail(base::Errorf("failed to unmarshal referral data: {}", data.error()));
  return std::move(*data);
}

// Takes two reads, address to code and code to record, so an index whose record is missing fails
// with the second lookup's message.
base::Result<types::ReferralData> KVStore::GetReferralCodeByAddress(const base::Ctx& ctx,
                                                                    std::string_view address) const {
  auto code = client_->GetValue(ctx, namespaces_.users, keys::ReferralAddress(address));
  if (!code) return base::Fail(base::Errorf("no referral code for this address: {}", code.error()));
  return GetReferralData(ctx, *code);
}

}  // namespace pelto::store
