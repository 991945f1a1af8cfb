#include "net/http.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/task.h"
#include "base/text.h"
#include "logger/logger.h"

namespace pelto::net {
namespace {

// --- process-wide libcurl state ---

// DNS answers and TLS sessions are shared between transfers; connections are not (libcurl
// does not support sharing them between concurrent threads), they live in each pooled
// multi handle instead.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

Share* g_share = nullptr;

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

// A multi handle with its easy handle, used by one transfer at a time. The multi handle
// keeps the connection cache, so a pooled pair reuses kept-alive connections.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void Destroy(Handles h) {
  curl_easy_cleanup(h.easy);
  curl_multi_cleanup(h.multi);  // closes the connections it kept
}

class HandlePool {
 public:
  struct Options {
    std::size_t max_idle = 8;           // pairs kept between transfers
    base::Duration max_age{0};          // a pair idle longer is destroyed (zero: kept)
    long max_connects_per_pair = 0;     // connections each multi handle caches (zero: libcurl's)
  };

  explicit HandlePool(Options options) : options_(options) {}
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (auto& idle : idle_) Destroy(idle.handles);
  }

  Handles Take() {
    std::vector<Handles> expired;
    Handles found{};
    {
      std::lock_guard lock(mu_);
      expired = TakeExpiredLocked();
      if (!idle_.empty()) {
        found = idle_.back().handles;
        idle_.pop_back();
      }
    }
    for (auto h : expired) Destroy(h);
    if (found.easy != nullptr) return found;
    Handles h{curl_multi_init(), curl_easy_init()};
    if (h.multi != nullptr && options_.max_connects_per_pair > 0) {
      curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, options_.max_connects_per_pair);
    }
    return h;
  }

  void Give(Handles h) {
    curl_easy_reset(h.easy);
    std::vector<Handles> expired;
    {
      std::lock_guard lock(mu_);
      expired = TakeExpiredLocked();
      if (idle_.size() < options_.max_idle) {
        idle_.push_back(Idle{h, std::chrono::steady_clock::now()});
        h = Handles{};
      }
    }
    for (auto e : expired) Destroy(e);
    if (h.easy != nullptr) Destroy(h);
  }

  int IdleCount() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(idle_.size());
  }

  const Options& options() const { return options_; }

 private:
  struct Idle {
    Handles handles;
    std::chrono::steady_clock::time_point since;
  };

  // Destroying happens outside the lock: closing a TLS connection may take a while.
  std::vector<Handles> TakeExpiredLocked() {
    std::vector<Handles> out;
    if (options_.max_age <= base::Duration::zero()) return out;
    const auto cutoff = std::chrono::steady_clock::now() - options_.max_age;
    std::erase_if(idle_, [&](const Idle& i) {
      if (i.since > cutoff) return false;
      out.push_back(i.handles);
      return true;
    });
    return out;
  }

  const Options options_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_
};

HandlePool& Pool() {
  static HandlePool* pool = new HandlePool(HandlePool::Options{});  // never destroyed: threads may outlive main
  return *pool;
}

// scheme://host:port of a URL, the unit that ConnectionPool::Limits::max_per_host counts.
std::string HostKey(const std::string& url) {
  CURLU* u = curl_url();
  std::string key = url;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      key = fmt::format("{}://{}:{}", base::ToLower(scheme), base::ToLower(host), port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// RFC 9110 token characters: methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Values must not be able to start a new header line or request.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Refuses what would let a caller's data change the request's framing.
base::Status CheckRequest(const Request& r) {
  if (!IsToken(r.method)) return base::Fail(fmt::format("net/http: invalid method \"{}\"", r.method));
  for (const auto& f : r.headers) {
    if (!IsToken(f.name)) return base::Fail(fmt::format("net/http: invalid header field name \"{}\"", f.name));
    if (!IsFieldValue(f.value)) {
      return base::Fail(fmt::format("net/http: invalid header field value for \"{}\"", f.name));
    }
  }
  if (!IsFieldValue(r.user_agent)) return base::Fail("net/http: invalid User-Agent");
  return base::Ok();
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* share = new Share();
    share->handle = curl_share_init();
    curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    g_share = share;
  });
}

// --- Headers ---

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldAscii(f.name, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (base::EqualFoldAscii(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (base::EqualFoldAscii(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::string Response::StatusText() const {
  // HTTP/2 carries no reason phrase, and an HTTP/1 server may leave it out.
  std::string_view phrase = reason.empty() ? base::HttpStatusText(status) : std::string_view(reason);
  std::string text = std::to_string(status);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

namespace {

bool IsKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool HasLetterAndDigit(std::string_view s) {
  bool letter = false, digit = false;
  for (char c : s) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

bool IsUuidShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// A segment that reads as a credential wherever it stands: a UUID, or an opaque run of
// letters and digits (a piece between "-" and "_" of 16 bytes or more, or 32 bytes in
// all). Model names ("claude-3-5-sonnet-20241022") and dates are made of short pieces.
bool LooksLikeKey(std::string_view seg) {
  if (IsUuidShaped(seg)) return true;
  if (seg.size() < 16 || !std::all_of(seg.begin(), seg.end(), IsKeyByte)) return false;
  if (seg.size() >= 32 && HasLetterAndDigit(seg)) return true;
  std::size_t start = 0;
  while (start < seg.size()) {
    std::size_t end = seg.find_first_of("-_", start);
    if (end == std::string_view::npos) end = seg.size();
    std::string_view piece = seg.substr(start, end - start);
    if (piece.size() >= 16 && HasLetterAndDigit(piece)) return true;
    start = end + 1;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string RedactPathKeys(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::string previous;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    bool key = false;
    if (!seg.empty()) {
      // Node providers put the key right after the version ("/v2/<key>", "/v3/<key>");
      // after "key" or "token" anything is the key.
      if (previous == "key" || previous == "keys" || previous == "apikey" || previous == "api-key" ||
          previous == "api_key" || previous == "token") {
        key = true;
      } else if (previous == "v2" || previous == "v3") {
        key = seg.size() >= 8 && std::all_of(seg.begin(), seg.end(), IsKeyByte) && HasLetterAndDigit(seg);
      }
      key = key || LooksLikeKey(seg);
    }
    out.append(key ? std::string_view("[REDACTED]") : seg);
    previous = Lower(seg);
    if (slash == path.size()) break;
    out.push_back('/');
    i = slash + 1;
  }
  return out;
}

std::string RedactUrl(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  out.append(RedactPathKeys(rest));
  return out;
}

// --- connection pools of their own ---

struct ConnectionPool::State {
  explicit State(const Limits& limits)
      : handles(HandlePool::Options{
            .max_idle = static_cast<std::size_t>(std::max(0, limits.max_idle)),
            .max_age = limits.idle_timeout,
            // One connection per pair, so the pairs kept bound the idle connections.
            .max_connects_per_pair = 1,
        }),
        max_per_host(limits.max_per_host) {}

  // Waits for a slot of `key`, or for the context to end.
  base::Status Acquire(const base::Ctx& ctx, const std::string& key) {
    if (max_per_host <= 0) return base::Ok();
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    while (active[key] >= max_per_host) {
      if (auto done = ctx.err()) return base::Fail(*done);
      cv.wait(lock);
    }
    ++active[key];
    return base::Ok();
  }

  void Release(const std::string& key) {
    if (max_per_host <= 0) return;
    {
      std::lock_guard lock(mu);
      if (--active[key] <= 0) active.erase(key);
    }
    cv.notify_all();
  }

  HandlePool handles;
  const int max_per_host;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> active;  // guarded by mu
};

ConnectionPool::ConnectionPool(Limits limits) : limits_(limits), state_(std::make_unique<State>(limits_)) {
  GlobalInit();
}
ConnectionPool::~ConnectionPool() = default;

int ConnectionPool::IdleConnections() const { return state_->handles.IdleCount(); }

// --- one transfer ---

struct BodyStream::Impl {
  enum class Mode { kCollect, kCallback, kStream };

  Impl(const base::Ctx& c, Request r, Mode m) : ctx(c), request(std::move(r)), mode(m) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { Release(); }

  base::Ctx ctx;
  Request request;
  Mode mode;

  Handles handles;
  std::string host_slot;  // the pool's per-host slot held, when not empty
  bool attached = false;  // easy handle added to the multi handle
  bool on_loop = false;   // the multi handle is the shared loop's, the easy handle ours alone
  std::chrono::steady_clock::time_point head_deadline{};  // with request.head_timeout
  // The last byte from the server (or the start), for request.idle_timeout.
  std::chrono::steady_clock::time_point last_data{};
  curl_slist* header_list = nullptr;
  base::CancelRegistration wake;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  Response response;
  std::vector<Headers::Field> fields;  // of the response being received
  std::string pending;        // stream mode: received and not yet read
  std::int64_t received = 0;  // body bytes of the final response
  bool head_done = false;
  bool final_head = false;    // the head of the response that will be handed over arrived
  bool in_header_block = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<base::Error> failure;  // set by a callback or by cancellation

  base::Status Start();
  // Checks the request and sets every option on handles.easy.
  base::Status Prepare();
  void Pump(const std::function<bool()>& enough);
  void Abort(base::Error why);
  base::Status Outcome();
  void Release();
  void CaptureInfo();
  HandlePool& Handlers() { return request.pool ? request.pool->state_->handles : Pool(); }
  base::Error Describe(const base::Error& reason) const {
    return base::Errorf("{} \"{}\": {}", request.method, RedactUrl(request.url), reason);
  }

  // Under AddressRule::kLikeTheUrl: the one class of address allowed (nullopt: any), and
  // the last address refused, for the error text.
  std::optional<AddressClass> allowed_class;
  std::string start_kind;  // "a public host", "a loopback address", ...
  std::string refused;
  bool AddressAllowed(const std::string& ip);

  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address);
  static int OnPrereq(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnWrite(char* data, size_t size, size_t n, void* user);
  size_t Header(std::string_view line);
  size_t Write(std::string_view chunk);
};

namespace {

std::string_view ClassName(AddressClass c) {
  switch (c) {
    case AddressClass::kPublic: return "public";
    case AddressClass::kLoopback: return "loopback";
    case AddressClass::kPrivate: return "private";
    case AddressClass::kLinkLocal: return "link-local";
    case AddressClass::kUniqueLocal: return "unique-local";
    case AddressClass::kMulticast: return "multicast";
    case AddressClass::kUnspecified: return "unspecified";
  }
  return "unknown";
}

std::string SocketAddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

std::optional<AddressClass> ClassifyAddress(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // A zone ("fe80::1%eth0") names the interface, not the address.
  ip = ip.substr(0, ip.find('%'));
  const std::string text(ip);
  unsigned char a[16];
  auto v4 = [](const unsigned char* b) {
    if (b[0] == 127) return AddressClass::kLoopback;
    if (b[0] == 0) return AddressClass::kUnspecified;
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
        (b[0] == 100 && (b[1] & 0xC0) == 64)) {
      return AddressClass::kPrivate;
    }
    if (b[0] == 169 && b[1] == 254) return AddressClass::kLinkLocal;
    if ((b[0] & 0xF0) == 224) return AddressClass::kMulticast;
    return AddressClass::kPublic;
  };
  if (::inet_pton(AF_INET, text.c_str(), a) == 1) return v4(a);
  if (::inet_pton(AF_INET6, text.c_str(), a) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(a, a + 12, kMapped)) return v4(a + 12);
  const bool zero15 = std::all_of(a, a + 15, [](unsigned char c) { return c == 0; });
  if (zero15 && a[15] == 1) return AddressClass::kLoopback;
  if (zero15 && a[15] == 0) return AddressClass::kUnspecified;
  if (a[0] == 0xFF) return AddressClass::kMulticast;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressClass::kLinkLocal;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return AddressClass::kPrivate;
  if ((a[0] & 0xFE) == 0xFC) return AddressClass::kUniqueLocal;
  return AddressClass::kPublic;
}

bool BodyStream::Impl::AddressAllowed(const std::string& ip) {
  if (!allowed_class) return true;
  auto cls = ClassifyAddress(ip);
  const bool ok = cls && *cls == *allowed_class && *cls != AddressClass::kMulticast &&
                  *cls != AddressClass::kUnspecified;
  if (!ok) {
    refused = fmt::format("refused to connect to {} address {}: the URL names {}",
                          cls ? ClassName(*cls) : "unknown", ip, start_kind);
  }
  return ok;
}

// C callbacks: nothing here throws (formatting failures aside, which end the process).
curl_socket_t BodyStream::Impl::OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* self = static_cast<Impl*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !self->AddressAllowed(SocketAddressText(&address->addr))) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int BodyStream::Impl::OnPrereq(void* user, char* primary_ip, char*, int, int) {
  auto* self = static_cast<Impl*>(user);
  return self->AddressAllowed(primary_ip) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t BodyStream::Impl::OnHeader(char* data, size_t size, size_t n, void* user) {
  return static_cast<Impl*>(user)->Header(std::string_view(data, size * n));
}

size_t BodyStream::Impl::OnWrite(char* data, size_t size, size_t n, void* user) {
  return static_cast<Impl*>(user)->Write(std::string_view(data, size * n));
}

size_t BodyStream::Impl::Header(std::string_view line) {
  const size_t consumed = line.size();
  last_data = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): forget the last one.
    fields.clear();
    response.headers = Headers();
    response.reason.clear();
    head_done = final_head = false;
    in_header_block = true;
    std::string_view rest = base::TrimSpace(line);
    auto sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    response.status = static_cast<int>(base::ParseInt(code).value_or(0));
    if (sp != std::string_view::npos) response.reason = Trim(rest.substr(sp + 1));
    return consumed;
  }
  if (!in_header_block) return consumed;  // trailers
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    in_header_block = false;
    const int status = response.status;
    const bool interim = status >= 100 && status < 200;
    const bool redirected = request.follow_redirects && IsRedirectStatus(status) &&
                            response.headers.Has("Location");
    if (!interim && !redirected) head_done = final_head = true;
    if (redirected && request.head_timeout > base::Duration::zero()) {
      head_deadline = std::chrono::steady_clock::now() + request.head_timeout;
    }
    return consumed;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
    // An obsolete folded continuation of the previous field.
    fields.back().value += ' ';
    fields.back().value += trimmed;
  } else if (auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    fields.push_back(Headers::Field{Trim(trimmed.substr(0, colon)), Trim(trimmed.substr(colon + 1))});
  }
  response.headers = Headers(fields);
  return consumed;
}

size_t BodyStream::Impl::Write(std::string_view chunk) {
  if (failure) return CURL_WRITEFUNC_ERROR;
  last_data = std::chrono::steady_clock::now();
  head_done = true;
  received += static_cast<std::int64_t>(chunk.size());
  if (request.max_body_bytes > 0 && received > request.max_body_bytes) {
    failure = Describe(base::Error(kErrBodyTooLarge));
    return CURL_WRITEFUNC_ERROR;
  }
  switch (mode) {
    case Mode::kCollect:
      response.body.append(chunk);
      break;
    case Mode::kStream:
      pending.append(chunk);
      break;
    case Mode::kCallback: {
      base::Status st;
      try {
        st = request.on_body(chunk);
      } catch (const std::exception& e) {
        st = base::Fail(fmt::format("http body callback failed: {}", e.what()));
      }
      if (!st) {
        if (st.error().Is(kErrStopStream)) {
          response.stopped = true;
        }
        failure = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
      break;
    }
  }
  return chunk.size();
}

base::Status BodyStream::Impl::Start() {
  GlobalInit();
  if (auto bad = CheckRequest(request); !bad) return base::Fail(Describe(bad.error()));
  if (auto done = ctx.err()) return base::Fail(Describe(*done));
  if (request.pool) {
    std::string key = HostKey(request.url);
    if (auto st = request.pool->state_->Acquire(ctx, key); !st) return base::Fail(Describe(st.error()));
    host_slot = std::move(key);
  }
  handles = Handlers().Take();
  if (handles.multi == nullptr || handles.easy == nullptr) {
    return base::Fail(Describe(base::Error("failed to create a libcurl handle")));
  }
  PELTO_TRY(Prepare());
  if (curl_multi_add_handle(handles.multi, handles.easy) != CURLM_OK) {
    return base::Fail(Describe(base::Error("failed to start the transfer")));
  }
  attached = true;
  if (request.head_timeout > base::Duration::zero()) {
    head_deadline = std::chrono::steady_clock::now() + request.head_timeout;
  }
  last_data = std::chrono::steady_clock::now();
  CURLM* multi = handles.multi;
  wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  return base::Ok();
}

base::Status BodyStream::Impl::Prepare() {
  CURL* e = handles.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, g_share->handle);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Headers of a proxy's CONNECT answer are not the server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // CURLOPT_PROXY stays unset so that libcurl reads the proxy variables itself; an empty
  // one turns every proxy off.
  if (!request.proxy_from_env || request.address_rule == AddressRule::kLikeTheUrl) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (request.address_rule == AddressRule::kLikeTheUrl) {
    std::string host;
    if (CURLU* u = curl_url()) {
      char* h = nullptr;
      if (curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        host = h;
        curl_free(h);
      }
      curl_url_cleanup(u);
    }
    const auto start = ClassifyAddress(host).value_or(AddressClass::kPublic);
    allowed_class = start;
    start_kind = start == AddressClass::kPublic ? "a public host" : fmt::format("a {} address", ClassName(start));
    // A fresh connection is checked before it is opened, a kept-alive one before a
    // request goes out on it.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  }
  if (request.pool) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(request.pool->limits().idle_timeout).count();
    if (age > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(age));
  }
  if (request.decode_content) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  auto ms = [](base::Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  if (request.timeout > base::Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, ms(request.timeout)));
  }
  if (request.connect_timeout > base::Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms(request.connect_timeout)));
  }
  // Transfers pumped here check the gap between bytes themselves (Pump); libcurl's check is
  // an average speed over a window of several seconds, kept for the shared loop only.
  if (request.idle_timeout > base::Duration::zero() && on_loop) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(request.idle_timeout).count();
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(secs)));
  }
  if (request.max_body_bytes > 0) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  if (!request.user_agent.empty() && !request.headers.Has("User-Agent")) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  }

  const std::string& m = request.method;
  const bool sends_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // POST is what POSTFIELDS sends; naming it would keep it on a 303 redirect.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  for (const auto& f : request.headers) {
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  if (sends_body && !request.headers.Has("Expect")) {
    // No "Expect: 100-continue" round trip before large bodies.
    header_list = curl_slist_append(header_list, "Expect:");
  }
  if (!request.headers.Has("Content-Type") && sends_body) {
    // libcurl would otherwise claim a form body.
    header_list = curl_slist_append(header_list, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
  return base::Ok();
}

void BodyStream::Impl::Pump(const std::function<bool()>& enough) {
  while (!finished && !enough()) {
    if (auto done = ctx.err()) {
      Abort(Describe(*done));
      return;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(handles.multi, &running);
    if (mc != CURLM_OK) {
      Abort(Describe(base::Error(curl_multi_strerror(mc))));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles.easy) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished || enough()) break;
    if (failure) {  // a callback failed; libcurl reports it on the next perform
      continue;
    }
    int wait_ms = 1000;
    if (request.head_timeout > base::Duration::zero() && !final_head) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline -
                                                                             std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        Abort(Describe(base::Error::Wrap("timeout awaiting response headers", base::Error(base::kErrDeadlineExceeded))));
        return;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count() + 1));
    }
    if (request.idle_timeout > base::Duration::zero()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_data + request.idle_timeout -
                                                                             std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        Abort(Describe(base::Error::Wrap(
            fmt::format("timeout: idle timeout: no data for {}", base::FormatDuration(request.idle_timeout)),
            base::Error(base::kErrDeadlineExceeded))));
        return;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count() + 1));
    }
    curl_multi_poll(handles.multi, nullptr, 0, wait_ms, nullptr);
  }
  if (finished) {
    CaptureInfo();
    head_done = true;
    Release();
  }
}

void BodyStream::Impl::CaptureInfo() {
  if (handles.easy == nullptr) return;
  long code = 0;
  if (curl_easy_getinfo(handles.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
    response.status = static_cast<int>(code);
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(handles.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.url = effective;
  }
  long redirects = 0;
  curl_easy_getinfo(handles.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  response.redirects = static_cast<int>(redirects);
  curl_off_t head_us = 0;
  if (curl_easy_getinfo(handles.easy, CURLINFO_STARTTRANSFER_TIME_T, &head_us) == CURLE_OK) {
    response.head_time = std::chrono::microseconds(head_us);
  }
}

void BodyStream::Impl::Abort(base::Error why) {
  if (!failure) failure = std::move(why);
  finished = true;
  result = CURLE_ABORTED_BY_CALLBACK;
  Release();
}

void BodyStream::Impl::Release() {
  wake.Reset();  // waits for a wake-up that is running
  if (attached) {
    curl_multi_remove_handle(handles.multi, handles.easy);
    attached = false;
  }
  if (handles.easy != nullptr) {
    if (on_loop) {
      curl_easy_cleanup(handles.easy);
    } else {
      Handlers().Give(handles);
    }
    handles = Handles{};
  }
  if (!host_slot.empty()) {
    request.pool->state_->Release(host_slot);
    host_slot.clear();
  }
  if (header_list != nullptr) {
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }
}

base::Status BodyStream::Impl::Outcome() {
  if (failure) {
    if (failure->Is(kErrStopStream)) return base::Ok();
    return base::Fail(*failure);
  }
  if (result == CURLE_OK) return base::Ok();
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  base::Error reason(detail);
  if (!refused.empty() && (result == CURLE_COULDNT_CONNECT || result == CURLE_ABORTED_BY_CALLBACK)) {
    reason = base::Error(refused);
  }
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      reason = base::Error::Wrap("timeout: " + detail, base::Error(base::kErrDeadlineExceeded));
      break;
    case CURLE_FILESIZE_EXCEEDED:
      reason = base::Error(kErrBodyTooLarge);
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      reason = base::Error(fmt::format("stopped after {} redirects", request.max_redirects));
      break;
    default:
      break;
  }
  return base::Fail(Describe(reason.WithDetail(TransportError{static_cast<int>(result)})));
}

// --- the shared transfer loop ---

namespace {

// One thread and one multi handle drive every asynchronous transfer of the process, so a
// caller with many requests in flight holds no thread per request. The multi handle keeps
// the connection cache, so kept-alive connections are reused across callers.
//
// The loop is driven by events: libcurl names the sockets it waits on and its next timeout,
// the loop waits on them with epoll and hands libcurl only the sockets that became ready
// and the timers that expired. A pass thus costs the transfers that have something to do,
// not every transfer pending: hundreds of requests waiting on a slow server cost nothing
// while they wait. New transfers and cancelled contexts come in through queues and an
// eventfd, for the same reason: no pass scans the pending transfers.
class TransferLoop {
 public:
  using Done = std::function<void(base::Result<Response>)>;

  static TransferLoop& Get() {
    // Never destroyed: completions may still run while the process exits.
    static TransferLoop* loop = new TransferLoop();
    return *loop;
  }

  void Submit(std::unique_ptr<BodyStream::Impl> t, Done done) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(Pending{std::move(t), std::move(done)});
    }
    Wake();
  }

  // From a context's cancel callback, on any thread. `easy` may have finished (and its
  // address been reused) by the time the loop looks: the loop checks the context again.
  void Cancel(CURL* easy) {
    {
      std::lock_guard lock(mu_);
      cancelled_.push_back(easy);
    }
    Wake();
  }

  CURLM* multi() const { return multi_; }

 private:
  struct Pending {
    std::unique_ptr<BodyStream::Impl> transfer;
    Done done;
  };

  TransferLoop()
      : multi_(curl_multi_init()),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (multi_ == nullptr || epoll_ < 0 || wake_ < 0) {
      // Without them no asynchronous transfer could ever end; nothing sensible is left.
      logger::Error("net: cannot start the transfer loop", {{"error", std::string(std::strerror(errno))}});
      std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &TransferLoop::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &TransferLoop::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    std::thread([this] {
      base::NameThisThread("http transfers");
      Run();
    }).detach();
  }

  void Wake() {
    const std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the eventfd readable: nothing lost.
    (void)!::write(wake_, &one, sizeof one);
  }

  // libcurl's wish for socket `s`: watch it for reading, writing, both, or no more.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* loop = static_cast<TransferLoop*>(self);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
    // A descriptor number libcurl closed and opened again may or may not still be in the set.
    if (::epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  // libcurl's next timeout: -1 none, 0 at once.
  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    auto* loop = static_cast<TransferLoop*>(self);
    if (timeout_ms < 0) {
      loop->timer_.reset();
    } else {
      loop->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Hands the result to its caller; the transfer is gone from libcurl and from active_.
  static void Complete(Pending p, base::Result<Response> result) {
    p.transfer.reset();
    try {
      p.done(std::move(result));
    } catch (...) {
      // A completion must not take the loop down with it; its caller owns the failure.
    }
  }

  void Finish(CURL* easy, std::optional<base::Error> forced) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    Pending p = std::move(it->second);
    active_.erase(it);
    BodyStream::Impl& t = *p.transfer;
    if (forced) {
      t.Abort(std::move(*forced));
    } else {
      t.CaptureInfo();
      t.finished = true;
      t.Release();
    }
    base::Status outcome = t.Outcome();
    base::Result<Response> result =
        outcome ? base::Result<Response>(std::move(t.response)) : base::Result<Response>(std::unexpected(outcome.error()));
    Complete(std::move(p), std::move(result));
  }

  void Start(Pending p) {
    CURL* easy = p.transfer->handles.easy;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      p.transfer->Release();
      base::Error e = p.transfer->Describe(base::Error("failed to start the transfer"));
      Complete(std::move(p), base::Fail(std::move(e)));
      return;
    }
    p.transfer->attached = true;
    auto it = active_.emplace(easy, std::move(p)).first;
    // A context that ended before the transfer got here queued its handle when nothing
    // could find it yet.
    if (it->second.transfer->ctx.done()) {
      BodyStream::Impl& t = *it->second.transfer;
      Finish(easy, t.Describe(*t.ctx.err()));
    }
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      it->second.transfer->result = msg->data.result;
      Finish(easy, std::nullopt);
    }
  }

  int WaitMs() const {
    if (!timer_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

  void Run() {
    std::array<epoll_event, 256> events{};
    int running = 0;
    while (true) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), WaitMs());
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        const std::uint32_t got = events[static_cast<std::size_t>(i)].events;
        if (fd == wake_) {
          woken = true;
          continue;
        }
        int mask = 0;
        if ((got & EPOLLIN) != 0) mask |= CURL_CSELECT_IN;
        if ((got & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
        if ((got & (EPOLLERR | EPOLLHUP)) != 0) mask |= CURL_CSELECT_ERR;
        // A socket that an earlier completion of this pass closed is unknown to libcurl,
        // which ignores it.
        curl_multi_socket_action(multi_, fd, mask, &running);
        Collect();
      }
      if (timer_ && std::chrono::steady_clock::now() >= *timer_) {
        timer_.reset();  // libcurl sets the next one during the call
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        Collect();
      }
      if (woken) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        std::deque<Pending> fresh;
        std::vector<CURL*> cancelled;
        {
          std::lock_guard lock(mu_);
          fresh.swap(incoming_);
          cancelled.swap(cancelled_);
        }
        for (auto& p : fresh) Start(std::move(p));
        for (CURL* easy : cancelled) {
          auto it = active_.find(easy);
          if (it == active_.end() || !it->second.transfer->ctx.done()) continue;
          BodyStream::Impl& t = *it->second.transfer;
          Finish(easy, t.Describe(*t.ctx.err()));
        }
      }
    }
  }

  CURLM* const multi_;
  const int epoll_;
  const int wake_;  // eventfd: new transfers or cancellations queued
  std::mutex mu_;
  std::deque<Pending> incoming_;   // guarded by mu_
  std::vector<CURL*> cancelled_;   // guarded by mu_
  std::unordered_map<CURL*, Pending> active_;  // loop thread only
  std::optional<std::chrono::steady_clock::time_point> timer_;  // loop thread only
};

}  // namespace

void DoAsync(const base::Ctx& ctx, Request request, std::function<void(base::Result<Response>)> done) {
  GlobalInit();
  request.on_body = nullptr;
  auto t = std::make_unique<BodyStream::Impl>(ctx, std::move(request), BodyStream::Impl::Mode::kCollect);
  auto fail = [&](base::Error e) { done(base::Fail(t->Describe(e))); };
  if (auto bad = CheckRequest(t->request); !bad) return fail(bad.error());
  if (auto over = ctx.err()) return fail(*over);
  TransferLoop& loop = TransferLoop::Get();
  t->handles = Handles{loop.multi(), curl_easy_init()};
  t->on_loop = true;
  if (t->handles.easy == nullptr) {
    t->handles = Handles{};
    return fail(base::Error("failed to create a libcurl handle"));
  }
  if (auto st = t->Prepare(); !st) {
    t->Release();
    return done(base::Fail(st.error()));
  }
  CURL* easy = t->handles.easy;
  t->wake = ctx.OnCancel([&loop, easy] { loop.Cancel(easy); });
  loop.Submit(std::move(t), std::move(done));
}

// --- public face ---

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

const Response& BodyStream::response() const { return impl_->response; }

base::Result<std::optional<std::string>> BodyStream::Next() {
  Impl& t = *impl_;
  if (t.pending.empty()) t.Pump([&t] { return !t.pending.empty(); });
  if (!t.pending.empty()) {
    std::string chunk = std::move(t.pending);
    t.pending.clear();
    return std::optional<std::string>(std::move(chunk));
  }
  PELTO_TRY(t.Outcome());
  return std::optional<std::string>();
}

base::Result<std::string> BodyStream::ReadAll() {
  std::string all;
  while (true) {
    PELTO_ASSIGN_OR_RETURN(auto chunk, Next());
    if (!chunk) return all;
    all += *chunk;
  }
}

void BodyStream::Close() {
  Impl& t = *impl_;
  if (!t.finished) {
    t.Abort(base::Error(kErrStopStream));
  }
  t.pending.clear();
}

base::Result<BodyStream> Open(const base::Ctx& ctx, Request request) {
  request.on_body = nullptr;
  auto impl = std::make_unique<BodyStream::Impl>(ctx, std::move(request), BodyStream::Impl::Mode::kStream);
  PELTO_TRY(impl->Start());
  BodyStream::Impl& t = *impl;
  t.Pump([&t] { return t.head_done; });
  if (!t.finished) {
    t.CaptureInfo();
  } else if (!t.final_head) {
    PELTO_TRY(t.Outcome());
  }
  // A transfer that failed after its head arrived (a short body cut off at once) still
  // hands over what it received; Next() reports the failure after the last piece.
  return BodyStream(std::move(impl));
}

BodyStream BodyStreamFromString(Response head, std::string body) {
  auto impl = std::make_unique<BodyStream::Impl>(base::Ctx::Background(), Request{}, BodyStream::Impl::Mode::kStream);
  impl->response = std::move(head);
  impl->received = static_cast<std::int64_t>(body.size());
  impl->pending = std::move(body);
  impl->head_done = impl->final_head = impl->finished = true;
  return BodyStream(std::move(impl));
}

base::Result<Response> Do(const base::Ctx& ctx, const Request& request) {
  auto mode = request.on_body ? BodyStream::Impl::Mode::kCallback : BodyStream::Impl::Mode::kCollect;
  BodyStream::Impl t(ctx, request, mode);
  PELTO_TRY(t.Start());
  t.Pump([] { return false; });
  PELTO_TRY(t.Outcome());
  return std::move(t.response);
}

base::Result<Response> Get(const base::Ctx& ctx, std::string url, Headers headers) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return Do(ctx, r);
}

base::Result<Response> Post(const base::Ctx& ctx, std::string url, std::string content_type,
                            std::string body, Headers headers) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return Do(ctx, r);
}

}  // namespace pelto::net
