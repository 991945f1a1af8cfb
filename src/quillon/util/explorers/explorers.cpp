/*
 * Asks block explorers over HTTP for a contract's ABI and, in the Etherscan style, for a gas
 * price. A lookup builds its URL, reads the answer through one shared GET helper, decodes the JSON
 * and returns a single field. Errors of these requests pass through a scrubber before they reach
 * the caller, since the URL or the explorer's own words may hold the API key. The last gas price
 * is the one piece of state that changes; a lock guards it and stays held during a fetch, while
 * ABI lookups take no lock.
 */
#include "quillon/util/explorers/explorers.h"

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "builtin/settings.h"
#include "net/http.h"

namespace pelto::quillon::util::explorers {
namespace {

constexpr std::int64_t kGasPriceReuseSeconds = 30;
constexpr std::string_view kRedacted = "REDACTED";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty search text is found at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The error with every occurrence of the key (as given and as sent) replaced, along its
// whole chain; sentinel identities and the transport detail survive. An error that never
// held the key is returned as it is.
base::Error Scrub(const base::Error& e, const std::string& key) {
  if (key.empty()) return e;
  std::optional<base::Error> cause;
  if (e.cause() != nullptr) cause = Scrub(*e.cause(), key);
  // The key may appear raw or as the URL carries it: a key "a/b" travels as "a%2Fb", which the
  // first pass alone would miss.
  const std::string text = ReplaceAll(ReplaceAll(e.message(), key, kRedacted), base::PercentEncode(key), kRedacted);
  const bool cause_changed = cause && cause->message() != e.cause()->message();
  if (text == e.message() && !cause_changed) return e;
  base::Error out = cause ? base::Error::Wrap(text, *cause) : base::Error(text);
  // The rebuilt error has only its text and its cause. Transport detail attached to `e` itself
  // would be lost, so it is copied unless the new error already finds it through the cause.
  if (const auto* transport = e.As<net::TransportError>(); transport != nullptr && out.As<net::TransportError>() == nullptr)
    out = out.WithDetail(*transport);
  return out;
}

// Relies on both URL builders putting the key last. An "&" inside the address is percent-encoded
// and so can't cause an early cut.
std::string CutBeforeKey(const std::string& url) {
  const std::size_t at = url.find("&apikey=");
  return at == std::string::npos ? url : url.substr(0, at);
}

base::Result<double> ParseFloat(const std::string& text) {
  std::string_view s = text;
  // from_chars accepts no leading plus, so one is dropped: "+2.5" gives 2.5. "+-1" keeps its plus
  // and is refused; without this check it would pass as -1.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Fail(fmt::format("parsing \"{}\": value out of range", text));
  // The number must use up the whole text: "12x" stops at the x and fails, as does an empty text.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    return base::Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  return v;
}

// A body that stopped early is left for the caller to judge: the Etherscan client fails on it, the
// Blockscout client still tries to decode it unless the size cap was hit.
struct Fetched {
  std::string body;
  std::optional<base::Error> read_error;  // the body stopped early; `body` holds what came
};

// One GET under the explorer time limit. A failure before the response head is the
// transport error; one while reading the body is kept beside what was read.
base::Result<Fetched> Get(const std::string& url, const ExplorerOptions& options) {
  // The context has no parent, so a caller can't cancel the request. The one limit covers opening
  // it and reading the body together.
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), options.timeout);
  net::Request request{.method = "GET", .url = url, .max_body_bytes = kMaxAnswerBytes};
  auto stream = options.open ? options.open(ctx, std::move(request)) : net::Open(ctx, std::move(request));
  if (!stream) {
    cancel();
    return base::Fail(stream.error());
  }
  Fetched out;
  while (true) {
    // There are three outcomes: an error, an empty optional at the end of the body, or another
    // piece.
    auto piece = stream->Next();
    if (!piece) {
      out.read_error = piece.error();
      break;
    }
    if (!*piece) break;
    out.body += **piece;
  }
  // The stream was opened under this context, so it is cancelled only after the last read.
  cancel();
  return out;
}

std::int64_t UnixSeconds(const base::TimeSource& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

base::Duration ExplorerTimeout(const builtin::Settings& settings) {
  const std::string text = settings.Get(kExplorerTimeoutSetting);
  auto seconds = ParseFloat(text);
  // Written as !(x > 0) because "nan" parses as a number and every ordered comparison with it is
  // false, which sends it to the default too. The upper bound, one day, also keeps the conversion
  // below in range.
  if (!seconds || !(*seconds > 0) || *seconds > 86400.0) return kDefaultExplorerTimeout;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(*seconds));
}

// --- Etherscan style ---

struct EtherscanLikeExplorer::GasPriceCache {
  // One lock for both fields, so a price is always read together with its own time.
  base::Mutex mu;
  double latest PELTO_GUARDED_BY(mu) = 0;          // gwei, 0 for none
  std::int64_t timestamp PELTO_GUARDED_BY(mu) = 0;  // Unix seconds
};

EtherscanLikeExplorer::EtherscanLikeExplorer(std::uint64_t chain_id, std::string domain, std::string api_key,
                                             ExplorerOptions options)
    : gas_price_(std::make_unique<GasPriceCache>()),
      chain_id_(chain_id),
      domain_(std::move(domain)),
      api_key_(std::move(api_key)),
      options_(options) {}

// Defined here because unique_ptr can delete GasPriceCache only where the type is complete; the
// header merely declares it.
EtherscanLikeExplorer::~EtherscanLikeExplorer() = default;

std::string EtherscanLikeExplorer::GetABIStringAPIURL(std::string_view address) const {
  return fmt::format("{}/api?chainid={}&module=contract&action=getabi&address={}&apikey={}", domain_, chain_id_,
                     base::PercentEncode(address), base::PercentEncode(api_key_));
}

std::string EtherscanLikeExplorer::RecommendedGasPriceAPIURL() const {
  return fmt::format("{}/api?chainid={}&module=gastracker&action=gasoracle&apikey={}", domain_, chain_id_,
                     base::PercentEncode(api_key_));
}

base::Result<std::string> EtherscanLikeExplorer::GetABIString(std::string_view address) {
  const std::string url = GetABIStringAPIURL(address);
  const std::string shown = CutBeforeKey(url);
  auto fetched = Get(url, options_);
  if (!fetched) return base::Fail(Scrub(fetched.error(), api_key_));
  if (fetched->read_error)
    return base::Fail(Scrub(base::Errorf("error reading body from {}: {}", shown, *fetched->read_error), api_key_));
  auto response = base::FromJsonText<AbiResponse>(fetched->body);
  if (!response)
    return base::Fail(Scrub(base::Errorf("error unmarshalling body from {}: {}", shown, response.error()), api_key_));
  // With a status other than "1", `result` holds the explorer's explanation in place of an ABI, so
  // it goes into the error.
  if (!response->IsOK())
    return base::Fail(Scrub(
        base::Error(fmt::format("error from {}: {}", shown, base::PrintableExcerpt(response->result, kMaxPeerTextChars))),
        api_key_));
  return std::move(response->result);
}

// Returned errors may still contain the key. RecommendedGasPrice wraps and scrubs them, and
// another caller would have to do the same.
base::Result<double> EtherscanLikeExplorer::FetchGasPrice() {
  auto fetched = Get(RecommendedGasPriceAPIURL(), options_);
  if (!fetched) return base::Fail(fetched.error());
  if (fetched->read_error) return base::Fail(*fetched->read_error);
  auto response = base::FromJsonText<EtherscanGasResponse>(fetched->body);
  if (!response)
    return base::Fail(base::Errorf("couldn't unmarshal {} to gas price struct, err: {}",
                                   base::PrintableExcerpt(fetched->body, kMaxPeerTextChars), response.error()));
  // The safe and proposed prices are parsed only as a check: if either is missing or malformed the
  // answer is refused, even when the fast price is good.
  PELTO_TRY(ParseFloat(response->result.SafeGasPrice));
  PELTO_TRY(ParseFloat(response->result.ProposeGasPrice));
  return ParseFloat(response->result.FastGasPrice);
}

base::Result<double> EtherscanLikeExplorer::RecommendedGasPrice() {
  // Held across the fetch: callers that arrive meanwhile take its price instead of
  // sending requests of their own, and the time limit bounds how long they wait.
  GasPriceCache& cache = *gas_price_;
  base::MutexLock lock(cache.mu);
  // Read after the lock is taken, so a caller that waited for another's fetch measures the age at
  // the present time and not at its arrival.
  const std::int64_t now = UnixSeconds(*options_.clock);
  if (cache.latest != 0 && now - cache.timestamp <= kGasPriceReuseSeconds) return cache.latest;
  auto price = FetchGasPrice();
  // The stored pair is left as it was. It is already too old or zero, so the next call fetches
  // again.
  if (!price) return base::Fail(Scrub(base::Errorf("etherscan gas price lookup failed: {}", price.error()), api_key_));
  cache.latest = *price;
  // Read a second time because the fetch may have taken seconds; the age counts from when the
  // price arrived.
  cache.timestamp = UnixSeconds(*options_.clock);
  return *price;
}

// --- Blockscout style ---

OptimisticRollupExplorer::OptimisticRollupExplorer(std::string domain, std::string api_key, ExplorerOptions options)
    : domain_(std::move(domain)), api_key_(std::move(api_key)), options_(options) {}

base::Result<std::string> OptimisticRollupExplorer::GetABIString(std::string_view address) {
  auto fetched = Get(fmt::format("{}/smart-contract/{}", domain_, base::PercentEncode(address)), options_);
  // The key is not part of this URL, but the domain or an error text could contain it, so the
  // scrubbing is kept.
  if (!fetched) return base::Fail(Scrub(fetched.error(), api_key_));
  // A body past the cap says so; any other body cut short is decoded as far as it came,
  // and the decoder then reports it.
  if (fetched->read_error && fetched->read_error->Is(net::kErrBodyTooLarge))
    return base::Fail(Scrub(*fetched->read_error, api_key_));
  auto response = base::FromJsonText<SmartContractResponse>(fetched->body);
  if (!response) return base::Fail(Scrub(response.error(), api_key_));
  return std::move(response->abi);
}

base::Result<double> OptimisticRollupExplorer::RecommendedGasPrice() {
  return base::Fail("not implemented");
}

}  // namespace pelto::quillon::util::explorers
