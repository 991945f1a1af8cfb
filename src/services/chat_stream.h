// What a chat turn tells the page while it runs: the "chat:stream" payloads, and the
// stream state whose agent callbacks turn a run into those events.
//
// Each payload is written once as JSON text and handed to the event sink while the
// turn's lock is held, so a turn's events leave one at a time in the order the
// callbacks took the lock. The sink never blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "orvane/agent.h"
#include "orvane/content.h"

namespace pelto::services {

// The event name every payload is sent under.
inline constexpr std::string_view kChatStreamEvent = "chat:stream";

// A tool call as the page sees it; every key always present.
struct ChatToolPayload {
  std::string APIName{};
  std::string Arguments{};  // the call's input, JSON text
  std::string ID{};
  std::string Identifier{};
  std::string Type{};
  bool operator==(const ChatToolPayload&) const = default;
};
PELTO_JSON(ChatToolPayload, PELTO_FIELD(APIName, "apiName"), PELTO_FIELD(Arguments, "arguments"),
           PELTO_FIELD(ID, "id"), PELTO_FIELD(Identifier, "identifier"), PELTO_FIELD(Type, "type"))

// The tool of a tool result; every key always present.
struct ChatPluginPayload {
  std::string APIName{};
  std::string Arguments{};
  std::string Identifier{};
  std::string Type{};
};
PELTO_JSON(ChatPluginPayload, PELTO_FIELD(APIName, "apiName"), PELTO_FIELD(Arguments, "arguments"),
           PELTO_FIELD(Identifier, "identifier"), PELTO_FIELD(Type, "type"))

struct ModelReasoning {
  std::string Content{};
  std::int64_t Duration = 0;  // milliseconds
  std::string Signature{};
};
PELTO_JSON(ModelReasoning, PELTO_FIELD(Content, "content", base::kOmitEmpty),
           PELTO_FIELD(Duration, "duration", base::kOmitEmpty),
           PELTO_FIELD(Signature, "signature", base::kOmitEmpty))

struct ModelUsage {
  std::int64_t InputCachedTokens = 0;
  std::int64_t InputCacheMissTokens = 0;
  std::int64_t InputWriteCacheTokens = 0;
  std::int64_t InputTextTokens = 0;
  std::int64_t InputImageTokens = 0;
  std::int64_t InputAudioTokens = 0;
  std::int64_t InputCitationTokens = 0;
  std::int64_t OutputTextTokens = 0;
  std::int64_t OutputImageTokens = 0;
  std::int64_t OutputAudioTokens = 0;
  std::int64_t OutputReasoningTokens = 0;
  std::int64_t AcceptedPredictionTokens = 0;
  std::int64_t RejectedPredictionTokens = 0;
  std::int64_t TotalInputTokens = 0;
  std::int64_t TotalOutputTokens = 0;
  std::int64_t TotalTokens = 0;
  double Cost = 0;
};
PELTO_JSON(ModelUsage, PELTO_FIELD(InputCachedTokens, "inputCachedTokens", base::kOmitEmpty),
           PELTO_FIELD(InputCacheMissTokens, "inputCacheMissTokens", base::kOmitEmpty),
           PELTO_FIELD(InputWriteCacheTokens, "inputWriteCacheTokens", base::kOmitEmpty),
           PELTO_FIELD(InputTextTokens, "inputTextTokens", base::kOmitEmpty),
           PELTO_FIELD(InputImageTokens, "inputImageTokens", base::kOmitEmpty),
           PELTO_FIELD(InputAudioTokens, "inputAudioTokens", base::kOmitEmpty),
           PELTO_FIELD(InputCitationTokens, "inputCitationTokens", base::kOmitEmpty),
           PELTO_FIELD(OutputTextTokens, "outputTextTokens", base::kOmitEmpty),
           PELTO_FIELD(OutputImageTokens, "outputImageTokens", base::kOmitEmpty),
           PELTO_FIELD(OutputAudioTokens, "outputAudioTokens", base::kOmitEmpty),
           PELTO_FIELD(OutputReasoningTokens, "outputReasoningTokens", base::kOmitEmpty),
           PELTO_FIELD(AcceptedPredictionTokens, "acceptedPredictionTokens", base::kOmitEmpty),
           PELTO_FIELD(RejectedPredictionTokens, "rejectedPredictionTokens", base::kOmitEmpty),
           PELTO_FIELD(TotalInputTokens, "totalInputTokens", base::kOmitEmpty),
           PELTO_FIELD(TotalOutputTokens, "totalOutputTokens", base::kOmitEmpty),
           PELTO_FIELD(TotalTokens, "totalTokens", base::kOmitEmpty), PELTO_FIELD(Cost, "cost", base::kOmitEmpty))

struct ModelPerformance {
  double TPS = 0;            // output tokens per second
  std::int64_t TTFT = 0;     // milliseconds
  std::int64_t Duration = 0;  // milliseconds
  std::int64_t Latency = 0;   // milliseconds
};
PELTO_JSON(ModelPerformance, PELTO_FIELD(TPS, "tps", base::kOmitEmpty), PELTO_FIELD(TTFT, "ttft", base::kOmitEmpty),
           PELTO_FIELD(Duration, "duration", base::kOmitEmpty), PELTO_FIELD(Latency, "latency", base::kOmitEmpty))

struct ChatFileChunk {
  std::string FileID{};
  std::string FileType{};
  std::string FileURL{};
  std::string Filename{};
  std::string ID{};
  double Similarity = 0;
  std::string Text{};
};
PELTO_JSON(ChatFileChunk, PELTO_FIELD(FileID, "fileId"), PELTO_FIELD(FileType, "fileType"),
           PELTO_FIELD(FileURL, "fileUrl"), PELTO_FIELD(Filename, "filename"), PELTO_FIELD(ID, "id"),
           PELTO_FIELD(Similarity, "similarity", base::kOmitEmpty), PELTO_FIELD(Text, "text"))

// Never sent by the back end; part of the page's contract.
struct ChatImageItem {
  std::string Alt{};
  std::string ID{};
  std::string URL{};
};
PELTO_JSON(ChatImageItem, PELTO_FIELD(Alt, "alt", base::kOmitEmpty), PELTO_FIELD(ID, "id"), PELTO_FIELD(URL, "url"))

struct CitationItem {
  std::string Favicon{};
  std::string ID{};
  std::string Title{};
  std::string URL{};
};
PELTO_JSON(CitationItem, PELTO_FIELD(Favicon, "favicon", base::kOmitEmpty), PELTO_FIELD(ID, "id", base::kOmitEmpty),
           PELTO_FIELD(Title, "title", base::kOmitEmpty), PELTO_FIELD(URL, "url"))

// Never sent by the back end; part of the page's contract.
struct GroundingSearch {
  std::vector<CitationItem> Citations{};
  std::vector<std::string> SearchQueries{};
};
PELTO_JSON(GroundingSearch, PELTO_FIELD(Citations, "citations", base::kOmitEmpty),
           PELTO_FIELD(SearchQueries, "searchQueries", base::kOmitEmpty))

inline constexpr std::string_view kLLMError = "LLMError";
inline constexpr std::string_view kConfigError = "ConfigError";

struct ChatMessageError {
  std::optional<base::Json> Body{};  // never set
  std::string Message{};
  std::string Type{};  // kLLMError or kConfigError
};
PELTO_JSON(ChatMessageError, PELTO_FIELD(Body, "body", base::kOmitEmpty), PELTO_FIELD(Message, "message"),
           PELTO_FIELD(Type, "type"))

struct StreamEventPayload {
  std::string Type{};
  std::string SessionID{};
  std::string MessageID{};  // the request's assistant message id, possibly empty
  std::string TopicID{};
  std::string Content{};
  std::string FullContent{};  // never set
  std::optional<ModelReasoning> Reasoning{};
  std::optional<ChatToolPayload> Tool{};  // never set
  std::vector<ChatToolPayload> Tools{};
  std::string ToolCallID{};
  std::string ToolMsgID{};
  std::optional<ChatPluginPayload> Plugin{};
  std::optional<base::Json> PluginState{};  // keys sorted at every level
  std::optional<GroundingSearch> Search{};  // never set
  std::vector<ChatFileChunk> ChunksList{};
  std::vector<ChatImageItem> ImageList{};  // never set
  std::optional<ModelUsage> Usage{};
  std::optional<ChatMessageError> Error{};
  std::optional<ModelPerformance> Performance{};
};
PELTO_JSON(StreamEventPayload, PELTO_FIELD(Type, "type"), PELTO_FIELD(SessionID, "session_id"),
           PELTO_FIELD(MessageID, "message_id"), PELTO_FIELD(TopicID, "topic_id", base::kOmitEmpty),
           PELTO_FIELD(Content, "content", base::kOmitEmpty),
           PELTO_FIELD(FullContent, "full_content", base::kOmitEmpty),
           PELTO_FIELD(Reasoning, "reasoning", base::kOmitEmpty), PELTO_FIELD(Tool, "tool", base::kOmitEmpty),
           PELTO_FIELD(Tools, "tools", base::kOmitEmpty), PELTO_FIELD(ToolCallID, "tool_call_id", base::kOmitEmpty),
           PELTO_FIELD(ToolMsgID, "tool_msg_id", base::kOmitEmpty), PELTO_FIELD(Plugin, "plugin", base::kOmitEmpty),
           PELTO_FIELD(PluginState, "pluginState", base::kOmitEmpty), PELTO_FIELD(Search, "search", base::kOmitEmpty),
           PELTO_FIELD(ChunksList, "chunksList", base::kOmitEmpty),
           PELTO_FIELD(ImageList, "imageList", base::kOmitEmpty), PELTO_FIELD(Usage, "usage", base::kOmitEmpty),
           PELTO_FIELD(Error, "error", base::kOmitEmpty), PELTO_FIELD(Performance, "performance", base::kOmitEmpty))

// The payload as the page receives it.
std::string StreamEventJson(const StreamEventPayload& payload);

// One tool result kept for storage.
struct ToolResultData {
  std::string content{};
  std::optional<base::Json> state{};  // the result parsed as JSON, keys sorted; absent when not JSON or null
};

// The result text and the parsed state of a tool's output: text as it is, an error's
// message, nothing for media.
ToolResultData ToolResultOf(const orvane::ToolResultContent& result);

// Everything a turn's callbacks gathered, taken once the run is over.
struct ChatStreamOutcome {
  std::string text{};       // the streamed visible text, untrimmed
  std::string reasoning{};  // the streamed reasoning text
  std::int64_t ttft = 0;    // milliseconds; 0 when no text came
  std::vector<ChatToolPayload> tool_payloads{};
  std::vector<orvane::ToolCallContent> tool_calls{};
  // Slot k holds call k's result, empty while it has none. A result that finds no call
  // without one is sent but not kept.
  std::vector<std::optional<ToolResultData>> tool_results{};
  std::vector<orvane::Message> step_messages{};
};

struct ChatStreamConfig {
  base::EventSink* events = nullptr;  // null: nothing is sent
  std::string session_id{};
  std::string message_id{};            // the request's, put into every event
  std::string assistant_message_id{};  // the stored reply's; tool ids are formed from it
  base::WallTime start{};
  const base::TimeSource* time = nullptr;  // null: the system clock
};

// The stream state of one turn. Every callback but OnError holds the turn's lock until
// it returns, its event included. Safe to call from any thread.
class ChatStream {
 public:
  explicit ChatStream(ChatStreamConfig config);
  ~ChatStream();
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

  // Fills the session and message ids and sends the payload, under the turn's lock.
  void Send(StreamEventPayload payload);

  base::Status OnTextDelta(const std::string& id, const std::string& delta);
  base::Status OnReasoningStart(const std::string& id, const orvane::ReasoningContent& reasoning);
  base::Status OnReasoningDelta(const std::string& id, const std::string& delta);
  base::Status OnReasoningEnd(const std::string& id, const orvane::ReasoningContent& reasoning);
  base::Status OnToolCall(const orvane::ToolCallContent& call);
  base::Status OnToolResult(const orvane::ToolResultContent& result);
  base::Status OnStepFinish(const orvane::StepResult& step);
  void OnError(const base::Error& error);

  // Sets the eight callbacks of a turn on `call`; the stream must outlive the run.
  void Attach(orvane::AgentStreamCall& call);

  ChatStreamOutcome Outcome() const;

 private:
  // The turn's lock and what the callbacks gather under it.
  class Turn;
  const std::unique_ptr<Turn> turn_;
};

}  // namespace pelto::services
