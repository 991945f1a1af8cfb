// Block-explorer answers: an Etherscan-style ABI or gas-oracle answer, or a
// Blockscout-style contract record, whatever the explorer sent, gives a value or an
// error; no error text carries the API key (as given or as sent), and what the explorer
// said shows only as a short excerpt. The first byte picks the request; the rest is the
// answer's body, handed to the client through its open hook.
#include <string>

#include "fuzz_target.h"
#include "base/encoding.h"
#include "net/http.h"
#include "quillon/util/explorers/explorers.h"

namespace explorers = pelto::quillon::util::explorers;
namespace net = pelto::net;

namespace {

// Characters that change when percent-encoded, so both spellings are looked for.
constexpr char kKey[] = "k3y/+=SECRET";
// The longest error text: a URL, the explorer's excerpt and the decoder's own words.
constexpr std::size_t kMaxErrorChars = 2048;

void CheckError(const pelto::base::Error& error) {
  static const std::string sent = pelto::base::PercentEncode(kKey);
  for (const pelto::base::Error* e = &error; e != nullptr; e = e->cause()) {
    PELTO_FUZZ_CHECK(e->message().find(kKey) == std::string::npos);
    PELTO_FUZZ_CHECK(e->message().find(sent) == std::string::npos);
  }
  PELTO_FUZZ_CHECK(error.message().size() <= kMaxErrorChars);
}

}  // namespace

PELTO_FUZZ_TARGET(explorers) {
  if (input.empty()) return;
  const unsigned pick = static_cast<unsigned char>(input[0]) % 3;
  const std::string body(input.substr(1));
  const explorers::ExplorerOptions options{
      .open = [&body](const pelto::base::Ctx&, net::Request) {
        return pelto::base::Result<net::BodyStream>(net::BodyStreamFromString(net::Response{.status = 200}, body));
      }};
  constexpr char kAddress[] = "0x00000000000000000000000000000000deadbeef";
  if (pick == 0) {
    explorers::EtherscanLikeExplorer explorer(1, "https://api.explorer.invalid/v2", kKey, options);
    auto abi = explorer.GetABIString(kAddress);
    if (!abi) CheckError(abi.error());
  } else if (pick == 1) {
    explorers::EtherscanLikeExplorer explorer(1, "https://api.explorer.invalid/v2", kKey, options);
    auto price = explorer.RecommendedGasPrice();
    if (!price) CheckError(price.error());
  } else {
    explorers::OptimisticRollupExplorer explorer("https://scout.invalid/api/v2", kKey, options);
    auto abi = explorer.GetABIString(kAddress);
    if (!abi) CheckError(abi.error());
  }
}
