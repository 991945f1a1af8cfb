// The Gemini stream mapper: the input is the event-stream body the service answers,
// handed to the model through the client's open hook, so the events pass the same SSE
// reader, response decoding, mapper and reply cap a real stream does.
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "net/http.h"
#include "orvane/providers/google/provider.h"
#include "stream_parts.h"

namespace google = pelto::orvane::providers::google;
namespace net = pelto::net;

namespace {
constexpr std::int64_t kCap = 4096;  // small, so that the cap and the event limit are reached
std::string body;

std::shared_ptr<google::GoogleLanguageModel> NewModel() {
  auto client = google::Client::New(
      pelto::base::Ctx::Background(),
      google::ClientConfig{.api_key = "k",
                           .http_options = google::HTTPOptions{.base_url = "http://model.invalid"},
                           .max_reply_bytes = kCap,
                           .open = [](const pelto::base::Ctx&, net::Request) {
                             return pelto::base::Result<net::BodyStream>(
                                 net::BodyStreamFromString(net::Response{.status = 200}, body));
                           }});
  PELTO_FUZZ_CHECK(client.has_value());
  google::Options options{.tool_call_id_func = [n = 0]() mutable { return "call-" + std::to_string(n++); }};
  return std::make_shared<google::GoogleLanguageModel>("google", "gemini-2.5-flash", *client, options, "auto");
}
}  // namespace

PELTO_FUZZ_TARGET(gemini_stream) {
  static const auto model = NewModel();
  body.assign(input);
  auto stream = model->Stream(pelto::base::Ctx::Background(),
                              pelto::orvane::Call{.prompt = {pelto::orvane::NewUserMessage("hi")}});
  PELTO_FUZZ_CHECK(stream.has_value());
  pelto::fuzz::CheckStreamParts(pelto::fuzz::CollectParts(std::move(*stream)), kCap, /*blocks=*/true);
}
