// API keys, holder records and settlement period counters.
#include "base/encoding.h"
#include "base/json.h"
#include "builtin/settings.h"
#include "logger/logger.h"
#include "store/kv_store.h"

namespace pelto::store {

// --- API keys ---
//
// The key's value never reaches a log line; error texts name the step only.

base::Result<types::APIKey> KVStore::CreateAPIKey(const base::Ctx& ctx, std::string_view address) const {
  auto bytes = Random(32);
  if (!bytes) return base::Fail(base::Errorf("failed to generate random key: {}", bytes.error()));
  // 32 bytes make 64 hex digits after the prefix; a shorter read would still encode, only to a
  // shorter key, so it is refused.
  if (bytes->size() < 32) return base::Fail(base::Error("failed to generate random key: short random read"));
  std::string key = std::string(kAPIKeyPrefix) + base::HexEncode(*bytes);
  const std::string& api_ns = namespaces_.apikey;
  if (auto wrote = client_->SetValue(ctx, api_ns, keys::ApiKey(key), address); !wrote) {
    return base::Fail(base::Errorf("failed to store API key: {}", wrote.error()));
  }
  // The index holds one key per address: a second key replaces the entry, while the first key's
  // record stays and still validates. When this write fails, a delete of the new key's record
  // follows and the write's error is returned, whatever the delete reports.
  if (auto wrote = client_->SetValue(ctx, namespaces_.authz, keys::AuthzOwner(address), key); !wrote) {
    (void)client_->DeleteValue(ctx, api_ns, keys::ApiKey(key));
    return base::Fail(base::Errorf("failed to store reverse index: {}", wrote.error()));
  }
  return types::APIKey{.key = std::move(key), .address = std::string(address)};
}

base::Result<std::string> KVStore::GetAPIKey(const base::Ctx& ctx, std::string_view key) const {
  auto owner = client_->GetValue(ctx, namespaces_.apikey, keys::ApiKey(key));
  if (!owner) return base::Fail(base::Errorf("API key not found: {}", owner.error()));
  if (owner->empty()) return base::Fail(base::Error("API key not found"));
  return std::move(*owner);
}

// Rejects an empty key or a wrong prefix without a request to the store. Length and digits are not
// checked here; a malformed key with the right prefix is left to the lookup.
base::Result<std::string> KVStore::ValidateAPIKey(const base::Ctx& ctx, std::string_view key) const {
  if (key.empty()) return base::Fail(base::Error("API key is required"));
  if (!key.starts_with(kAPIKeyPrefix)) return base::Fail(base::Error("invalid API key format"));
  return GetAPIKey(ctx, key);
}

// The owner is read first because the index entry is addressed by it, and after the delete the key
// record could no longer supply it. Revoking an already revoked key therefore ends with the
// lookup's error.
base::Status KVStore::RevokeAPIKey(const base::Ctx& ctx, std::string_view key) const {
  auto owner = GetAPIKey(ctx, key);
  if (!owner) return base::Fail(base::Errorf("failed to get address for API key: {}", owner.error()));
  if (auto deleted = client_->DeleteValue(ctx, namespaces_.apikey, keys::ApiKey(key)); !deleted) {
    return base::Fail(base::Errorf("failed to revoke API key: {}", deleted.error()));
  }
  if (auto deleted = client_->DeleteValue(ctx, namespaces_.authz, keys::AuthzOwner(*owner)); !deleted) {
    return base::Fail(base::Errorf("failed to remove reverse index: {}", deleted.error()));
  }
  return base::Ok();
}

base::Result<std::string> KVStore::GetAPIKeyByAddress(const base::Ctx& ctx, std::string_view address) const {
  auto key = client_->GetValue(ctx, namespaces_.authz, keys::AuthzOwner(address));
  if (!key) return base::Fail(base::Errorf("API key not found for address: {}", key.error()));
  if (key->empty()) return base::Fail(base::Error("no API key found for address"));
  return std::move(*key);
}

// Lists at most one key, the one the reverse index names; older keys of the address do not appear.
// A lookup error gives an empty list.
base::Result<std::vector<std::string>> KVStore::ListAPIKeys(const base::Ctx& ctx, std::string_view address) const {
  auto key = GetAPIKeyByAddress(ctx, address);
  if (!key) return std::vector<std::string>{};
  return std::vector<std::string>{std::move(*key)};
}

// --- holders ---

base::Status KVStore::SaveHolder(const base::Ctx& ctx, std::string_view address, const blockchain::HolderInfo& info) {
  // Replaces the whole record; a value such as the first registration time survives only if the
  // caller passes it in again.
  if (auto wrote = client_->SetValue(ctx, namespaces_.holder, keys::Holder(address), base::Dump(base::ToJson(info)));
      !wrote) {
    return base::Fail(base::Errorf("failed to write holder data to KV: {}", wrote.error()));
  }
  return base::Ok();
}

base::Result<blockchain::HolderInfo> KVStore::GetHolder(const base::Ctx& ctx, std::string_view address) {
  auto raw = client_->GetValue(ctx, namespaces_.holder, keys::Holder(address));
  // The cause's text stays in the message: the holder registry looks for "not found" in it to tell
  // a new holder from a failed read.
  if (!raw) return base::Fail(base::Errorf("failed to get holder data from KV: {}", raw.error()));
  auto info = base::FromJsonText<blockchain::HolderInfo>(*raw);
  if (!info) return base::Fail(base::Errorf("failed to unmarshal holder info: {}", info.error()));
  return std::move(*info);
}

// Walks the key pages and reads each record in turn. A page that cannot be listed fails the whole
// call, while a record that cannot be read or decoded is logged and left out. Seven holders at
// three keys a page take three listings, and one broken record among them leaves six in the
// result.
base::Result<std::optional<std::vector<blockchain::HolderInfo>>> KVStore::ListHolders(const base::Ctx& ctx) {
  std::vector<blockchain::HolderInfo> holders;
  std::string cursor;
  // An empty cursor asks for the first page and, when returned, marks the last, so the loop tests
  // it after the fetch.
  do {
    auto page = client_->ListKeys(ctx, namespaces_.holder, keys::kHolderPrefix, cursor);
    if (!page) return base::Fail(base::Errorf("failed to list holder keys: {}", page.error()));
    for (const KeyInfo& k : page->result) {
      auto raw = client_->GetValue(ctx, namespaces_.holder, k.name);
      if (!raw) {
        logger::Warn("Failed to get holder data", {{"key", k.name}, {"error", raw.error()}});
        continue;
      }
      auto info = base::FromJsonText<blockchain::HolderInfo>(*raw);
      if (!info) {
        logger::Warn("Failed to unmarshal holder data", {{"key", k.name}, {"error", info.error()}});
        continue;
      }
      holders.push_back(std::move(*info));
    }
    cursor = page->result_info.cursor;
  } while (!cursor.empty());
  // No holders is reported as nullopt, never as an empty vector; this includes the case where
  // every record was skipped.
  if (holders.empty()) return std::optional<std::vector<blockchain::HolderInfo>>();
  return std::optional(std::move(holders));
}

base::Status KVStore::DeleteHolder(const base::Ctx& ctx, std::string_view address) {
  if (auto deleted = client_->DeleteValue(ctx, namespaces_.holder, keys::Holder(address)); !deleted) {
    return base::Fail(base::Errorf("failed to delete holder data from KV: {}", deleted.error()));
  }
  return base::Ok();
}

// Adds up the page counts without reading a value, so a record that ListHolders skips as
// unreadable is still counted here.
base::Result<std::int64_t> KVStore::GetHolderCount(const base::Ctx& ctx) {
  std::int64_t count = 0;
  std::string cursor;
  do {
    auto page = client_->ListKeys(ctx, namespaces_.holder, keys::kHolderPrefix, cursor);
    if (!page) return base::Fail(base::Errorf("failed to count holders: {}", page.error()));
    count += page->result_info.count;
    cursor = page->result_info.cursor;
  } while (!cursor.empty());
  return count;
}

// --- period counters ---

namespace {

// A counter that does not decode is an error for its callers, not a reason to start again from 0.
base::Result<types::PeriodCounter> DecodeCounter(std::string_view raw) {
  auto counter = base::FromJsonText<types::PeriodCounter>(raw);
  if (!counter) return base::Fail(base::Errorf("failed to unmarshal counter: {}", counter.error()));
  return std::move(*counter);
}

}  // namespace

base::Result<std::int64_t> KVStore::GetNextPeriodID(const base::Ctx& ctx, const RewardType& type) const {
  const std::string key = keys::PeriodCounter(type);
  // Held until return, so the read, the increment and the write form one step against other tasks
  // of this process; without it two tasks could both read 2 and both return 3.
  PELTO_ASSIGN_OR_RETURN(RecordLock lock, LockRecords(ctx, {{.namespace_id = namespaces_.settlements, .key = key}}));
  // Used as it stands only when no counter is stored, which makes the first number 1.
  types::PeriodCounter counter{.LastPeriodID = 0, .RewardType = type};
  auto raw = client_->GetValue(ctx, namespaces_.settlements, key);
  if (raw) {
    PELTO_ASSIGN_OR_RETURN(counter, DecodeCounter(*raw));
  } else if (!IsNotFound(raw.error())) {
    // Restarting at 0 would hand out numbers that earlier periods already carry.
    return base::Fail(base::Errorf("failed to read counter: {}", raw.error()));
  }
  counter.LastPeriodID += 1;
  // The number is returned only after it is stored; when the write fails the caller gets no
  // number.
  if (auto wrote = client_->SetValue(ctx, namespaces_.settlements, key, base::Dump(base::ToJson(counter))); !wrote) {
    return base::Fail(base::Errorf("failed to save counter: {}", wrote.error()));
  }
  return counter.LastPeriodID;
}

// A single read needs no lock. A failed read gives 0, while a stored value that does not decode is
// an error.
base::Result<std::int64_t> KVStore::GetCurrentPeriodID(const base::Ctx& ctx, const RewardType& type) const {
  auto raw = client_->GetValue(ctx, namespaces_.settlements, keys::PeriodCounter(type));
  if (!raw) return std::int64_t{0};
  PELTO_ASSIGN_OR_RETURN(types::PeriodCounter counter, DecodeCounter(*raw));
  return counter.LastPeriodID;
}

base::Status KVStore::ResetPeriodCounter(const base::Ctx& ctx, const RewardType& type) const {
  const std::string key = keys::PeriodCounter(type);
  // Same lock as GetNextPeriodID: a reset landing between its read and its write would be
  // overwritten by the incremented number.
  PELTO_ASSIGN_OR_RETURN(RecordLock lock, LockRecords(ctx, {{.namespace_id = namespaces_.settlements, .key = key}}));
  const types::PeriodCounter counter{.LastPeriodID = 0, .RewardType = type};
  return client_->SetValue(ctx, namespaces_.settlements, key, base::Dump(base::ToJson(counter)));
}

}  // namespace pelto::store
