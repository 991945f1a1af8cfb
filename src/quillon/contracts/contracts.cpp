/*
 * Turns a textual contract reference into an ABI binding that reads and writes through the reader.
 * The public constructors differ in binding type, factory and failure prefix, and all pass through
 * Bind, which calls ResolveAddress and then gives the factory the address with a new
 * QuillonBackend over the caller's reader. No state is kept between calls: the result depends on
 * the text, the reader and the table passed in.
 */
#include "quillon/contracts/contracts.h"

#include "base/text.h"
#include "eth/address.h"
#include "quillon/contracts/backend.h"

namespace pelto::quillon::contracts {
namespace {

namespace abi = generate::abi;

// Folds only the ASCII letters, so the result does not depend on the locale. The length test comes
// first because the loop indexes b by a's length.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Resolves before it builds the backend, so a bad reference returns early with the prefix and the
// text as the caller wrote it. An error from make is returned as it is, without that prefix.
template <typename Binding, typename New>
base::Result<Binding> Bind(std::string_view text, Reader reader, const ContractTable& contracts,
                           std::string_view failure, New make) {
  auto address = ResolveAddress(text, contracts);
  if (!address) return base::Fail(base::Errorf("{} {}: {}", failure, text, address.error()));
  return make(*address, std::make_shared<QuillonBackend>(std::move(reader)));
}

constexpr std::string_view kResolveFailure = "failed to resolve address";

}  // namespace

base::Result<eth::Address> ResolveAddress(std::string_view text, const ContractTable& contracts) {
  const std::string_view trimmed = base::TrimSpace(text);
  // The address form is tried before the names, so a table entry cannot redirect a text that is
  // itself a valid address.
  if (auto address = eth::ParseAddress(trimmed)) return *address;
  // The table is keyed by address, so two addresses may carry one name; the first in key order is
  // then taken.
  for (const auto& [configured, name] : contracts) {
    if (!SameNameIgnoringCase(name, trimmed)) continue;
    auto address = eth::ParseAddress(base::TrimSpace(configured));
    // A matching name with an unreadable address ends the search with its own error instead of
    // trying later entries.
    if (!address) return base::Fail(base::Errorf("invalid address configured for {}: {}", name, address.error()));
    return *address;
  }
  // The parse error from the first step is dropped, so an address with a broken checksum is
  // reported like an unknown name.
  return base::Fail(fmt::format("address not found for \"{}\"", text));
}

base::Result<abi::peltotoken::PeltoToken> PeltoToken(std::string_view text, Reader reader,
                                                     const ContractTable& contracts) {
  return Bind<abi::peltotoken::PeltoToken>(text, std::move(reader), contracts, kResolveFailure,
                                           abi::peltotoken::NewPeltoToken);
}
base::Result<abi::otcmarket::OTCMarket> OTCMarket(std::string_view text, Reader reader,
                                                  const ContractTable& contracts) {
  return Bind<abi::otcmarket::OTCMarket>(text, std::move(reader), contracts, kResolveFailure,
                                         abi::otcmarket::NewOTCMarket);
}
base::Result<abi::vault::PaymentVault> Vault(std::string_view text, Reader reader, const ContractTable& contracts) {
  return Bind<abi::vault::PaymentVault>(text, std::move(reader), contracts, kResolveFailure,
                                        abi::vault::NewPaymentVault);
}
base::Result<abi::revenuedistributor::RevenueDistributor> RevenueDistributor(std::string_view text, Reader reader,
                                                                             const ContractTable& contracts) {
  return Bind<abi::revenuedistributor::RevenueDistributor>(text, std::move(reader), contracts, kResolveFailure,
                                                           abi::revenuedistributor::NewRevenueDistributor);
}
base::Result<abi::miningdistributor::MiningRewardDistributor> MiningRewardDistributor(
    std::string_view text, Reader reader, const ContractTable& contracts) {
  return Bind<abi::miningdistributor::MiningRewardDistributor>(text, std::move(reader), contracts, kResolveFailure,
                                                               abi::miningdistributor::NewMiningRewardDistributor);
}
base::Result<abi::cashbackdistributor::DepositCashbackDistributor> CashbackDistributor(
    std::string_view text, Reader reader, const ContractTable& contracts) {
  return Bind<abi::cashbackdistributor::DepositCashbackDistributor>(
      text, std::move(reader), contracts, kResolveFailure, abi::cashbackdistributor::NewDepositCashbackDistributor);
}
// Shares the PeltoToken binding; only the failure prefix tells the two apart.
base::Result<abi::peltotoken::PeltoToken> Stablecoin(std::string_view text, Reader reader,
                                                     const ContractTable& contracts) {
  return Bind<abi::peltotoken::PeltoToken>(text, std::move(reader), contracts, "failed to resolve stablecoin address",
                                           abi::peltotoken::NewPeltoToken);
}

}  // namespace pelto::quillon::contracts
