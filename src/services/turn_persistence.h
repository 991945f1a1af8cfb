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
  std::shared_ptr<AgentSession> Session{};
  std::string TopicID{};
  std::string SessionID{};
  std::string UserMessageID{};  // empty when the user message was not stored
  bool IsNew = false;           // the session held no messages when it was obtained
};

// One chunk to link to a reply; only ID and Similarity reach the database.
struct RAGChunkParams {
  std::string ID{};
  int FileIndex = 0;
  std::string Text{};
  std::int64_t ChunkIndex = 0;
  std::string Type{};
  std::int64_t Similarity = 0;  // percent, whole
};

// The assistant row. Each JSON value that is given is stored as its text; a given null
// is stored as the text null.
struct AssistantMessage {
  std::string ID{};  // empty: a new UUID
  std::string Content{};
  std::string SessionID{};
  std::string TopicID{};
  std::string ThreadID{};
  std::optional<base::Json> Reasoning{};
  std::optional<base::Json> Tools{};
  std::optional<base::Json> Search{};
  std::optional<base::Json> Metadata{};
  std::optional<base::Json> Error{};
};

// The assistant row's JSON values as a turn gives them: null without reasoning or tool
// calls; the metadata's keys in sorted order.
base::Json ReasoningJson(const std::optional<ModelReasoning>& reasoning);
base::Json ToolPayloadsJson(const std::vector<ChatToolPayload>& payloads);
base::Json TurnMetadataJson(const std::string& model, const std::optional<ModelUsage>& usage,
                            const ModelPerformance& performance);

// What a successful turn leaves behind once its run is over.
struct TurnReply {
  std::string AssistantMessageID{};
  std::string Content{};  // the final text
  std::string SessionID{};
  std::string TopicID{};
  std::string ThreadID{};
  std::optional<ModelReasoning> Reasoning{};
  std::vector<ChatToolPayload> ToolPayloads{};
  // Slot j holds call j's result; a call without one gets no tool row.
  std::vector<std::optional<ToolResultData>> ToolResults{};
  base::Json Metadata{};
  std::string UserText{};  // the request's message, for the chunk links
  std::vector<ChatFileChunk> Chunks{};
};

}  // namespace pelto::services
