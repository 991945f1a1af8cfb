// ABI decoding of a node's answer. The first line names the types ("uint256,bytes[],
// (address,string)[2]"), the rest is the data. What decodes encodes and decodes again to
// the same values.
#include <string>
#include <vector>

#include "eth/abi.h"
#include "fuzz_target.h"

namespace eth = pelto::eth;

PELTO_FUZZ_TARGET(abi) {
  auto nl = input.find('\n');
  if (nl == std::string_view::npos || nl > 512) return;
  std::string_view list = input.substr(0, nl);
  std::string_view rest = input.substr(nl + 1);
  std::vector<eth::AbiType> types;
  std::size_t depth = 0, start = 0;
  // Components of a tuple are written inline; the parser reads one type at a time, so
  // "(a,b)" is split here and built as a tuple.
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      parts.push_back(list.substr(start, i - start));
      start = i + 1;
    } else if (list[i] == '(') {
      ++depth;
    } else if (list[i] == ')' && depth > 0) {
      --depth;
    }
  }
  for (auto p : parts) {
    if (p.starts_with("(")) {
      // A tuple of plain types only: "(uint8,string)" with an optional array suffix.
      auto close = p.find(')');
      if (close == std::string_view::npos) return;
      std::vector<eth::AbiType> components;
      std::string_view inner = p.substr(1, close - 1);
      while (!inner.empty()) {
        auto comma = inner.find(',');
        auto c = eth::AbiType::Parse(inner.substr(0, comma));
        if (!c) return;
        components.push_back(std::move(*c));
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
      }
      auto t = eth::AbiType::Parse("tuple" + std::string(p.substr(close + 1)), std::move(components));
      if (!t) return;
      types.push_back(std::move(*t));
    } else {
      auto t = eth::AbiType::Parse(p);
      if (!t) return;
      types.push_back(std::move(*t));
    }
  }
  eth::ByteView data(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  auto values = eth::AbiDecode(types, data);
  if (!values) return;
  auto encoded = eth::AbiEncode(types, *values);
  PELTO_FUZZ_CHECK(encoded.has_value());
  auto again = eth::AbiDecode(types, *encoded);
  PELTO_FUZZ_CHECK(again.has_value() && *again == *values);
}
