/*
 * Answers the key-value REST API over loopback from an in-memory map. The constructor's catch-all
 * routes feed one handler, Serve, which parses the raw target, checks route, token and account in
 * that order, picks at most one armed fault, and then reads or changes the map. Put, Value and
 * Keys reach the same map directly, so a test can seed and inspect it beside live clients. One
 * mutex guards the data, faults, log, page size and latency; the pauses run outside it, so a
 * delayed request does not hold up the others.
 */
#include "store/testing/fake_kv.h"

#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace pelto::store::testing {
namespace {

constexpr std::string_view kRoot = "/client/v4";
// Counted on the decoded key, so "%20" is one byte. A key of exactly 512 bytes is accepted.
constexpr std::size_t kMaxKeyBytes = 512;
// Inclusive: a TTL of 60 is accepted, 59 is refused.
constexpr std::int64_t kMinTtlSeconds = 60;

// The explicit array call makes "errors" a list holding one object, where bare braces could be
// taken for an object.
std::string Envelope(int code, const std::string& message) {
  base::Json j = {{"success", false},
                  {"errors", base::Json::array({{{"code", code}, {"message", message}}})},
                  {"messages", base::Json::array()},
                  {"result", nullptr}};
  return base::Dump(j);
}

std::string Success() {
  return base::Dump(base::Json{{"success", true}, {"errors", base::Json::array()}, {"messages", base::Json::array()},
                               {"result", nullptr}});
}

// Fills in the answer but does not log it, so callers follow it with finish and the same status.
void Refuse(httplib::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  res.set_content(Envelope(code, message), "application/json");
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and an empty text gives one empty piece. The
// route check relies on this, since a path's leading slash puts an empty piece at index 0.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Cuts the connection once the head is out: a chunked body that never finishes.
void Drop(httplib::Response& res) {
  // The client sees a 200 head and then a broken body. Callers therefore log status 0, which sets
  // a cut connection apart from an answered one.
  res.status = 200;
  res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink&) { return false; });
}

}  // namespace

// page_size_ is taken from options_ and not from the parameter, which has already been moved from;
// this needs options_ declared before page_size_.
FakeKV::FakeKV(FakeKVOptions options) : options_(std::move(options)), page_size_(options_.page_size) {
  server_ = std::make_unique<testkit::FakeServer>([this](httplib::Server& s) {
    // Every path: the fake parses the raw target itself, since the router sees it decoded.
    const std::string any = R"([\s\S]*)";
    // Connections are kept, as the service keeps them, so clients can reuse them; an idle
    // one is closed after a second, which bounds how long it holds up the destructor. Nagle
    // off, or a kept connection waits for the delayed acknowledgement at every answer.
    s.set_keep_alive_max_count(100000);
    s.set_keep_alive_timeout(1);
    s.set_tcp_nodelay(true);
    // A kept connection holds its server thread: enough of them for many clients at once.
    s.new_task_queue = [] { return new httplib::ThreadPool(64); };
    s.Get(any, [this](const httplib::Request& req, httplib::Response& res) { Serve("GET", req, res); });
    s.Put(any, [this](const httplib::Request& req, httplib::Response& res) { Serve("PUT", req, res); });
    s.Delete(any, [this](const httplib::Request& req, httplib::Response& res) { Serve("DELETE", req, res); });
  });
}

// The handlers use the map, the log and the mutex through this, so the server must be gone before
// those members are destroyed.
FakeKV::~FakeKV() { server_.reset(); }

std::string FakeKV::BaseUrl() const { return server_->Url(kRoot); }

// Needs mu_ held, as the entry lies in data_. The bound is exclusive: an entry expiring at 100 is
// live at 99.9 and gone at 100. Expired entries are hidden, not removed.
bool FakeKV::Live(const Entry& e) const {
  if (e.expiration == 0) return true;
  const double now = std::chrono::duration<double>(options_.clock->Now().time_since_epoch()).count();
  return now < e.expiration;
}

// Replaces the whole entry, so a Put without an expiration also clears an earlier one. The limits
// on keys and TTLs apply to the wire alone.
void FakeKV::Put(const std::string& ns, const std::string& key, const std::string& value, double expiration) {
  std::lock_guard lock(mu_);
  data_[ns][key] = Entry{.value = value, .expiration = expiration};
}

// Looks up with find, since operator[] would create the namespace and cannot be used in a const
// method.
std::optional<std::string> FakeKV::Value(const std::string& ns, const std::string& key) const {
  std::lock_guard lock(mu_);
  auto n = data_.find(ns);
  if (n == data_.end()) return std::nullopt;
  auto e = n->second.find(key);
  if (e == n->second.end() || !Live(e->second)) return std::nullopt;
  return e->second.value;
}

std::vector<std::string> FakeKV::Keys(const std::string& ns) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto n = data_.find(ns);
  if (n == data_.end()) return out;
  for (const auto& [k, e] : n->second)
    if (Live(e)) out.push_back(k);
  return out;
}

// Zero becomes 1 because a full page must hold a key for the cursor to name.
void FakeKV::SetPageSize(std::size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n == 0 ? 1 : n;
}

void FakeKV::SetLatency(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  latency_ = d;
}

// Order matters: when several armed faults match, Serve tries them in the order they were
// injected.
void FakeKV::Inject(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(Armed{.fault = std::move(fault)});
}

std::vector<FakeKV::LoggedRequest> FakeKV::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FakeKV::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void FakeKV::Serve(const std::string& http_method, const httplib::Request& req, httplib::Response& res) {
  LoggedRequest logged{.method = http_method,
                       .target = req.target,
                       .authorization = req.get_header_value("Authorization"),
                       .content_type = req.get_header_value("Content-Type"),
                       .body = req.body,
                       .remote_port = req.remote_port};
  std::chrono::milliseconds latency{0};
  {
    std::lock_guard lock(mu_);
    latency = latency_;
  }
  // Waits with the mutex released. If the pause is cut short by the server stopping, the request
  // ends here, neither applied nor logged.
  if (latency.count() > 0 && !server_->Pause(latency)) return;
  // Logs the request before the handler returns and the answer is sent, so a client that has its
  // answer will find the request in Requests(). The log is in order of completion, not of arrival.
  auto finish = [&](int status) {
    logged.status = status;
    std::lock_guard lock(mu_);
    log_.push_back(logged);
  };

  // Path and query from the raw target.
  const std::size_t q = req.target.find('?');
  const std::string path = req.target.substr(0, q);
  if (q != std::string::npos) {
    for (const auto& pair : Split(std::string_view(req.target).substr(q + 1), '&')) {
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq);
      std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
      // Plus signs become spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc"
      // gives "a b+c".
      for (char& c : value)
        if (c == '+') c = ' ';
      // A malformed escape in a query value keeps the text undecoded, while one in the path is
      // refused with 400. Of repeated names the last wins.
      auto decoded = base::PercentDecode(value);
      logged.query[name] = decoded ? *decoded : value;
    }
  }
  if (path.rfind(kRoot, 0) != 0) {
    Refuse(res, 404, 7000, "No route for that URI");
    return finish(404);
  }
  // The path is split before it is decoded, so a key holding "%2F" stays one segment and its slash
  // does not shift the indices below.
  std::vector<std::string> seg = Split(std::string_view(path).substr(kRoot.size()), '/');
  // "", accounts, {account}, storage, kv, namespaces, {ns}, values, {key}  |  ..., {ns}, keys
  std::vector<std::string> decoded;
  for (const auto& s : seg) {
    auto d = base::PercentDecode(s);
    if (!d) {
      Refuse(res, 400, 10001, "malformed URL escape");
      return finish(400);
    }
    decoded.push_back(*d);
  }
  const bool is_value = decoded.size() == 9 && decoded[7] == "values";
  const bool is_list = decoded.size() == 8 && decoded[7] == "keys" && http_method == "GET";
  // The size test comes first because the other tests index up to decoded[5].
  if (decoded.size() < 8 || decoded[1] != "accounts" || decoded[3] != "storage" || decoded[4] != "kv" ||
      decoded[5] != "namespaces" || !(is_value || is_list)) {
    Refuse(res, 404, 7000, "No route for that URI");
    return finish(404);
  }
  // Set before the token and account checks, so refused requests are logged with their namespace
  // and key too.
  logged.method = is_list ? "LIST" : http_method;
  logged.namespace_id = decoded[6];
  logged.key = is_list ? (logged.query.count("prefix") ? logged.query["prefix"] : std::string()) : decoded[8];

  if (logged.authorization != "Bearer " + options_.api_token) {
    Refuse(res, 401, 10000, "Authentication error");
    return finish(401);
  }
  if (decoded[2] != options_.account_id) {
    Refuse(res, 403, 10000, "Authentication error");
    return finish(403);
  }

  // The first armed fault that this request completes.
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    // Requests refused above are not counted. The search stops at the fault that fires, so later
    // faults do not count that request: with nth 1 and nth 2 armed on one pattern, the first fires
    // on request 1 and the second on request 3.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->fault.method != logged.method) continue;
      if (!std::regex_match(logged.key, std::regex(it->fault.key_pattern))) continue;
      if (++it->seen < it->fault.nth) continue;
      // Copied before the erase destroys it; each fault fires once.
      fault = it->fault;
      faults_.erase(it);
      break;
    }
  }
  // Faults come before the key checks, so an injected failure also replaces the answer to an
  // illegal key.
  if (fault) {
    switch (fault->kind) {
      case FaultKind::kStatus:
        Refuse(res, fault->status, 10001, fmt::format("injected failure {}", fault->status));
        return finish(fault->status);
      case FaultKind::kDelay:
        if (!server_->Pause(fault->delay)) {
          Refuse(res, 503, 10001, "shutting down");
          return finish(503);
        }
        break;
      case FaultKind::kDrop:
        Drop(res);
        return finish(0);
      case FaultKind::kDropAfterApply:
        break;
    }
  }
  // The branches below do their work first and test this just before answering.
  const bool drop_after = fault && fault->kind == FaultKind::kDropAfterApply;

  if (is_list) {
    std::vector<base::Json> page;
    std::string next;
    {
      std::lock_guard lock(mu_);
      const std::string& prefix = logged.key;
      std::string after;
      if (auto c = logged.query.find("cursor"); c != logged.query.end() && !c->second.empty()) {
        auto raw = base::Base64UrlDecode(c->second);
        if (!raw) {
          Refuse(res, 400, 10004, "invalid cursor");
          return finish(400);
        }
        after = std::string(base::AsText(*raw));
      }
      auto& keys = data_[logged.namespace_id];
      // A cursor holds the last name delivered, and the walk resumes strictly after it, so paging
      // goes on even if that key has since been deleted.
      auto it = after.empty() ? keys.lower_bound(prefix) : keys.upper_bound(after);
      for (; it != keys.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        if (!Live(it->second)) continue;
        // The cursor is set only once a further live key turns up. With a page size of 2, two live
        // keys leave it empty; a third makes it the encoded name of the second.
        if (page.size() == page_size_) {
          next = base::Base64UrlEncode(page.back()["name"].get<std::string>());
          break;
        }
        base::Json k = {{"name", it->first}};
        if (it->second.expiration != 0) {
          const double e = it->second.expiration;
          // A whole number of seconds is listed as an integer, 1750000060 and not 1750000060.0.
          if (e == std::floor(e)) {
            k["expiration"] = static_cast<std::int64_t>(e);
          } else {
            k["expiration"] = e;
          }
        }
        page.push_back(std::move(k));
      }
    }
    base::Json body = {{"success", true},
                       {"errors", base::Json::array()},
                       {"messages", base::Json::array()},
                       {"result", page},
                       {"result_info", {{"count", page.size()}, {"cursor", next}}}};
    if (drop_after) {
      Drop(res);
      return finish(0);
    }
    res.status = 200;
    res.set_content(base::Dump(body), "application/json");
    return finish(200);
  }

  const std::string& key = logged.key;
  // A path ending in "values/" gets here with an empty key, as its last piece is empty.
  if (key.empty() || key == "." || key == "..") {
    Refuse(res, 400, 10019, "Illegal key name: '" + key + "'");
    return finish(400);
  }
  if (key.size() > kMaxKeyBytes) {
    Refuse(res, 414, 10025, "key too long");
    return finish(414);
  }

  if (http_method == "GET") {
    std::optional<std::string> value;
    {
      std::lock_guard lock(mu_);
      auto& keys = data_[logged.namespace_id];
      if (auto e = keys.find(key); e != keys.end() && Live(e->second)) value = e->second.value;
    }
    if (drop_after) {
      Drop(res);
      return finish(0);
    }
    if (!value) {
      Refuse(res, 404, 10009, "get: 'key not found'");
      return finish(404);
    }
    res.status = 200;
    res.set_content(*value, "application/octet-stream");
    return finish(200);
  }

  if (http_method == "PUT") {
    double expiration = 0;
    if (auto t = logged.query.find("expiration_ttl"); t != logged.query.end()) {
      auto ttl = base::ParseInt(t->second);
      if (!ttl || *ttl < kMinTtlSeconds) {
        Refuse(res, 400, 10033, "Invalid expiration_ttl of " + t->second);
        return finish(400);
      }
      // The clock is cut to whole seconds: at 1000.9 a TTL of 60 expires at 1060. A refused TTL
      // returns before this, leaving the old entry untouched.
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch());
      expiration = static_cast<double>(now.count() + *ttl);
    }
    {
      std::lock_guard lock(mu_);
      // A write without a TTL makes a formerly expiring key permanent.
      data_[logged.namespace_id][key] = Entry{.value = req.body, .expiration = expiration};
    }
  } else {  // DELETE: a missing key is no error, as on the service
    std::lock_guard lock(mu_);
    data_[logged.namespace_id].erase(key);
  }
  // The change is already stored here, so a client that retries after the cut repeats an applied
  // request.
  if (drop_after) {
    Drop(res);
    return finish(0);
  }
  res.status = 200;
  res.set_content(Success(), "application/json");
  finish(200);
}

}  // namespace pelto::store::testing
