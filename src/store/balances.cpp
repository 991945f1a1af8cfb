// Balances, usage cost and debts. The service has no conditional write, so every change
// is a read-change-write under the record's lock (record_locks.h); other installations
// can still overwrite a change between the read and the write (docs/ledger.md).
#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "logger/logger.h"
#include "store/internal/balance_text.h"
#include "store/kv_store.h"

namespace pelto::store {

namespace internal {

// Accepts digits only, so "-5", "1.5" and " 7" are errors, and treats an empty text as 0. Since a
// sign is refused, a negative balance must never be written: no later change could read it back.
base::Result<Amount> ParseBalance(std::string_view text) {
  if (text.empty()) return Amount(0);
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("invalid balance value: {}", text));
  }
  return Amount(std::string(text));
}


}  // namespace internal

namespace {

types::UserBalance ZeroBalance(std::string_view address) {
  return {.Address = std::string(address), .USDTBalance = "0", .PeltoBalance = "0"};
}

// The address asked for replaces whatever the record holds. Only empty amounts become "0"; a
// malformed one stays as it is, for ParseBalance to refuse.
void FillBalance(types::UserBalance& b, std::string_view address) {
  b.Address = std::string(address);
  if (b.USDTBalance.empty()) b.USDTBalance = "0";
  if (b.PeltoBalance.empty()) b.PeltoBalance = "0";
}

// An empty value counts as a new record with zero balances, but text that does not decode is an
// error, so a damaged record is not mistaken for an empty one.
base::Result<types::UserBalance> DecodeBalance(std::string_view raw, std::string_view address) {
  types::UserBalance b;
  if (!raw.empty()) {
    auto decoded = base::FromJsonText<types::UserBalance>(raw);
    if (!decoded) return base::Fail(decoded.error());
    b = std::move(*decoded);
  }
  FillBalance(b, address);
  return b;
}

}  // namespace

// Takes no lock and turns every failure, whether a missing record, a service error or undecodable
// text, into a zero balance. That suits showing or estimating a balance. Code that writes the
// result back has to use ReadBalanceForChange instead.
types::UserBalance KVStore::GetUserBalance(const base::Ctx& ctx, std::string_view address) const {
  auto raw = client_->GetValue(ctx, namespaces_.users, keys::Balance(address));
  if (!raw) return ZeroBalance(address);
  auto b = DecodeBalance(*raw, address);
  return b ? std::move(*b) : ZeroBalance(address);
}

// Only a record that does not exist counts as zero. Any other read error is passed on, because a
// change computed from an assumed zero would overwrite the real balance. The raw bytes are
// returned with the record so that callers can recognise their own earlier write.
base::Result<KVStore::BalanceRead> KVStore::ReadBalanceForChange(const base::Ctx& ctx,
                                                                 std::string_view address) const {
  auto raw = client_->GetValue(ctx, namespaces_.users, keys::Balance(address));
  if (!raw) {
    if (IsNotFound(raw.error())) return BalanceRead{.record = ZeroBalance(address)};
    return base::Fail(raw.error());
  }
  PELTO_ASSIGN_OR_RETURN(auto record, DecodeBalance(*raw, address));
  return BalanceRead{.record = std::move(record), .raw = std::move(*raw)};
}

// Reads the record, applies change and writes the result, up to kBalanceAttempts times under one
// lock. Only a failed write is retried; an error from reading or from change ends the call. change
// may run several times, each time on a newly read record, so it must not have side effects.
// exhausted_format needs one placeholder, which receives the number of attempts.
base::Status KVStore::ChangeBalance(const base::Ctx& ctx, std::string_view address,
                                    const std::function<base::Result<types::UserBalance>(types::UserBalance)>& change,
                                    std::string_view exhausted_format, bool with_write_error) const {
  const std::string key = keys::Balance(address);
  PELTO_ASSIGN_OR_RETURN(RecordLock lock, LockRecords(ctx, {{.namespace_id = namespaces_.users, .key = key}}));
  auto wait = std::chrono::duration_cast<base::Duration>(kFirstRetryWait);
  std::optional<std::string> unanswered;  // the bytes of the last write that failed
  std::optional<base::Error> write_error;
  for (int attempt = 1; attempt <= kBalanceAttempts; ++attempt) {
    PELTO_ASSIGN_OR_RETURN(BalanceRead read, ReadBalanceForChange(ctx, address));
    // Under the lock nobody in this process wrote in between: the failed write's answer
    // was lost after the service applied it, and applying the change again would count
    // it twice.
    if (unanswered && read.raw == unanswered) return base::Ok();
    PELTO_ASSIGN_OR_RETURN(types::UserBalance next, change(std::move(read.record)));
    // The exact text is kept for the comparison at the top of the loop. Say 30 is deducted from
    // 100 and the write of 70 reports a failure although it was applied: the next read returns
    // these same bytes and the call succeeds, instead of going on to write 40.
    std::string bytes = base::Dump(base::ToJson(next));
    auto wrote = client_->SetValue(ctx, namespaces_.users, key, bytes);
    if (wrote) return base::Ok();
    write_error = wrote.error();
    unanswered = std::move(bytes);
    // The wait doubles after each failure and is skipped after the last one. An error from Sleep
    // ends the call.
    if (attempt < kBalanceAttempts) {
      PELTO_TRY(clock_->Sleep(ctx, wait));
      wait *= 2;
    }
  }
  // The last write's answer may have been lost too: a change reported as failed must have
  // changed nothing, so look once more.
  if (auto read = ReadBalanceForChange(ctx, address); read && read->raw == unanswered) return base::Ok();
  // fmt::runtime is needed because the format text is a parameter, which fmt cannot check at
  // compile time.
  std::string text = fmt::format(fmt::runtime(exhausted_format), kBalanceAttempts);
  if (!with_write_error) return base::Fail(base::Error(std::move(text)));
  return base::Fail(base::Error::Wrap(text + ": " + write_error->message(), *write_error));
}

base::Status KVStore::DeductBalanceAtomic(const base::Ctx& ctx, std::string_view address, const Amount& amount) const {
  if (amount <= 0) return base::Fail(base::Error("deduction amount must be positive"));
  return ChangeBalance(
      ctx, address,
      [&](types::UserBalance b) -> base::Result<types::UserBalance> {
        PELTO_ASSIGN_OR_RETURN(Amount have, internal::ParseBalance(b.USDTBalance));
        // The check runs inside the change, on the same record that is written back, so both use
        // one value. A balance equal to the amount passes and leaves "0"; a smaller one ends the
        // call without a write.
        if (have < amount) {
          return base::Fail(base::Errorf("insufficient balance: have {}, need {}", have.str(), amount.str()));
        }
        b.USDTBalance = Amount(have - amount).str();
        return b;
      },
      "failed to deduct balance after {} retries");
}

// A missing record reads as zero, so the first credit creates it. The PELTO balance is written
// back as it was read.
base::Status KVStore::AddBalanceAtomic(const base::Ctx& ctx, std::string_view address, const Amount& amount) const {
  if (amount <= 0) return base::Fail(base::Error("addition amount must be positive"));
  return ChangeBalance(
      ctx, address,
      [&](types::UserBalance b) -> base::Result<types::UserBalance> {
        PELTO_ASSIGN_OR_RETURN(Amount have, internal::ParseBalance(b.USDTBalance));
        b.USDTBalance = Amount(have + amount).str();
        return b;
      },
      "failed to add balance after {} retries");
}

// No single write covers both records, so each attempt debits the sender, then credits the
// recipient, and puts the sender back if the credit fails. Both locks are held throughout, so
// restoring the sender cannot undo another change made by this process.
base::Status KVStore::TransferBalanceAtomic(const base::Ctx& ctx, std::string_view from, std::string_view to,
                                            const Amount& amount) const {
  if (amount <= 0) return base::Fail(base::Error("transfer amount must be positive"));
  // Both records are read before either is written. With one address holding 100 and an amount of
  // 30, the debit would write 70 and the credit, computed from the earlier read, 130.
  if (from == to) return base::Fail(base::Error("cannot transfer to same address"));
  const std::string from_key = keys::Balance(from);
  const std::string to_key = keys::Balance(to);
  PELTO_ASSIGN_OR_RETURN(RecordLock lock, LockRecords(ctx, {{.namespace_id = namespaces_.users, .key = from_key},
                                                            {.namespace_id = namespaces_.users, .key = to_key}}));
  auto wait = std::chrono::duration_cast<base::Duration>(kFirstRetryWait);
  // A sender write whose answer was lost: its bytes, and the balance before it.
  std::optional<std::string> sender_unanswered;
  Amount sender_before_unanswered;
  for (int attempt = 1; attempt <= kBalanceAttempts; ++attempt) {
    const bool last = attempt == kBalanceAttempts;
    auto sender = ReadBalanceForChange(ctx, from);
    if (!sender) return base::Fail(base::Errorf("failed to get sender balance: {}", sender.error()));
    // True when the sender write of an earlier attempt reported a failure but its bytes are in the
    // store. With 100 and an amount of 30, the record then already says 70; taking 100 as the
    // balance before keeps the debit at 70 instead of 40.
    const bool sender_debited = sender_unanswered && sender->raw == sender_unanswered;
    Amount sender_before;
    if (sender_debited) {
      // The balance check is skipped here, because the money has already been taken: after 80 of
      // 100, the remaining 20 would be refused as insufficient.
      sender_before = sender_before_unanswered;
    } else {
      PELTO_ASSIGN_OR_RETURN(sender_before, internal::ParseBalance(sender->record.USDTBalance));
      if (sender_before < amount) {
        return base::Fail(base::Errorf("insufficient balance: have {}, need {}", sender_before.str(), amount.str()));
      }
    }
    types::UserBalance debited = sender->record;
    debited.USDTBalance = Amount(sender_before - amount).str();
    // A sender already debited by an earlier attempt is put back when the transfer ends
    // without the recipient's credit.
    auto undo_debit = [&](base::Error err) -> base::Status {
      // Both uses come before this attempt writes anything, so unless an earlier debit went
      // through there is nothing to put back.
      if (!sender_debited) return base::Fail(std::move(err));
      types::UserBalance restored = debited;
      restored.USDTBalance = sender_before.str();
      if (auto back = client_->SetValue(ctx, namespaces_.users, from_key, base::Dump(base::ToJson(restored))); !back) {
        return base::Fail(base::Errorf("CRITICAL: failed to update recipient and rollback sender: {} (rollback error: {})",
                                       err, back.error().message()));
      }
      return base::Fail(std::move(err));
    };
    // The recipient is read and parsed before the debit, so an unusable recipient record is found
    // while the sender is normally still untouched.
    auto recipient = ReadBalanceForChange(ctx, to);
    if (!recipient) return undo_debit(base::Errorf("failed to get recipient balance: {}", recipient.error()));
    auto recipient_had = internal::ParseBalance(recipient->record.USDTBalance);
    if (!recipient_had) return undo_debit(recipient_had.error());
    if (!sender_debited) {
      std::string bytes = base::Dump(base::ToJson(debited));
      auto wrote = client_->SetValue(ctx, namespaces_.users, from_key, bytes);
      if (!wrote) {
        if (last) return base::Fail(base::Errorf("failed to update sender balance: {}", wrote.error()));
        // Whether this write was applied is unknown at this point. The next attempt finds out by
        // comparing the sender's bytes with these.
        sender_unanswered = std::move(bytes);
        sender_before_unanswered = sender_before;
        PELTO_TRY(clock_->Sleep(ctx, wait));
        wait *= 2;
        continue;
      }
    }
    // From here the debit is known to be stored. If the credit fails the sender is restored, so
    // the next attempt has to start as a new transfer without the remembered write.
    sender_unanswered.reset();

    types::UserBalance credited = recipient->record;
    credited.USDTBalance = Amount(*recipient_had + amount).str();
    std::string credited_bytes = base::Dump(base::ToJson(credited));
    auto wrote = client_->SetValue(ctx, namespaces_.users, to_key, credited_bytes);
    if (wrote) return base::Ok();
    // The answer may be lost after the service applied it; then the transfer is whole.
    if (auto again = client_->GetValue(ctx, namespaces_.users, to_key); again && *again == credited_bytes) {
      return base::Ok();
    }
    // In the example above this puts the sender back from 70 to 100 before the wait, so that the
    // next attempt debits it again. If the restore itself fails the call ends at once, as another
    // attempt would debit a sender who is still debited.
    types::UserBalance restored = debited;
    restored.USDTBalance = sender_before.str();
    if (auto back = client_->SetValue(ctx, namespaces_.users, from_key, base::Dump(base::ToJson(restored))); !back) {
      return base::Fail(base::Errorf("CRITICAL: failed to update recipient and rollback sender: {} (rollback error: {})",
                                     wrote.error(), back.error().message()));
    }
    if (last) return base::Fail(base::Errorf("failed to update recipient balance: {}", wrote.error()));
    PELTO_TRY(clock_->Sleep(ctx, wait));
    wait *= 2;
  }
  return base::Ok();  // not reached: the last attempt returns
}

Amount KVStore::CalculateUsageCost(std::int64_t tokens) {
  // The multiplication comes first, so the fraction is lost only once, at the end. At a rate of
  // 500,000, 3 tokens give 1,500,000 and cost 1, and a single token costs 0.
  const Amount product = Amount(tokens) * config::GetCostRateMicroPerMillion();
  Amount cost = product / 1'000'000;
  // The division cuts toward zero, so a product of -1,500,000 first gives -1 and this step makes
  // it -2.
  if (product < 0 && cost * 1'000'000 != product) cost -= 1;  // round down, never toward zero
  return cost;
}

// A cost that rounds down to 0 is returned as an error, since DeductBalanceAtomic accepts positive
// amounts only.
base::Status KVStore::CheckAndDeductBalance(const base::Ctx& ctx, std::string_view address,
                                            std::int64_t tokens) const {
  return DeductBalanceAtomic(ctx, address, CalculateUsageCost(tokens));
}

// This is an estimate made without the lock: the balance can change before the deduction, which
// checks it again. A balance that cannot be fetched counts as zero here, so a service failure
// shows up as "insufficient balance".
base::Status KVStore::CheckSufficientBalance(const base::Ctx& ctx, std::string_view address,
                                             std::int64_t tokens) const {
  const Amount cost = CalculateUsageCost(tokens);
  const types::UserBalance b = GetUserBalance(ctx, address);
  PELTO_ASSIGN_OR_RETURN(Amount have, internal::ParseBalance(b.USDTBalance));
  if (have >= cost) return base::Ok();
  return base::Fail(
      base::Errorf("insufficient balance: have {} micro USDT, need {} micro USDT", have.str(), cost.str()));
}

// Stores a record of its own and leaves the balance unchanged. The time in nanoseconds is part of
// the key, so debts recorded for an address at different moments do not replace each other, and no
// existing record has to be read or locked first.
base::Status KVStore::RecordDebt(const base::Ctx& ctx, std::string_view address, const Amount& amount,
                                 std::string_view reason) const {
  const base::WallTime now = clock_->Now();
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Timestamp repeats the number used in the key, so a record can be traced back to its key.
  // CreatedAt is the same moment cut to whole seconds.
  const types::DebtRecord debt{
      .Address = std::string(address),
      .Amount = amount.str(),
      .Reason = std::string(reason),
      .Timestamp = nanos,
      .CreatedAt = base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(now)),
  };
  auto wrote = client_->SetValue(ctx, namespaces_.users, keys::Debt(address, nanos), base::Dump(base::ToJson(debt)));
  if (!wrote) return base::Fail(base::Errorf("failed to store debt record: {}", wrote.error()));
  logger::Printf("[DEBT] Recorded debt for user {}: {} micro USDT - Reason: {}", address, debt.Amount, reason);
  return base::Ok();
}

}  // namespace pelto::store
