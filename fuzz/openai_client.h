// An OpenAI client whose every request is answered, as a stream, by the text the target
// holds in `body`: the input reaches the model's own SSE reader, decoding and reply cap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "orvane/providers/openai/client.h"

namespace pelto::fuzz {

inline std::shared_ptr<orvane::providers::openai::Client> OpenAIClientAnswering(const std::string& body,
                                                                                std::int64_t cap) {
  namespace openai = orvane::providers::openai;
  return std::make_shared<openai::Client>(
      openai::ClientDefaults{},
      std::vector<openai::RequestOption>{
          openai::WithRequestBaseURL("http://model.invalid/v1"), openai::WithRequestAPIKey("k"),
          openai::WithRequestMaxRetries(0), openai::WithRequestMaxReplyBytes(cap),
          [&body](openai::ClientConfig& c) {
            c.open = [&body](const base::Ctx&, net::Request) {
              return base::Result<net::BodyStream>(net::BodyStreamFromString(net::Response{.status = 200}, body));
            };
          }});
}

}  // namespace pelto::fuzz
