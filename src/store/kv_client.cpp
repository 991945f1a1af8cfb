/*
 * Turns the calls on the key-value store into single HTTP requests and their answers into values,
 * pages or errors. Each operation builds its URL from the percent-encoded account, namespace and
 * key, describes the request in a Call and hands it to Send, which adds the token, uses the
 * client's shared connection pool and maps a failed status to an error with a detail. The
 * operation then puts its own words in front of that error. Listings go through ParsePage as well,
 * and ListAllKeys repeats ListKeys until a page comes without a cursor. Nothing here retries.
 */
#include "store/kv_client.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "net/http.h"

namespace pelto::store {
namespace {

// How much of the service's own words an error quotes.
constexpr std::size_t kMaxServiceTextBytes = 300;

// Pairs kept idle for later requests: enough for a few dozen tasks of the ledger calling
// at once without opening a connection each time.
constexpr int kIdleConnections = 32;

// Control bytes become blanks, so quoted text can't break an error message over several lines. The
// cast matters where char is signed: bytes from 0x80 up would be negative, compare below 0x20 and
// blank out all UTF-8 text. A text of 301 bytes gives its first 300 and "...".
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxServiceTextBytes)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  if (text.size() > kMaxServiceTextBytes) out += "...";
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would not end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The service's errors of a failed answer: the envelope's "errors" list when the body is
// one, else nothing (the status says enough).
std::vector<APIError::Entry> ServiceErrors(std::string_view body) {
  std::vector<APIError::Entry> out;
  // A body that is not JSON, such as a proxy's HTML page, gives an empty list and no second error.
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object()) return out;
  auto errors = parsed->find("errors");
  if (errors == parsed->end() || !errors->is_array()) return out;
  for (const auto& e : *errors) {
    if (!e.is_object()) continue;
    APIError::Entry entry;
    // A code or message that is absent or of another type keeps its default, 0 or empty, and the
    // entry still counts.
    if (auto c = e.find("code"); c != e.end() && c->is_number_integer()) entry.code = c->get<std::int64_t>();
    if (auto m = e.find("message"); m != e.end() && m->is_string()) entry.message = m->get<std::string>();
    out.push_back(std::move(entry));
  }
  return out;
}

// Entries {10000, "Authentication error"} and {7, "x"} give "[10000] Authentication error; [7] x".
// An empty list gives an empty text, by which the callers choose their message without a colon.
std::string Describe(const std::vector<APIError::Entry>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += fmt::format("[{}] {}", e.code, Printable(e.message));
  }
  return out;
}

}  // namespace

// The constructor is private, so these checks hold for every client: token, account and base URL
// are not empty. Trailing slashes go before the last check, which is why a base URL of "/" is
// refused like an empty one.
base::Result<std::shared_ptr<KVClient>> KVClient::New(std::string api_token, std::string account_id,
                                                      KVClientOptions options) {
  if (api_token.empty()) return base::Fail("API token is required");
  if (account_id.empty()) return base::Fail("account ID is required");
  while (!options.base_url.empty() && options.base_url.back() == '/') options.base_url.pop_back();
  if (options.base_url.empty()) return base::Fail("KV base URL is required");
  // make_shared can't reach the private constructor, hence the plain new.
  return std::shared_ptr<KVClient>(new KVClient(std::move(api_token), std::move(account_id), std::move(options)));
}

KVClient::KVClient(std::string api_token, std::string account_id, KVClientOptions options)
    : api_token_(std::move(api_token)),
      account_id_(std::move(account_id)),
      options_(std::move(options)),
      pool_(std::make_shared<net::ConnectionPool>(net::ConnectionPool::Limits{.max_idle = kIdleConnections})) {}

KVClient::~KVClient() = default;

// The base URL goes in as it stands; account and namespace are encoded, so the namespace "ns/1"
// becomes the single segment "ns%2F1".
std::string KVClient::NamespaceUrl(std::string_view ns) const {
  return fmt::format("{}/accounts/{}/storage/kv/namespaces/{}", options_.base_url, base::PercentEncode(account_id_),
                     base::PercentEncode(ns));
}

std::string KVClient::ValueUrl(std::string_view ns, std::string_view key) const {
  return fmt::format("{}/values/{}", NamespaceUrl(ns), base::PercentEncode(key));
}

namespace {

// What differs from one operation to the next; token, timeout and pool come from the client. Each
// caller sets max_body_bytes, and only GetValue sets value_read.
struct Call {
  std::string method;
  std::string url;
  std::string body{};
  std::int64_t max_body_bytes = 0;
  bool value_read = false;  // a 404 is NotFound
};

}  // namespace

// One request; a non-2xx answer becomes an error holding the status and the service's
// errors. The token is only ever in the header, but the service's words are scrubbed of
// it too, in case it quotes what it was sent.
static base::Result<std::string> Send(const base::Ctx& ctx, const Call& call, const std::string& token,
                                      base::Duration timeout, const std::shared_ptr<net::ConnectionPool>& pool) {
  net::Request req{.method = call.method,
                   .url = call.url,
                   .headers = {{"Authorization", "Bearer " + token}},
                   .body = call.body,
                   .timeout = timeout,
                   .max_body_bytes = call.max_body_bytes,
                   .pool = pool};
  // Values are raw bytes, so a write declares them as such; the other methods send no body.
  if (call.method == "PUT") req.headers.Add("Content-Type", "application/octet-stream");
  auto resp = net::Do(ctx, req);
  // The transport's error goes up as it is, so that GetValue can still recognise kErrBodyTooLarge
  // in it.
  if (!resp) return base::Fail(resp.error());
  if (resp->ok()) return std::move(resp->body);
  // The detail holds the service's messages at full length, while the text made from it next is
  // shortened.
  APIError detail{.status = resp->status, .errors = ServiceErrors(resp->body)};
  const std::string said = ReplaceAll(Describe(detail.errors), token, "<redacted>");
  // A 404 to a write, a delete or a listing does not come here: it stays an APIError with status
  // 404, so IsNotFound is false for it.
  if (call.value_read && resp->status == 404) {
    return base::Fail(base::Error(said.empty() ? std::string("key not found") : "key not found (" + said + ")")
                          .WithDetail(NotFound{.status = 404}));
  }
  return base::Fail(
      base::Error(said.empty() ? fmt::format("status {}", resp->status) : fmt::format("status {}: {}", resp->status, said))
          .WithDetail(std::move(detail)));
}

base::Result<std::string> KVClient::GetValue(const base::Ctx& ctx, std::string_view ns, std::string_view key) const {
  auto body = Send(ctx,
                   {.method = "GET", .url = ValueUrl(ns, key), .max_body_bytes = kMaxValueBytes, .value_read = true},
                   api_token_, options_.timeout, pool_);
  if (!body) {
    // An oversized value gets its own text, since the key exists and only the reading failed. Both
    // wrappings keep the detail of the inner error, on which IsNotFound depends.
    if (body.error().Is(net::kErrBodyTooLarge)) return base::Fail(base::Errorf("failed to read response body: {}", body.error()));
    return base::Fail(base::Errorf("failed to get KV value: {}", body.error()));
  }
  return std::move(*body);
}

base::Status KVClient::SetValue(const base::Ctx& ctx, std::string_view ns, std::string_view key,
                                std::string_view value) const {
  // The cap bounds the service's answer to the write, not the value sent, whose size is not
  // checked here.
  auto sent = Send(ctx, {.method = "PUT", .url = ValueUrl(ns, key), .body = std::string(value), .max_body_bytes = kMaxListPageBytes},
                   api_token_, options_.timeout, pool_);
  if (!sent) return base::Fail(base::Errorf("failed to set KV value: {}", sent.error()));
  return base::Ok();
}

base::Status KVClient::SetValueWithTTL(const base::Ctx& ctx, std::string_view ns, std::string_view key,
                                       std::int64_t ttl_seconds, std::string_view value) const {
  // The query can simply be appended: ValueUrl adds none, and a "?" within the key is already
  // encoded as "%3F".
  const std::string url = fmt::format("{}?expiration_ttl={}", ValueUrl(ns, key), ttl_seconds);
  auto sent = Send(ctx, {.method = "PUT", .url = url, .body = std::string(value), .max_body_bytes = kMaxListPageBytes},
                   api_token_, options_.timeout, pool_);
  if (!sent) return base::Fail(base::Errorf("failed to set KV value with TTL: {}", sent.error()));
  return base::Ok();
}

base::Status KVClient::DeleteValue(const base::Ctx& ctx, std::string_view ns, std::string_view key) const {
  auto sent = Send(ctx, {.method = "DELETE", .url = ValueUrl(ns, key), .max_body_bytes = kMaxListPageBytes}, api_token_,
                   options_.timeout, pool_);
  if (!sent) return base::Fail(base::Errorf("failed to delete KV value: {}", sent.error()));
  return base::Ok();
}

namespace {

// Reads one page of a listing. It is strict about the shape of the list, as a silently dropped
// entry would look like a key that doesn't exist, but lenient about the optional fields of an
// entry.
base::Result<ListResult> ParsePage(std::string_view body) {
  PELTO_ASSIGN_OR_RETURN(base::Json page, base::ParseJson(body));
  if (!page.is_object()) return base::Fail("listing answer is not an object");
  // Only an explicit false refuses the page; an absent "success" or one of another type is let
  // through.
  if (auto ok = page.find("success"); ok != page.end() && ok->is_boolean() && !ok->get<bool>()) {
    const std::string said = Describe(ServiceErrors(body));
    return base::Fail(said.empty() ? std::string("listing not successful") : "listing not successful: " + said);
  }
  ListResult out;
  auto result = page.find("result");
  // An absent or null "result" counts as an empty page.
  if (result != page.end() && !result->is_null()) {
    if (!result->is_array()) return base::Fail("listing \"result\" is not a list");
    for (const auto& k : *result) {
      if (!k.is_object()) return base::Fail("listed key is not an object");
      KeyInfo info;
      if (auto n = k.find("name"); n != k.end() && n->is_string()) info.name = n->get<std::string>();
      if (auto e = k.find("expiration"); e != k.end() && e->is_number()) {
        // The three number forms are taken apart before conversion: a fraction is cut toward zero
        // (1800000000.9 gives 1800000000), and a float of 9.2e18 or more in size gives 0, because
        // converting a double outside the 64-bit range is undefined.
        if (e->is_number_float()) {
          const double v = std::trunc(e->get<double>());
          // Far outside any real time; kept from overflowing the conversion.
          info.expiration = std::fabs(v) < 9.2e18 ? static_cast<std::int64_t>(v) : 0;
        } else if (e->is_number_unsigned()) {
          // Without the cap a value above INT64_MAX would turn negative.
          info.expiration = static_cast<std::int64_t>(std::min<std::uint64_t>(e->get<std::uint64_t>(), INT64_MAX));
        } else {
          info.expiration = e->get<std::int64_t>();
        }
      }
      if (auto m = k.find("metadata"); m != k.end()) info.metadata = *m;
      out.result.push_back(std::move(info));
    }
  }
  // Without a text cursor the field stays empty, which ListAllKeys takes for the last page.
  if (auto ri = page.find("result_info"); ri != page.end() && ri->is_object()) {
    if (auto c = ri->find("cursor"); c != ri->end() && c->is_string()) out.result_info.cursor = c->get<std::string>();
  }
  // Counted from the entries read, not taken from any count in the answer.
  out.result_info.count = static_cast<std::int64_t>(out.result.size());
  return out;
}

}  // namespace

base::Result<ListResult> KVClient::ListKeys(const base::Ctx& ctx, std::string_view ns, std::string_view prefix,
                                            std::string_view cursor) const {
  std::string url = NamespaceUrl(ns) + "/keys";
  // Starts the query with "?" and switches to "&" once a prefix is written: prefix "a" and cursor
  // "b" give "?prefix=a&cursor=b", the cursor alone "?cursor=b".
  char sep = '?';
  if (!prefix.empty()) {
    url += fmt::format("{}prefix={}", sep, base::PercentEncode(prefix));
    sep = '&';
  }
  if (!cursor.empty()) url += fmt::format("{}cursor={}", sep, base::PercentEncode(cursor));
  auto body = Send(ctx, {.method = "GET", .url = url, .max_body_bytes = kMaxListPageBytes}, api_token_,
                   options_.timeout, pool_);
  if (!body) return base::Fail(base::Errorf("failed to list KV keys: {}", body.error()));
  auto page = ParsePage(*body);
  if (!page) return base::Fail(base::Errorf("failed to list KV keys: {}", page.error()));
  return std::move(*page);
}

// The cursor is dropped, so the caller can't tell from the result whether more keys exist.
base::Result<std::vector<std::string>> KVClient::ListKeysSimple(const base::Ctx& ctx, std::string_view ns,
                                                                std::string_view prefix) const {
  PELTO_ASSIGN_OR_RETURN(ListResult page, ListKeys(ctx, ns, prefix, ""));
  std::vector<std::string> names;
  names.reserve(page.result.size());
  for (auto& k : page.result) names.push_back(std::move(k.name));
  return names;
}

base::Result<std::vector<std::string>> KVClient::ListAllKeys(const base::Ctx& ctx, std::string_view ns,
                                                             std::string_view prefix) const {
  std::vector<std::string> names;
  std::string cursor;
  // Each page is a request with its own time limit, so the listing as a whole is bounded only by
  // the caller's context. A failing page returns at once and the names gathered so far are lost.
  for (;;) {
    PELTO_ASSIGN_OR_RETURN(ListResult page, ListKeys(ctx, ns, prefix, cursor));
    for (auto& k : page.result) names.push_back(std::move(k.name));
    // The cursor decides, not the number of keys: a page without keys but with a cursor does not
    // end the listing.
    if (page.result_info.cursor.empty()) return names;
    cursor = std::move(page.result_info.cursor);
  }
}

}  // namespace pelto::store
