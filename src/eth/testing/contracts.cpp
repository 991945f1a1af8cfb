/*
 * Loads the contracts' build output and puts contracts on a chain through Client and Signer.
 * Deploy reads a contract's files, encodes the arguments against its ABI and appends them to the
 * creation code, then hands over to Transact, which asks the node for chain id, nonce, base fee
 * and gas, signs, sends and waits for the receipt. The first step that fails ends the sequence
 * with its error.
 */
#include "eth/testing/contracts.h"

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "eth/signer.h"

namespace pelto::eth::testing {
namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("cannot read {} (are the test contracts built?)", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string CompiledContractsDir() { return PELTO_TEST_CONTRACTS_DIR; }

base::Result<CompiledContract> LoadCompiledContract(std::string_view name) {
  const std::string base = CompiledContractsDir() + "/" + std::string(name);
  CompiledContract c{.name = std::string(name)};
  PELTO_ASSIGN_OR_RETURN(c.abi_json, ReadFile(base + ".abi.json"));
  PELTO_ASSIGN_OR_RETURN(std::string bin, ReadFile(base + ".bin"));
  // Whitespace around the hex, such as a final newline, is cut off before parsing.
  PELTO_ASSIGN_OR_RETURN(c.creation_code, ParseHexData(base::TrimSpace(bin)));
  PELTO_ASSIGN_OR_RETURN(std::string methods, ReadFile(base + ".methods.json"));
  PELTO_ASSIGN_OR_RETURN(c.method_ids, base::ParseJson(methods));
  return c;
}

base::Result<Receipt> Transact(const base::Ctx& ctx, Client& client, const PrivateKey& key,
                               std::optional<Address> to, Bytes data, const U256& value) {
  PELTO_ASSIGN_OR_RETURN(U256 chain, client.ChainID(ctx));
  // Calls with the same key must not overlap, or two of them could read the same nonce.
  PELTO_ASSIGN_OR_RETURN(std::uint64_t nonce, client.PendingNonceAt(ctx, key.address()));
  PELTO_ASSIGN_OR_RETURN(Header head, client.HeaderByNumber(ctx, BlockRef::Latest()));
  PELTO_ASSIGN_OR_RETURN(std::uint64_t gas,
                         client.EstimateGas(ctx, CallMsg{.from = key.address(), .to = to, .value = value, .data = data}));
  // The extra quarter covers state that changes between estimate and execution: 100000 becomes
  // 125000.
  Transaction tx{.nonce = nonce, .gas = gas + gas / 4, .to = to, .value = value, .data = std::move(data)};
  if (head.base_fee) {
    tx.type = TxType::kDynamicFee;
    tx.max_priority_fee_per_gas = U256(1'000'000'000);
    // At a base fee of 1 gwei the cap is 1 + 2 * 1 = 3 gwei, so the full tip still fits after the
    // base fee has doubled.
    tx.max_fee_per_gas = tx.max_priority_fee_per_gas + U256(2) * *head.base_fee;
  } else {  // a chain before London
    PELTO_ASSIGN_OR_RETURN(tx.gas_price, client.SuggestGasPrice(ctx));
  }
  PELTO_ASSIGN_OR_RETURN(Transaction signed_tx, SignTransaction(tx, chain, key));
  PELTO_TRY(client.SendTransaction(ctx, signed_tx));
  PELTO_ASSIGN_OR_RETURN(Hash hash, TransactionHash(signed_tx));
  PELTO_ASSIGN_OR_RETURN(Receipt receipt, WaitMined(ctx, client, hash, std::chrono::milliseconds(5)));
  if (receipt.status != 1) return base::Fail(fmt::format("transaction {} reverted", hash.Hex()));
  return receipt;
}

base::Result<Address> Deploy(const base::Ctx& ctx, Client& client, const PrivateKey& key, std::string_view name,
                             std::span<const AbiValue> args) {
  PELTO_ASSIGN_OR_RETURN(CompiledContract c, LoadCompiledContract(name));
  PELTO_ASSIGN_OR_RETURN(Abi abi, Abi::Parse(c.abi_json));
  // Arguments that don't fit the constructor fail here, before Transact is called.
  PELTO_ASSIGN_OR_RETURN(Bytes encoded, abi.Pack("", args));
  Bytes code = std::move(c.creation_code);
  code.insert(code.end(), encoded.begin(), encoded.end());
  PELTO_ASSIGN_OR_RETURN(Receipt receipt, Transact(ctx, client, key, std::nullopt, std::move(code)));
  if (!receipt.contract_address) return base::Fail(fmt::format("deploying {} created no contract", name));
  return *receipt.contract_address;
}

}  // namespace pelto::eth::testing
