// The records a chat turn stores: the session set up before the model runs, the user
// and assistant rows, one tool row (with its plugin row) per tool call, and the links
// from the reply to the file chunks it used. The writes go through the query set one by
// one, with no transaction: rows written before a failure stay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "services/chat_stream.h"

namespace pelto::services {

class AgentSession;

struct SessionSetupResult {
  std::shared_ptr<AgentSession> session{};
  std::string topic_id{};
  std::string session_id{};
  std::string user_message_id{};  // empty when the user message was not stored
  bool is_new = false;            // the session held no messages when it was obtained
};

// One chunk to link to a reply; only its id and similarity reach the database.
struct RAGChunkParams {
  std::string id{};
  int file_index = 0;
  std::string text{};
  std::int64_t chunk_index = 0;
  std::string type{};
  std::int64_t similarity = 0;  // percent, whole
};

// The assistant row. Each JSON value that is given is stored as its text; a given null
// is stored as the text null.
struct AssistantMessage {
  std::string id{};  // empty: a new UUID
  std::string content{};
  std::string session_id{};
  std::string topic_id{};
  std::string thread_id{};
  std::optional<base::Json> reasoning{};
  std::optional<base::Json> tools{};
  std::optional<base::Json> search{};
  std::optional<base::Json> metadata{};
  std::optional<base::Json> error{};
};

// The assistant row's JSON values as a turn gives them: null without reasoning or tool
// calls; the metadata's keys in sorted order.
base::Json ReasoningJson(const std::optional<ModelReasoning>& reasoning);
base::Json ToolPayloadsJson(const std::vector<ChatToolPayload>& payloads);
base::Json TurnMetadataJson(const std::string& model, const std::optional<ModelUsage>& usage,
                            const ModelPerformance& performance);

// What a successful turn leaves behind once its run is over.
struct TurnReply {
  std::string assistant_message_id{};
  std::string content{};  // the final text
  std::string session_id{};
  std::string topic_id{};
  std::string thread_id{};
  std::optional<ModelReasoning> reasoning{};
  std::vector<ChatToolPayload> tool_payloads{};
  // Slot j holds call j's result; a call without one gets no tool row.
  std::vector<std::optional<ToolResultData>> tool_results{};
  base::Json metadata{};
  std::string user_text{};  // the request's message, for the chunk links
  std::vector<ChatFileChunk> chunks{};
};

}  // namespace pelto::services
