/*
 * Classifies raw values and addresses, and finds token decimals and contract ABIs, going to a node
 * reader when the cache has no answer. GetQuillonValue parses its text as a number, and one in the
 * address range goes on to GetQuillonAddress, which runs IsERC20 and then asks the address book
 * for a name. IsERC20 rests on GetERC20Decimal, so a positive check also leaves the decimals in
 * the cache. GetABI works through GetABIString and fetches afresh when the text does not parse.
 */
#include "quillon/util/tokens.h"

#include <fmt/format.h>

#include "eth/address.h"
#include "quillon/common/abis.h"

namespace pelto::quillon::util {
namespace {

cache::Cache& CacheOf(const LookupOptions& o) { return o.cache ? *o.cache : cache::ProcessCache(); }
db::AddressBook& BookOf(const LookupOptions& o) { return o.address_book ? *o.address_book : db::ProcessAddressBook(); }

// The address goes in as spelled, so two spellings that differ in letter case have separate
// entries.
std::string Key(const networks::Network& network, std::string_view address, std::string_view what) {
  return fmt::format("{}_{}_{}", network.GetChainID(), address, what);
}

// Letters beyond f still get values up to 35, and other characters 99; the caller rejects whatever
// is not below its base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A value reaches 2^104 when one of the first seven of an address's 20 bytes is nonzero, so low
// addresses such as 0x01 fall below it.
const eth::BigInt& MinAddress() {
  static const eth::BigInt v = (eth::BigInt(1) << 104);
  return v;
}
const eth::BigInt& MaxAddress() {
  static const eth::BigInt v = (eth::BigInt(1) << 160) - 1;
  return v;
}

}  // namespace

std::optional<eth::BigInt> ParseIntegerAutoBase(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;  // an underscore may follow a base prefix
  // "010" is octal 8 and "09" is rejected, while "0" alone is too short for this branch and stays
  // decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2), prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  eth::BigInt v = 0;
  bool any = false;
  // Allows "0x_1" and "1_0" but not "_1"; the loop also refuses "1__0" and "1_".
  bool last_digit = prefixed;  // what an underscore must follow
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!last_digit || i + 1 >= s.size() || s[i + 1] == '_') return std::nullopt;
      last_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    v = v * base + d;
    any = true;
    last_digit = true;
  }
  if (!any) {
    if (base == 8 && prefixed && s.empty()) return eth::BigInt(0);  // unreachable: "0" alone is decimal
    return std::nullopt;
  }
  return negative ? eth::BigInt(-v) : v;
}

// Judges the number, not the text's length or form: a decimal in range passes, and so does a
// zero-padded 32-byte word holding an address.
bool IsRealAddress(std::string_view text) {
  auto v = ParseIntegerAutoBase(text);
  return v && *v >= MinAddress() && *v <= MaxAddress();
}

base::Result<std::int64_t> GetERC20Decimal(std::string_view address, const std::shared_ptr<networks::Network>& network,
                                           const LookupOptions& options) {
  cache::Cache& c = CacheOf(options);
  const std::string key = Key(*network, address, "decimal");
  if (auto hit = cache::GetInt64Cache(c, key)) return *hit;
  auto reader = NewEthReader(network, options.nodes);
  auto decimals = reader->ERC20Decimal(address);
  if (decimals.error) return base::Fail(*decimals.error);
  const auto value = static_cast<std::int64_t>(decimals.value);
  (void)cache::SetInt64Cache(c, key, value);
  return value;
}

base::Result<bool> QueryToCheckERC20(std::string_view address, const std::shared_ptr<networks::Network>& network,
                                     const LookupOptions& options) {
  auto decimals = GetERC20Decimal(address, network, options);
  if (decimals) return true;
  // Empty return data is the one failure read as "not a token". Others are passed on, so that
  // IsERC20 does not store false because of a failed read.
  if (decimals.error().Is(eth::kErrEmptyReturnData)) return false;
  return base::Fail(decimals.error());
}

base::Result<bool> IsERC20(std::string_view address, const std::shared_ptr<networks::Network>& network,
                           const LookupOptions& options) {
  if (!IsRealAddress(address)) return false;
  cache::Cache& c = CacheOf(options);
  const std::string key = Key(*network, address, "isERC20");
  if (auto hit = cache::GetBoolCache(c, key)) return *hit;
  PELTO_ASSIGN_OR_RETURN(bool flag, QueryToCheckERC20(address, network, options));
  (void)cache::SetBoolCache(c, key, flag);
  return flag;
}

Address GetQuillonAddress(std::string_view address, const std::shared_ptr<networks::Network>& network,
                          const LookupOptions& options) {
  std::int64_t decimal = 0;
  auto is_token = IsERC20(address, network, options);
  if (is_token && *is_token) {
    // Read from the cache because IsERC20 yields just a flag. A failed check or a missing entry
    // leaves 0 and reports no error.
    if (auto d = cache::GetInt64Cache(CacheOf(options), Key(*network, address, "decimal"))) decimal = *d;
  }
  auto found = BookOf(options).GetAddressFromString(address);
  if (!found) return Address{.address = "", .desc = "Unknown", .decimal = 0};
  return Address{.address = found->first, .desc = found->second, .decimal = decimal};
}

QuillonValue GetQuillonValue(std::string_view value, const std::shared_ptr<networks::Network>& network,
                             const LookupOptions& options) {
  auto number = ParseIntegerAutoBase(value);
  if (!number) return QuillonValue{.value = std::string(value), .type = "string"};
  if (!(*number >= MinAddress() && *number <= MaxAddress()))
    return QuillonValue{.value = std::string(value), .type = "bytes"};
  eth::Address a{};
  eth::BigInt n = *number;
  // Fills from the last byte, lowest bits first: a number ending in 0x0102 puts 2 in byte 19 and 1
  // in byte 18. The range check above ensures that 20 bytes hold it.
  for (int i = 19; i >= 0; --i) {
    a.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  std::string text = eth::ChecksumHex(a);
  Address record = GetQuillonAddress(text, network, options);
  return QuillonValue{.value = text, .type = "address", .address = std::move(record)};
}

base::Result<eth::Abi> GetABIFromString(std::string_view json) { return eth::Abi::Parse(json); }

base::Result<std::string> GetABIStringBypassCache(std::string_view address,
                                                  const std::shared_ptr<networks::Network>& network,
                                                  const LookupOptions& options) {
  auto reader = NewEthReader(network, options.nodes);
  PELTO_ASSIGN_OR_RETURN(std::string abi, reader->GetABIString(address));
  (void)CacheOf(options).Set(Key(*network, address, "abi"), abi);
  return abi;
}

base::Result<std::string> GetABIString(std::string_view address, const std::shared_ptr<networks::Network>& network,
                                       const LookupOptions& options) {
  // The project's table comes before the cache and is keyed by the name in the address book, so
  // renaming an entry there can change which ABI is used. The network plays no part in this step.
  if (auto found = BookOf(options).GetAddressFromString(address)) {
    const auto& table = common::ProjectABIs();
    if (auto it = table.find(found->second); it != table.end()) return it->second;
  }
  if (auto hit = CacheOf(options).Get(Key(*network, address, "abi"))) return *hit;
  return GetABIStringBypassCache(address, network, options);
}

base::Result<eth::Abi> GetABI(std::string_view address, const std::shared_ptr<networks::Network>& network,
                              const LookupOptions& options) {
  PELTO_ASSIGN_OR_RETURN(std::string text, GetABIString(address, network, options));
  if (auto abi = GetABIFromString(text)) return abi;
  // Tried once; the fetched text replaces the cached one before it is parsed, and a second parse
  // failure goes to the caller.
  PELTO_ASSIGN_OR_RETURN(std::string fresh, GetABIStringBypassCache(address, network, options));
  return GetABIFromString(fresh);
}

}  // namespace pelto::quillon::util
