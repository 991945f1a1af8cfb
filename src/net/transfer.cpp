/*
 * Runs one HTTP transfer on a libcurl multi and easy handle pair. Start takes a host slot and a
 * pair, has Prepare set the options and attaches the easy handle; Pump then drives libcurl until
 * its caller has enough or the transfer ends, while static callbacks route headers and body bytes
 * into this object. Callbacks and Abort record a cause in failure, which Outcome prefers to
 * libcurl's result code. Release gives back whatever is held and may run repeatedly, since it
 * clears each thing it lets go.
 */
#include "net/internal/transfer.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/text.h"
#include "net/internal/address.h"
#include "net/internal/headers.h"

namespace pelto::net {
namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

using internal::ClassName;
using internal::SocketAddressText;

bool BodyStream::Impl::AddressAllowed(const std::string& ip) {
  if (!allowed_class) return true;
  auto cls = ClassifyAddress(ip);
  // Multicast and unspecified addresses are refused even when the URL itself names one, and so is
  // an address without a class.
  const bool ok = cls && *cls == *allowed_class && *cls != AddressClass::kMulticast &&
                  *cls != AddressClass::kUnspecified;
  if (!ok) {
    // Kept for Outcome, which puts this text in place of libcurl's general connection error.
    refused = fmt::format("refused to connect to {} address {}: the URL names {}",
                          cls ? ClassName(*cls) : "unknown", ip, start_kind);
  }
  return ok;
}

// C callbacks: nothing here throws (formatting failures aside, which end the process).
curl_socket_t BodyStream::Impl::OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* self = static_cast<Impl*>(user);
  // Called with the resolved address of each connection attempt, so it also covers redirect
  // targets and names with several addresses.
  if (purpose == CURLSOCKTYPE_IPCXN && !self->AddressAllowed(SocketAddressText(&address->addr))) {
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process executes.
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
  // libcurl fails the transfer when a callback returns another length, so ignored lines report
  // their full size too.
  const size_t consumed = line.size();
  last_data = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): forget the last one.
    fields.clear();
    response.headers = Headers();
    response.reason.clear();
    head_done = final_head = false;
    in_header_block = true;
    // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". "HTTP/2 200" has no second
    // space, so its reason stays empty; a code that does not parse becomes 0.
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
    const bool redirected = request.follow_redirects && internal::IsRedirectStatus(status) &&
                            response.headers.Has("Location");
    // After an interim answer or a redirect that will be followed, another head is still to come.
    // A redirect status without Location is final.
    if (!interim && !redirected) head_done = final_head = true;
    // Each followed redirect gets a full head_timeout for the next response; an interim 1xx leaves
    // the deadline as it was.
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
    fields.push_back(Headers::Field{.name = Trim(trimmed.substr(0, colon)), .value = Trim(trimmed.substr(colon + 1))});
  }
  // Rebuilt after each line so that the blank line's check for Location sees the fields received
  // so far.
  response.headers = Headers(fields);
  return consumed;
}

size_t BodyStream::Impl::Write(std::string_view chunk) {
  // Takes no more data once a cause is recorded, so the first failure is the one reported.
  if (failure) return CURL_WRITEFUNC_ERROR;
  last_data = std::chrono::steady_clock::now();
  head_done = true;
  received += static_cast<std::int64_t>(chunk.size());
  // Counts bytes as libcurl delivers them, after any content decoding, so a small compressed body
  // that expands too far is caught. Exactly the limit is allowed, and 0 means no limit.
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
      // An exception must not unwind through libcurl's C frames, so it becomes an error status.
      try {
        st = request.on_body(chunk);
      } catch (const std::exception& e) {
        st = base::Fail(fmt::format("http body callback failed: {}", e.what()));
      }
      if (!st) {
        // A requested stop is stored as a failure as well, since that is what ends the transfer;
        // Outcome later turns it into success.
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

// An early return leaves what was already taken in the members, and Release gives it back, at the
// latest from the destructor.
base::Status BodyStream::Impl::Start() {
  GlobalInit();
  if (auto bad = internal::CheckRequest(request); !bad) return base::Fail(Describe(bad.error()));
  if (auto done = ctx.err()) return base::Fail(Describe(*done));
  if (request.pool) {
    std::string key = internal::HostKey(request.url);
    // The slot comes before the handle pair, so a transfer waiting for a busy host keeps no pair
    // from others. host_slot is set only after success, so Release never returns a slot that was
    // not taken.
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
  // Set only once the handle was added, as Release removes it from the multi handle on this flag.
  attached = true;
  if (request.head_timeout > base::Duration::zero()) {
    head_deadline = std::chrono::steady_clock::now() + request.head_timeout;
  }
  // Without this, last_data would hold the clock's epoch and the first idle check in Pump could
  // expire at once.
  last_data = std::chrono::steady_clock::now();
  CURLM* multi = handles.multi;
  // Cancellation may come from another thread, where curl_multi_wakeup is allowed. It cuts
  // curl_multi_poll short, so Pump sees the ended context without waiting out its timeout.
  wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  return base::Ok();
}

base::Status BodyStream::Impl::Prepare() {
  CURL* e = handles.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, internal::SharedHandle());
  // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  // Redirect targets are held to the same list of schemes as the first URL.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Headers of a proxy's CONNECT answer are not the server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  // libcurl keeps this pointer and the one to errbuf, so the object must stay at its address while
  // the handle is in use.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // CURLOPT_PROXY stays unset so that libcurl reads the proxy variables itself; an empty
  // one turns every proxy off.
  if (!request.proxy_from_env || request.address_rule == AddressRule::kLikeTheUrl) {
    // Under kLikeTheUrl a proxy would defeat the check: sockets would open to the proxy, and
    // AddressAllowed would see its address, not the target's.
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
    // A host without an address class counts as public, so a name that resolves to a loopback
    // address is refused, while a URL that names a loopback address may reach that class.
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
    // Fractions of a second are cut: 1500 ms gives 1, and less than a second gives 0, which leaves
    // libcurl's default in place.
    if (age > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(age));
  }
  if (request.decode_content) {
    // The empty string offers each encoding this libcurl can decode.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  auto ms = [](base::Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  if (request.timeout > base::Duration::zero()) {
    // libcurl reads 0 as no timeout, so a positive value under a millisecond is raised to 1.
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
    // Lets libcurl refuse a body whose announced length is too large before reading it; Write
    // catches those that announce none.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  if (!request.user_agent.empty() && !request.headers.Has("User-Agent")) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  }

  const std::string& m = request.method;
  // These three methods send a body even when it is empty, and other methods do when one is given.
  const bool sends_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    // Naming HEAD through CURLOPT_CUSTOMREQUEST would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The explicit size lets the body hold NUL bytes. libcurl does not copy the data, so
    // request.body must stay unchanged until the transfer is over.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // POST is what POSTFIELDS sends; naming it would keep it on a 303 redirect.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  for (const auto& f : request.headers) {
    // "Name;" is libcurl's form for a header with an empty value; "Name:" would remove the header,
    // as the "Expect:" entry below does.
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
  // libcurl does not copy the list, so it has to live until Release has let go of the handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
  return base::Ok();
}

// May return with the transfer still attached once enough() holds, and a later call carries on
// from there.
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
    // Asked again before waiting, so that data which just arrived is not held up by the poll.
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
      // The remaining time is cut to whole milliseconds, so one is added: 250.7 ms becomes 251,
      // and the wait ends after the deadline, not just before it.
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
    // Must come before Release, which takes the easy handle away.
    CaptureInfo();
    head_done = true;
    Release();
  }
}

void BodyStream::Impl::CaptureInfo() {
  if (handles.easy == nullptr) return;
  long code = 0;
  // A code of 0 means libcurl saw no response, so the status from Header is kept.
  if (curl_easy_getinfo(handles.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) {
    response.status = static_cast<int>(code);
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(handles.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    // Copied into a string, because the text belongs to the easy handle.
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
  // An earlier failure from a callback is closer to the cause and is kept.
  if (!failure) failure = std::move(why);
  finished = true;
  result = CURLE_ABORTED_BY_CALLBACK;
  Release();
}

void BodyStream::Impl::Release() {
  // Comes first because the callback uses the multi handle, which may serve another transfer once
  // it is given back.
  wake.Reset();  // waits for a wake-up that is running
  if (attached) {
    curl_multi_remove_handle(handles.multi, handles.easy);
    attached = false;
  }
  if (handles.easy != nullptr) {
    // On the shared loop the multi handle is not ours, so only the easy handle is destroyed.
    if (on_loop) {
      curl_easy_cleanup(handles.easy);
    } else {
      Handlers().Give(handles);
    }
    handles = internal::Handles{};
  }
  // Follows the return of the pair, so that a transfer woken by the free slot can find that pair
  // idle.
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
  // When a callback stops the transfer, libcurl's own code says only that writing failed, so the
  // recorded cause wins.
  if (failure) {
    if (failure->Is(kErrStopStream)) return base::Ok();
    return base::Fail(*failure);
  }
  if (result == CURLE_OK) return base::Ok();
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  base::Error reason(detail);
  // Limited to the codes the two address callbacks lead to. One address may be refused and another
  // connect, and a later unrelated error must not be blamed on the first.
  if (!refused.empty() && (result == CURLE_COULDNT_CONNECT || result == CURLE_ABORTED_BY_CALLBACK)) {
    reason = base::Error(refused);
  }
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      reason = base::Error::Wrap("timeout: " + detail, base::Error(base::kErrDeadlineExceeded));
      break;
    // Reports the same sentinel as Write, so callers see one error however the limit was hit.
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

}  // namespace pelto::net
