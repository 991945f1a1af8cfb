// The project's contracts bound over a multi-node reader, by exact address or by the
// project's own contract name:
//
//   auto vault = contracts::Vault("PaymentVault", reader);     // the configured address
//   auto token = contracts::PeltoToken("0x5FbDB2315678afecb367f032d93F642f64180aa3", reader);
//
// A reference is either a strict address ("0x" or "0X" and 40 hex digits, EIP-55 checked
// when mixed case) or, letter case ignored, one of the project's contract names
// ("PeltoToken", "OTCMarket", "PaymentVault", "Stablecoin", ...), which gives the address
// configured for it. Nothing else resolves: these bindings move money, so no user-editable
// file or fuzzy lookup may decide where they point.
//
// Each binding gets a backend of its own over the reader (backend.h). Pure functions of
// their arguments and the configured table: safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/fixed_bytes.h"
#include "generate/abi/cashbackdistributor/cashbackdistributor.h"
#include "generate/abi/miningdistributor/miningdistributor.h"
#include "generate/abi/otcmarket/otcmarket.h"
#include "generate/abi/peltotoken/peltotoken.h"
#include "generate/abi/revenuedistributor/revenuedistributor.h"
#include "generate/abi/vault/vault.h"
#include "quillon/util/reader/reader.h"

namespace pelto::quillon::contracts {

// Configured contract address -> contract name, as builtin::BuildProjectTokens(settings)
// gives it.
using ContractTable = std::map<std::string, std::string>;

// The address a reference stands for; "address not found for \"<text>\"" otherwise.
base::Result<eth::Address> ResolveAddress(std::string_view text, const ContractTable& contracts);

using Reader = std::shared_ptr<const util::reader::EthReader>;

// Each fails with "failed to resolve address <text>: <why>" (the stablecoin with "failed
// to resolve stablecoin address <text>: <why>"), or with the binding's own error.
base::Result<generate::abi::peltotoken::PeltoToken> PeltoToken(std::string_view text, Reader reader,
                                                               const ContractTable& contracts);
base::Result<generate::abi::otcmarket::OTCMarket> OTCMarket(std::string_view text, Reader reader,
                                                            const ContractTable& contracts);
base::Result<generate::abi::vault::PaymentVault> Vault(std::string_view text, Reader reader,
                                                       const ContractTable& contracts);
base::Result<generate::abi::revenuedistributor::RevenueDistributor> RevenueDistributor(
    std::string_view text, Reader reader, const ContractTable& contracts);
base::Result<generate::abi::miningdistributor::MiningRewardDistributor> MiningRewardDistributor(
    std::string_view text, Reader reader, const ContractTable& contracts);
base::Result<generate::abi::cashbackdistributor::DepositCashbackDistributor> CashbackDistributor(
    std::string_view text, Reader reader, const ContractTable& contracts);
// The stablecoin through the token's ERC-20 functions.
base::Result<generate::abi::peltotoken::PeltoToken> Stablecoin(std::string_view text, Reader reader,
                                                               const ContractTable& contracts);

}  // namespace pelto::quillon::contracts
