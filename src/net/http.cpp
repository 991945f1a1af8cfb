#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text.h"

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

class HandlePool {
 public:
  Handles Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return Handles{curl_multi_init(), curl_easy_init()};
  }

  void Give(Handles h) {
    curl_easy_reset(h.easy);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<Handles> idle_;
};

HandlePool& Pool() {
  static HandlePool* pool = new HandlePool();  // never destroyed: threads may outlive main
  return *pool;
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
  out.append(rest);
  return out;
}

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
  bool attached = false;  // easy handle added to the multi handle
  bool on_loop = false;   // the multi handle is the shared loop's, the easy handle ours alone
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
  base::Error Describe(const base::Error& reason) const {
    return base::Errorf("{} \"{}\": {}", request.method, RedactUrl(request.url), reason);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnWrite(char* data, size_t size, size_t n, void* user);
  size_t Header(std::string_view line);
  size_t Write(std::string_view chunk);
};

size_t BodyStream::Impl::OnHeader(char* data, size_t size, size_t n, void* user) {
  return static_cast<Impl*>(user)->Header(std::string_view(data, size * n));
}

size_t BodyStream::Impl::OnWrite(char* data, size_t size, size_t n, void* user) {
  return static_cast<Impl*>(user)->Write(std::string_view(data, size * n));
}

size_t BodyStream::Impl::Header(std::string_view line) {
  const size_t consumed = line.size();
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
  handles = Pool().Take();
  if (handles.multi == nullptr || handles.easy == nullptr) {
    return base::Fail(Describe(base::Error("failed to create a libcurl handle")));
  }
  PELTO_TRY(Prepare());
  if (curl_multi_add_handle(handles.multi, handles.easy) != CURLM_OK) {
    return base::Fail(Describe(base::Error("failed to start the transfer")));
  }
  attached = true;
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
  // CURLOPT_PROXY stays unset so that libcurl reads the proxy variables itself.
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
  if (request.idle_timeout > base::Duration::zero()) {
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
    curl_multi_poll(handles.multi, nullptr, 0, 1000, nullptr);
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
      Pool().Give(handles);
    }
    handles = Handles{};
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
    curl_multi_wakeup(multi_);
  }

  CURLM* multi() const { return multi_; }

 private:
  struct Pending {
    std::unique_ptr<BodyStream::Impl> transfer;
    Done done;
  };

  TransferLoop() : multi_(curl_multi_init()) {
    std::thread([this] { Run(); }).detach();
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
    p.transfer.reset();
    try {
      p.done(std::move(result));
    } catch (...) {
      // A completion must not take the loop down with it; its caller owns the failure.
    }
  }

  void Run() {
    while (true) {
      std::deque<Pending> fresh;
      {
        std::lock_guard lock(mu_);
        fresh.swap(incoming_);
      }
      for (auto& p : fresh) {
        CURL* easy = p.transfer->handles.easy;
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          p.transfer->Release();
          base::Error e = p.transfer->Describe(base::Error("failed to start the transfer"));
          p.done(base::Fail(std::move(e)));
          continue;
        }
        p.transfer->attached = true;
        active_.emplace(easy, std::move(p));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it != active_.end()) it->second.transfer->result = msg->data.result;
        Finish(msg->easy_handle, std::nullopt);
      }
      std::vector<CURL*> cancelled;
      for (auto& [easy, p] : active_) {
        if (p.transfer->ctx.done()) cancelled.push_back(easy);
      }
      for (CURL* easy : cancelled) {
        auto& t = *active_.at(easy).transfer;
        Finish(easy, t.Describe(*t.ctx.err()));
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* const multi_;
  std::mutex mu_;
  std::deque<Pending> incoming_;  // guarded by mu_
  std::unordered_map<CURL*, Pending> active_;  // loop thread only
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
  CURLM* multi = loop.multi();
  t->wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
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
