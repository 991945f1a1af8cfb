// The Solidity test contracts, compiled at build time, and a helper that deploys them on a
// dev node through the toolkit itself (a creation transaction that a test key signs).
//
//   auto token = eth::testing::Deploy(ctx, client, key, "PeltoToken",
//                                     {eth::AbiValue(admin), eth::AbiValue(minter)});
//
// Contracts: PeltoToken, MockStablecoin, PaymentVault, OTCMarket, DepositCashbackDistributor,
// MiningRewardDistributor, RevenueDistributor, ReferralRewardDistributor.
// The proxy fixtures: ProxyTarget (a plain contract), and OpenZeppelin's proxies TestERC1967Proxy,
// TestBeacon and TestBeaconProxy. Executor forwards calls given as (address, uint256, bytes),
// one or a batch (the transaction analyzer's nested calls).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/json.h"
#include "eth/abi.h"
#include "eth/client.h"
#include "eth/keys.h"

namespace pelto::eth::testing {

// The token's supply cap, a constant of the contract: 10^9 tokens of 18 decimals.
inline const U256 kTokenCap = U256(1'000'000'000) * U256(1'000'000'000'000'000'000ULL);

struct CompiledContract {
  std::string name{};
  std::string abi_json{};    // as the compiler wrote it
  Bytes creation_code{};
  base::Json method_ids{};   // signature -> selector (hex without "0x")
};

// Where the build put the compiler's output.
std::string CompiledContractsDir();
base::Result<CompiledContract> LoadCompiledContract(std::string_view name);

// Signs a transaction from `key` (type 2, or legacy on a chain before London; nonce, fees
// and gas filled from the node), sends it and waits for its receipt. A reverted transaction is an error.
base::Result<Receipt> Transact(const base::Ctx& ctx, Client& client, const PrivateKey& key,
                               std::optional<Address> to, Bytes data, const U256& value = U256(0));

// Deploys the named contract with constructor arguments; gives its address.
base::Result<Address> Deploy(const base::Ctx& ctx, Client& client, const PrivateKey& key, std::string_view name,
                             std::span<const AbiValue> args = {});
inline base::Result<Address> Deploy(const base::Ctx& ctx, Client& client, const PrivateKey& key, std::string_view name,
                                    std::initializer_list<AbiValue> args) {
  return Deploy(ctx, client, key, name, std::span<const AbiValue>(args.begin(), args.size()));
}

}  // namespace pelto::eth::testing
