// What the chain-tool layer says about an address or a value: whether an address is an
// ERC-20 token and with how many decimals, a contract's ABI (the project's own table, the
// cache, or the network's explorer), and a raw value described as text, bytes or an
// address with its name.
//
// Token facts and fetched ABIs are kept in the chain-tool cache per chain:
// "<chain id>_<address>_decimal", "<chain id>_<address>_isERC20" and
// "<chain id>_<address>_abi", because one address holds different contracts on different
// chains. A token once judged not to be ERC-20 stays so. A failed read is returned and
// nothing is kept for it.
//
// Thread-safe: the cache and the address book guard themselves; two first lookups of one
// address at once may both ask the chain and store the same answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/abi.h"
#include "eth/bytes.h"
#include "quillon/db/address_book.h"
#include "quillon/networks/networks.h"
#include "quillon/util/cache/cache.h"
#include "quillon/util/nodes.h"

namespace pelto::quillon::util {

// A description of an address: its text, its name, and its decimals (0 when unknown).
struct Address {
  std::string address{};
  std::string desc{};
  std::int64_t decimal = 0;
};

// What the lookups use; null pointers mean the process-wide cache and address book.
struct LookupOptions {
  cache::Cache* cache = nullptr;
  db::AddressBook* address_book = nullptr;
  NodeListOptions nodes{};
};

// An integer with an automatic base ("0x" hexadecimal, "0b" binary, "0o" or a leading
// "0" octal, else decimal; an optional sign; underscores between digits).
std::optional<eth::BigInt> ParseIntegerAutoBase(std::string_view text);

// At least 2^104 and at most 2^160 - 1: small numbers and 32-byte values are no addresses.
bool IsRealAddress(std::string_view text);

base::Result<std::int64_t> GetERC20Decimal(std::string_view address, const std::shared_ptr<networks::Network>& network,
                                           const LookupOptions& options = {});
// False without an error when the call returned no data (no contract, no "decimals").
base::Result<bool> QueryToCheckERC20(std::string_view address, const std::shared_ptr<networks::Network>& network,
                                     const LookupOptions& options = {});
base::Result<bool> IsERC20(std::string_view address, const std::shared_ptr<networks::Network>& network,
                           const LookupOptions& options = {});

struct QuillonValue {
  std::string value{};
  std::string type{};  // "string", "bytes" or "address"
  std::optional<Address> address{};
};
QuillonValue GetQuillonValue(std::string_view value, const std::shared_ptr<networks::Network>& network,
                             const LookupOptions& options = {});
// The address book's address and name (empty and "Unknown" when it knows none), with the
// cached decimals of a token.
Address GetQuillonAddress(std::string_view address, const std::shared_ptr<networks::Network>& network,
                          const LookupOptions& options = {});

base::Result<eth::Abi> GetABIFromString(std::string_view json);
base::Result<std::string> GetABIStringBypassCache(std::string_view address,
                                                  const std::shared_ptr<networks::Network>& network,
                                                  const LookupOptions& options = {});
base::Result<std::string> GetABIString(std::string_view address, const std::shared_ptr<networks::Network>& network,
                                       const LookupOptions& options = {});
// Fetches again, past the cache, when the text it got does not parse.
base::Result<eth::Abi> GetABI(std::string_view address, const std::shared_ptr<networks::Network>& network,
                              const LookupOptions& options = {});

}  // namespace pelto::quillon::util
