#include "shell/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include <httplib.h>

#include "base/encoding.h"
#include "base/text.h"
#include "shell/task_queue.h"

namespace pelto::shell {
namespace {

namespace fs = std::filesystem;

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

void JsonReply(httplib::Response& res, int status, const base::Json& body) {
  res.status = status;
  res.set_content(base::Dump(body), "application/json");
}

void ErrorReply(httplib::Response& res, int status, std::string_view text) {
  JsonReply(res, status, base::Json{{"error", std::string(text)}});
}

std::string CookieValue(const httplib::Request& req, std::string_view name) {
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view all = header;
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

bool Within(const fs::path& root, const fs::path& p) {
  auto r = root.native();
  auto s = p.native();
  if (!r.empty() && r.back() != '/') r.push_back('/');
  return s.size() >= r.size() && s.compare(0, r.size(), r) == 0;
}

void ServeFile(const FileRoute& route, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Content-Security-Policy", kFilesCsp);
  std::string_view raw = req.target;
  raw = raw.substr(0, raw.find('?'));
  // The route itself must stand as written ("/%66iles/x" decodes to the route too).
  if (!raw.starts_with(route.route + "/")) return ErrorReply(res, 403, "forbidden path");
  raw.remove_prefix(route.route.size());
  auto segments = FileSegments(raw);
  if (!segments) return ErrorReply(res, 403, "forbidden path");
  std::error_code ec;
  fs::path root = fs::canonical(route.root, ec);
  if (ec) return ErrorReply(res, 404, "not found");
  fs::path p = root;
  for (const auto& s : *segments) p /= s;
  fs::path real = fs::canonical(p, ec);
  if (ec) return ErrorReply(res, 404, "not found");
  // A symbolic link inside the folder may not lead out of it.
  if (!Within(root, real)) return ErrorReply(res, 403, "forbidden path");
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrorReply(res, 404, "not found");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ErrorReply(res, 404, "not found");
  }
  auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  res.set_content_provider(static_cast<size_t>(st.st_size), std::string(ContentTypeFor(real.filename().native())),
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buf[64 * 1024];
                             size_t want = std::min(length, sizeof(buf));
                             ssize_t n = ::pread(*file, buf, want, static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buf, static_cast<size_t>(n));
                           });
}

bool IsLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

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

Bridge::Bridge(const Binder& binder, EventHub& events, BridgeOptions options)
    : binder_(binder), events_(events), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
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

bool Bridge::Authorized(const void* request, bool allow_query, bool allow_cookie) const {
  const auto& req = *static_cast<const httplib::Request*>(request);
  std::string given = req.get_header_value(kTokenHeader);
  if (given.empty() && allow_query) given = req.get_param_value("token");
  if (given.empty() && allow_cookie) given = CookieValue(req, CookieName());
  return !given.empty() && ConstantTimeEqual(given, token_);
}

base::Status Bridge::Start() {
  if (started_) return base::Ok();
  PELTO_ASSIGN_OR_RETURN(auto addr, ParseBridgeAddress(options_.address));
  server_->new_task_queue = [] { return new GrowingTaskQueue(); };
  server_->set_payload_max_length(512u << 20);
  // The library's default adds SO_REUSEPORT, which would let a second process bind the
  // same port and receive a share of the page's requests.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server_->set_keep_alive_max_count(std::numeric_limits<size_t>::max() / 2);
  Routes();
  int port = addr.second;
  if (port == 0) {
    port = server_->bind_to_any_port(addr.first);
    if (port < 0) return base::Fail("failed to bind the bridge to 127.0.0.1");
  } else if (!server_->bind_to_port(addr.first, port)) {
    return base::Fail(fmt::format("failed to bind the bridge to 127.0.0.1:{}", port));
  }
  port_ = port;
  host_ = fmt::format("127.0.0.1:{}", port_);
  started_ = true;
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listener_done_ = true;
  });
  return base::Ok();
}

void Bridge::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  cancel_();
  events_.Close();
  // The library ignores stop() until its loop runs: a stop right after the start would
  // leave the loop waiting for a connection forever.
  while (!server_->is_running() && !listener_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

void Bridge::Routes() {
  auto& s = *server_;
  s.set_default_headers({
      {"Content-Security-Policy", kPageCsp},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
  });

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // DNS rebinding: a foreign name resolving to 127.0.0.1 still carries its own Host.
    if (!req.has_header("Host") || req.get_header_value("Host") != host_) {
      ErrorReply(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != Origin()) {
      ErrorReply(res, 403, "forbidden origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool is_file = false;
    for (const auto& r : options_.file_routes) {
      if (req.path == r.route || req.path.starts_with(r.route + "/")) is_file = true;
    }
    bool needs_token = is_file || req.path == "/call" || req.path == "/events" || req.path == "/session";
    if (needs_token && !Authorized(&req, req.path == "/events", is_file)) {
      ErrorReply(res, 401, "missing or wrong token");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Post("/call", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = base::ParseJson(req.body);
    if (!body) return ErrorReply(res, 400, body.error().message());
    if (!body->is_object()) return ErrorReply(res, 400, "the body must be a JSON object");
    const base::Json* id = nullptr;
    if (auto it = body->find("id"); it != body->end()) id = &*it;
    if (id == nullptr || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xffffffffu) {
      return ErrorReply(res, 400, "\"id\" must be a method number");
    }
    base::Json args = base::Json::array();
    if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = std::move(*it);
    auto [ctx, cancel] = base::WithCancel(root_ctx_);
    auto result = binder_.Call(ctx, static_cast<std::uint32_t>(id->get<std::uint64_t>()), args);
    cancel();
    if (!result) {
      int status = result.error().Is(kErrUnknownMethod) ? 404 : 200;
      return ErrorReply(res, status, result.error().message());
    }
    JsonReply(res, 200, base::Json{{"result", std::move(*result)}});
  });

  s.Post("/session", [this](const httplib::Request&, httplib::Response& res) {
    for (const auto& r : options_.file_routes) {
      res.set_header("Set-Cookie", fmt::format("{}={}; Path={}; HttpOnly; SameSite=Strict", CookieName(), token_, r.route));
    }
    res.status = 204;
  });

  s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = events_.Subscribe();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, first = true](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            std::string hello = "retry: 1000\n: connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          auto ev = sub->Next(std::chrono::seconds(15));
          if (ev) {
            std::string frame = "event: " + ev->name + "\ndata: " + ev->data + "\n\n";
            return sink.write(frame.data(), frame.size());
          }
          if (sub->closed()) {
            sink.done();
            return true;
          }
          // A comment now and then finds a page that has gone away.
          std::string ping = ": ping\n\n";
          return sink.write(ping.data(), ping.size());
        },
        [this, sub](bool) { events_.Unsubscribe(sub); });
  });

  for (const auto& r : options_.file_routes) {
    auto handler = [r](const httplib::Request& req, httplib::Response& res) { ServeFile(r, req, res); };
    s.Get(r.route + "/.*", handler);
  }

  s.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string_view* data = options_.assets ? options_.assets->Find(req.path) : nullptr;
    if (data == nullptr) return ErrorReply(res, 404, "not found");
    std::string name = req.path.empty() || req.path.back() == '/' ? "index.html" : req.path;
    res.set_content(data->data(), data->size(), std::string(ContentTypeFor(name)).c_str());
  });
}

}  // namespace pelto::shell
