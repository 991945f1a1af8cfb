// The OpenAI responses stream mapper: the input is the event-stream body an
// endpoint answers, handed to the model through the client's open hook, so the events
// pass the same SSE reader, event decoding, mapper and reply cap a real stream does.
// Its block ids are the endpoint's item ids, so only the ending and the cap are checked.
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "net/http.h"
#include "orvane/providers/openai/internal/responses_model.h"
#include "stream_parts.h"

namespace openai = pelto::orvane::providers::openai;
namespace net = pelto::net;

namespace {
constexpr std::int64_t kCap = 4096;  // small, so that the cap and the event limit are reached
std::string body;
}  // namespace

PELTO_FUZZ_TARGET(openai_responses_stream) {
  static const auto model = openai::NewResponsesLanguageModel(
      "gpt-4o", "openai",
      std::make_shared<openai::Client>(
          openai::ClientDefaults{},
          std::vector<openai::RequestOption>{
              openai::WithRequestBaseURL("http://model.invalid/v1"), openai::WithRequestAPIKey("k"),
              openai::WithRequestMaxRetries(0), openai::WithRequestMaxReplyBytes(kCap),
              [](openai::ClientConfig& c) {
                c.open = [](const pelto::base::Ctx&, net::Request) {
                  return pelto::base::Result<net::BodyStream>(
                      net::BodyStreamFromString(net::Response{.status = 200}, body));
                };
              }}),
      "auto");
  body.assign(input);
  auto stream = model->Stream(pelto::base::Ctx::Background(),
                              pelto::orvane::Call{.prompt = {pelto::orvane::NewUserMessage("hi")}});
  PELTO_FUZZ_CHECK(stream.has_value());
  pelto::fuzz::CheckStreamParts(pelto::fuzz::CollectParts(std::move(*stream)), kCap, /*blocks=*/false);
}
