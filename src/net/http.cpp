// The public face: blocking and streamed requests on the caller's thread.
#include "net/http.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/internal/transfer.h"

namespace pelto::net {

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
// Defaulted here rather than in the header, where Impl is incomplete and unique_ptr could not
// delete it.
BodyStream::~BodyStream() = default;

const Response& BodyStream::response() const { return impl_->response; }

base::Result<std::optional<std::string>> BodyStream::Next() {
  Impl& t = *impl_;
  // Data already waiting is handed out before the transfer is driven further, so each call returns
  // whatever has gathered since the last one.
  if (t.pending.empty()) t.Pump([&t] { return !t.pending.empty(); });
  if (!t.pending.empty()) {
    std::string chunk = std::move(t.pending);
    // A moved-from string has unspecified content, and the emptiness of pending decides what the
    // next call does.
    t.pending.clear();
    return std::optional<std::string>(std::move(chunk));
  }
  // Reached only with nothing left to deliver, so a failure surfaces after the last piece.
  PELTO_TRY(t.Outcome());
  return std::optional<std::string>();
}

base::Result<std::string> BodyStream::ReadAll() {
  std::string all;
  while (true) {
    // On an error the pieces gathered so far are dropped and only the error is returned.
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
  // Drops data that arrived but was not read, or Next() would still return it.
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
    // The transfer ended without a final head, so there is no response to hand over and its error
    // is returned instead.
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
  // Start() is never called here; these flags present the transfer as already over, with the body
  // waiting in pending.
  impl->head_done = impl->final_head = impl->finished = true;
  return BodyStream(std::move(impl));
}

base::Result<Response> Do(const base::Ctx& ctx, const Request& request) {
  auto mode = request.on_body ? BodyStream::Impl::Mode::kCallback : BodyStream::Impl::Mode::kCollect;
  BodyStream::Impl t(ctx, request, mode);
  PELTO_TRY(t.Start());
  // The condition never holds, so this runs until the transfer itself ends.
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
  // Replaces any Content-Type in the given headers; an empty content_type leaves theirs alone.
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return Do(ctx, r);
}

}  // namespace pelto::net
