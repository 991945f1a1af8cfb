// The OpenAI responses stream mapper: the input is the event-stream body an
// endpoint answers, handed to the model through the client's open hook, so the events
// pass the same SSE reader, event decoding, mapper and reply cap a real stream does.
// Its block ids are the endpoint's item ids, so only the ending and the cap are checked.
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "openai_client.h"
#include "orvane/providers/openai/internal/responses_model.h"
#include "stream_parts.h"

namespace openai = pelto::orvane::providers::openai;

namespace {
constexpr std::int64_t kCap = 4096;  // small, so that the cap and the event limit are reached
std::string body;
}  // namespace

PELTO_FUZZ_TARGET(openai_responses_stream) {
  static const auto model = openai::NewResponsesLanguageModel(
      "gpt-4o", "openai", pelto::fuzz::OpenAIClientAnswering(body, kCap), "auto");
  body.assign(input);
  auto stream = model->Stream(pelto::base::Ctx::Background(),
                              pelto::orvane::Call{.prompt = {pelto::orvane::NewUserMessage("hi")}});
  PELTO_FUZZ_CHECK(stream.has_value());
  pelto::fuzz::CheckStreamParts(pelto::fuzz::CollectParts(std::move(*stream)), kCap, /*blocks=*/false);
}
