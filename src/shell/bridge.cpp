#include "shell/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/beneath.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "shell/http_server.h"

namespace pelto::shell {
namespace {

// The page may load its own scripts, styles, images and fonts and talk to its own
// origin; nothing inline runs and nothing can frame it.
constexpr const char* kPageCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' blob:; connect-src 'self'; worker-src 'self' blob:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Stored files are the user's: an HTML file among them must not run as the page.
constexpr const char* kFilesCsp = "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";

constexpr const char* kTokenHeader = "X-Pelto-Token";

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

HttpResponse JsonReply(int status, const base::Json& body) {
  HttpResponse res;
  res.status = status;
  res.Set("Content-Type", "application/json");
  res.body = base::Dump(body);
  return res;
}

HttpResponse ErrorReply(int status, std::string_view text) { return JsonReply(status, base::Json{{"error", std::string(text)}}); }

std::string CookieValue(const HttpRequest& req, std::string_view name) {
  for (std::string_view all : req.Values("Cookie")) {
    while (!all.empty()) {
      auto semi = all.find(';');
      std::string_view part = base::TrimSpace(all.substr(0, semi));
      all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
  }
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`; a '%' without two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    }
  }
  return {};
}

// Splits the raw request path below a route into decoded segments. Fails (403) on
// anything that could leave the folder: "." or ".." segments, encoded or raw
// backslashes, encoded slashes and NUL bytes.
std::optional<std::vector<std::string>> FileSegments(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    auto slash = raw.find('/');
    std::string_view seg = raw.substr(0, slash);
    raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash + 1);
    if (seg.empty()) continue;
    std::string decoded;
    for (size_t i = 0; i < seg.size(); ++i) {
      char c = seg[i];
      if (c == '%') {
        if (i + 2 >= seg.size()) return std::nullopt;
        int hi = HexValue(seg[i + 1]), lo = HexValue(seg[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
      decoded.push_back(c);
    }
    if (decoded == "." || decoded == "..") return std::nullopt;
    out.push_back(std::move(decoded));
  }
  return out;
}

HttpResponse ServeFile(const FileRoute& route, std::string_view raw_path) {
  auto fail = [](int status, std::string_view text) {
    auto res = ErrorReply(status, text);
    res.Set("Content-Security-Policy", kFilesCsp);
    return res;
  };
  // The route itself must stand as written ("/%66iles/x" decodes to the route too).
  if (!raw_path.starts_with(route.route + "/")) return fail(403, "forbidden path");
  raw_path.remove_prefix(route.route.size());
  // A name with a slash after it names a folder, and folders are not served.
  if (raw_path.ends_with('/')) return fail(404, "not found");
  auto segments = FileSegments(raw_path);
  if (!segments) return fail(403, "forbidden path");
  // Segments hold no "/" (FileSegments refuses an encoded one), so joined they name the
  // same path. Opened beneath the folder's descriptor: a folder swapped for a link
  // between two requests, or during one, cannot lead out.
  std::string relative;
  for (const auto& seg : *segments) {
    if (!relative.empty()) relative += '/';
    relative += seg;
  }
  if (relative.empty()) return fail(404, "not found");
  auto opened = base::OpenFileBeneath(route.root, relative);
  if (!opened) {
    const base::FsError* err = opened.error().As<base::FsError>();
    if (err != nullptr && err->code == EXDEV) return fail(403, "forbidden path");
    return fail(404, "not found");
  }
  HttpResponse res;
  res.Set("Content-Type", std::string(ContentTypeFor(segments->back())));
  res.Set("Content-Security-Policy", kFilesCsp);
  res.file = std::make_shared<HttpFile>(opened->fd.release(), opened->size);
  return res;
}

bool IsLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// The page's end of an event stream: one frame per event, in emit order.
class EventStream final : public HttpStream {
 public:
  EventStream(EventHub& hub, std::shared_ptr<EventHub::Subscription> sub) : hub_(hub), sub_(std::move(sub)) {}

  void SetWake(std::function<void()> wake) override { sub_->SetWake(std::move(wake)); }

  bool Pull(std::string& out) override {
    if (!greeted_) {
      greeted_ = true;
      out += "retry: 1000\n: connected\n\n";
    }
    // Bounded per write, so one busy stream cannot hold a large buffer.
    while (out.size() < 256 * 1024) {
      auto ev = sub_->Next(std::chrono::milliseconds(0));
      if (!ev) break;
      out += "event: ";
      out += ev->name;
      out += "\ndata: ";
      out += ev->data;
      out += "\n\n";
    }
    return !sub_->closed();
  }

  // A comment now and then finds a page that has gone away.
  std::string_view Heartbeat() const override { return ": ping\n\n"; }

  void Close() override {
    sub_->SetWake(nullptr);
    hub_.Unsubscribe(sub_);
  }

 private:
  EventHub& hub_;
  std::shared_ptr<EventHub::Subscription> sub_;
  bool greeted_ = false;
};

}  // namespace

base::Result<std::pair<std::string, int>> ParseBridgeAddress(std::string_view address) {
  address = base::TrimSpace(address);
  std::string_view host = "127.0.0.1";
  std::string_view port_text = address;
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (host.empty()) host = "127.0.0.1";
  }
  if (!IsLoopbackHost(host)) {
    return base::Fail(fmt::format("bridge address {} is not a loopback address (only 127.0.0.1 is served)", address));
  }
  int port = 0;
  if (!port_text.empty()) {
    auto n = base::ParseInt(port_text);
    if (!n || *n < 0 || *n > 65535) return base::Fail(fmt::format("invalid bridge port: {}", port_text));
    port = static_cast<int>(*n);
  }
  return std::pair<std::string, int>{"127.0.0.1", port};
}

Bridge::Bridge(const binder::Binder& binder, EventHub& events, BridgeOptions options)
    : binder_(binder), events_(events), options_(std::move(options)) {
  token_ = base::HexEncode(base::RandomBytes(32));
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  root_ctx_ = ctx;
  cancel_ = cancel;
}

Bridge::~Bridge() { Stop(); }

std::string Bridge::Origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Bridge::PageUrl(std::string_view page) const {
  return fmt::format("{}{}#token={}", Origin(), page, token_);
}

std::string Bridge::CookieName() const { return fmt::format("pelto_files_{}", port_); }

base::Status Bridge::Start() {
  if (started_) return base::Ok();
  PELTO_ASSIGN_OR_RETURN(auto addr, ParseBridgeAddress(options_.address));
  // The server sizes its connection cap from the descriptor limit: the whole of it.
  RaiseDescriptorLimit();
  HttpServerOptions o;
  o.body_bytes = kBridgeBodyLimit;
  o.default_headers = {
      {"Content-Security-Policy", kPageCsp},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
  };
  o.screen = [this](const HttpRequest& head) { return Screen(head); };
  o.handler = [this](HttpRequest&& request) { return Handle(std::move(request)); };
  o.quick_handler = [this](HttpRequest& request) { return HandleQuick(request); };
  o.refusal = [](int status, std::string_view text) { return ErrorReply(status, text); };
  server_ = std::make_unique<HttpServer>(std::move(o));
  auto port = server_->Start(addr.first, addr.second);
  if (!port) {
    server_.reset();
    return base::Fail(addr.second == 0 ? std::string("failed to bind the bridge to 127.0.0.1")
                                       : fmt::format("failed to bind the bridge to 127.0.0.1:{}", addr.second));
  }
  port_ = *port;
  host_ = fmt::format("127.0.0.1:{}", port_);
  started_ = true;
  return base::Ok();
}

void Bridge::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  cancel_();
  events_.Close();
  server_->Stop();
}

std::optional<HttpResponse> Bridge::Screen(const HttpRequest& head) const {
  // DNS rebinding: a foreign name resolving to 127.0.0.1 still carries its own Host. A
  // second Host (or Origin) header could be read by something else than this check.
  auto host = head.Single("Host");
  if (!host || *host != host_) return ErrorReply(403, "forbidden host");
  auto origins = head.Values("Origin");
  if (origins.size() > 1 || (origins.size() == 1 && origins[0] != Origin())) return ErrorReply(403, "forbidden origin");
  std::string path = PercentDecode(head.Path());
  const FileRoute* files = nullptr;
  for (const auto& r : options_.file_routes) {
    if (path == r.route || path.starts_with(r.route + "/")) files = &r;
  }
  bool needs_token = files != nullptr || path == "/call" || path == "/events" || path == "/session";
  if (needs_token) {
    std::string given;
    if (files != nullptr) {
      // The cookie only: a link or <img> carries it, and nothing else is needed there.
      given = CookieValue(head, CookieName());
    } else {
      if (auto header = head.Single(kTokenHeader)) given = std::string(*header);
      if (given.empty() && path == "/events") given = QueryValue(head.Query(), "token");
    }
    if (given.empty() || !ConstantTimeEqual(given, token_)) return ErrorReply(401, "missing or wrong token");
  }
  // A transfer coding other than plain chunked would leave the body's end to guesswork,
  // and whatever is left over would be read as a next request.
  auto codings = head.Values("Transfer-Encoding");
  if (codings.size() > 1 || (codings.size() == 1 && !base::EqualFoldAscii(base::TrimSpace(codings[0]), "chunked"))) {
    return ErrorReply(400, "bad request");
  }
  // Only a call carries a body; anything else that announces one is refused before a
  // byte of it is read.
  if (!(head.method == "POST" && path == "/call")) {
    auto length = head.Values("Content-Length");
    bool has_body = !head.Values("Transfer-Encoding").empty() ||
                    std::any_of(length.begin(), length.end(), [](std::string_view v) { return base::TrimSpace(v) != "0"; });
    if (has_body) return ErrorReply(413, "request body too large");
  }
  return std::nullopt;
}

HttpResponse Bridge::Handle(HttpRequest&& request) {
  std::string path = PercentDecode(request.Path());
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (request.method == "POST" && path == "/call") return CallMethod(std::move(request));
  if (request.method == "POST" && path == "/session") return Session();
  if (get && path == "/events") return OpenEvents();
  for (const auto& r : options_.file_routes) {
    if (get && path.starts_with(r.route + "/")) return ServeFile(r, request.Path());
  }
  if (get) return ServeAsset(path);
  return ErrorReply(404, "not found");
}

std::optional<HttpResponse> Bridge::HandleQuick(HttpRequest& request) {
  // Only small calls are looked at here: a declined call's body is parsed again on the
  // worker, which must stay cheap next to the call.
  constexpr std::size_t kQuickBody = 4096;
  if (request.method != "POST" || request.body.size() > kQuickBody || PercentDecode(request.Path()) != "/call") {
    return std::nullopt;
  }
  auto body = base::ParseJson(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  auto id = body->find("id");
  if (id == body->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xffffffffu ||
      !binder_.NonBlocking(static_cast<std::uint32_t>(id->get<std::uint64_t>()))) {
    return std::nullopt;
  }
  return CallMethod(std::move(request), std::move(*body));
}

HttpResponse Bridge::CallMethod(HttpRequest&& request) {
  auto body = base::ParseJson(request.body);
  if (!body) return ErrorReply(400, body.error().message());
  return CallMethod(std::move(request), std::move(*body));
}

HttpResponse Bridge::CallMethod(HttpRequest&& request, base::Json body_json) {
  // The text is parsed: the call needs only the arguments from here on.
  std::string().swap(request.body);
  base::Json* body = &body_json;
  if (!body->is_object()) return ErrorReply(400, "the body must be a JSON object");
  const base::Json* id = nullptr;
  if (auto it = body->find("id"); it != body->end()) id = &*it;
  if (id == nullptr || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xffffffffu) {
    return ErrorReply(400, "\"id\" must be a method number");
  }
  base::Json args = base::Json::array();
  if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = std::move(*it);
  // The call ends when its page goes away (its connection closes) or the bridge stops.
  auto [ctx, cancel] = base::WithCancel(request.ctx);
  auto stopping = root_ctx_.OnCancel(cancel);
  // The result's text goes straight into the reply's envelope.
  HttpResponse res;
  res.body = R"({"result":)";
  auto called = binder_.CallInto(ctx, static_cast<std::uint32_t>(id->get<std::uint64_t>()), args, res.body);
  cancel();
  if (!called) {
    int status = called.error().Is(binder::kErrUnknownMethod) ? 404 : 200;
    return ErrorReply(status, called.error().message());
  }
  res.body += '}';
  res.status = 200;
  res.Set("Content-Type", "application/json");
  return res;
}

HttpResponse Bridge::Session() const {
  HttpResponse res;
  res.status = 204;
  for (const auto& r : options_.file_routes) {
    res.headers.push_back({"Set-Cookie", fmt::format("{}={}; Path={}; HttpOnly; SameSite=Strict", CookieName(), token_, r.route)});
  }
  return res;
}

HttpResponse Bridge::OpenEvents() {
  HttpResponse res;
  res.Set("Content-Type", "text/event-stream");
  res.Set("X-Accel-Buffering", "no");
  res.stream = std::make_shared<EventStream>(events_, events_.Subscribe());
  return res;
}

HttpResponse Bridge::ServeAsset(std::string_view path) const {
  const std::string_view* data = options_.assets ? options_.assets->Find(std::string(path)) : nullptr;
  if (data == nullptr) return ErrorReply(404, "not found");
  std::string_view name = path.empty() || path.back() == '/' ? std::string_view("index.html") : path;
  HttpResponse res;
  res.Set("Content-Type", std::string(ContentTypeFor(std::string(name))));
  res.body.assign(data->data(), data->size());
  return res;
}

}  // namespace pelto::shell
