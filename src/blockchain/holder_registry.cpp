/*
 * Turns addresses into checksummed hex keys and passes each call on to the store, adding the
 * clock's time, log lines and error prefixes on the way. Registration first reads the record, and
 * the text of a failed read decides whether a new holder is created or the call fails. Listing and
 * export both start from the store's ListHolders, where an empty optional means no holders.
 */
#include "blockchain/holder_registry.h"

#include <chrono>

#include "eth/address.h"
#include "logger/logger.h"

namespace pelto::blockchain {
namespace {

// The store's ways of saying a record is missing.
bool IsNotFound(const base::Error& err) {
  // A substring match is needed because the store wraps its causes: "failed to get holder data
  // from KV: key not found" still counts as a missing record. The search is case-sensitive.
  const std::string& text = err.message();
  for (std::string_view mark : {"key not found", "not found", "no such key", "does not exist"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

base::Status HolderRegistry::RegisterHolder(const base::Ctx& ctx, const eth::Address& address,
                                            std::string_view source) {
  const std::string key = eth::ChecksumHex(address);
  // Read once, in whole seconds, so that both times of a new record are equal.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  auto existing = store_->GetHolder(ctx, key);
  if (!existing) {
    // Going on to save after any other read failure could replace an existing record and lose its
    // Registered time.
    if (!IsNotFound(existing.error())) return base::Fail(base::Errorf("failed to check existing holder: {}", existing.error()));
    const HolderInfo info{.Address = key, .LastSeen = now, .Source = std::string(source), .Registered = now};
    if (auto saved = store_->SaveHolder(ctx, key, info); !saved) {
      return base::Fail(base::Errorf("failed to register holder: {}", saved.error()));
    }
    logger::Printf("✅ [HOLDER REGISTRY] Registered new holder: {} (source: {})", key, source);
    return base::Ok();
  }
  // The whole record is written back, so Registered survives only because it came from the read. A
  // save error here is returned without the prefix that new holders get.
  HolderInfo info = std::move(*existing);
  info.LastSeen = now;
  info.Source = std::string(source);
  return store_->SaveHolder(ctx, key, info);
}

base::Result<std::vector<eth::Address>> HolderRegistry::GetAllHolders(const base::Ctx& ctx) {
  auto holders = store_->ListHolders(ctx);
  if (!holders) return base::Fail(base::Errorf("failed to list holders: {}", holders.error()));
  std::vector<eth::Address> out;
  // With an empty optional the loop is skipped, and the caller gets an empty vector rather than an
  // error.
  if (*holders) {
    for (const auto& h : **holders) out.push_back(eth::AddressFromHexLenient(h.Address));
  }
  logger::Printf("📊 [HOLDER REGISTRY] Found {} registered holders", out.size());
  return out;
}

base::Result<HolderInfo> HolderRegistry::GetHolderInfo(const base::Ctx& ctx, const eth::Address& address) {
  return store_->GetHolder(ctx, eth::ChecksumHex(address));
}

base::Result<std::int64_t> HolderRegistry::GetHolderCount(const base::Ctx& ctx) { return store_->GetHolderCount(ctx); }

base::Status HolderRegistry::RemoveHolder(const base::Ctx& ctx, const eth::Address& address) {
  return store_->DeleteHolder(ctx, eth::ChecksumHex(address));
}

base::Result<std::string> HolderRegistry::ExportHolders(const base::Ctx& ctx) {
  auto holders = store_->ListHolders(ctx);
  if (!holders) return base::Fail(base::Errorf("failed to list holders: {}", holders.error()));
  // Our writer cannot fail to encode these records, so "failed to marshal holders: %w"
  // has no road here.
  return base::Dump(base::ToJson(*holders), {.indent = 2});
}

std::shared_ptr<HolderRegistry> NewHolderRegistry(std::shared_ptr<HolderStore> store) {
  return std::make_shared<HolderRegistry>(std::move(store));
}

}  // namespace pelto::blockchain
