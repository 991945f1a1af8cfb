/*
 * Writes a chat turn to the database in two stages. SetupSessionAndTopic runs first: it finds the
 * session, loads summary and thread history into it, settles the topic and stores the user's
 * message. PersistTurnReply runs once there is a reply and stores the assistant message, then the
 * tool results, then the links to the retrieved chunks. The Save and Link methods return errors to
 * their caller, while these two log most failures and carry on, so that a storage problem doesn't
 * end the turn. Session state is changed through Update.
 */
#include "services/turn_persistence.h"

#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "logger/logger.h"
#include "services/agent_chat_service.h"
#include "services/thread_service.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;

// The result is valid even for an empty string, so an empty text is stored as empty and not as
// NULL. Use TextIfSet for ids, where empty means that there is none.
database::NullString Text(std::string s) { return {.String = std::move(s), .Valid = true}; }
database::NullString TextIfSet(const std::string& s) { return s.empty() ? database::NullString{} : Text(s); }
// An unset optional gives NULL. A set one that holds a JSON null is not the same thing: it is
// dumped and stored as text.
database::NullString JsonText(const std::optional<base::Json>& v) {
  return v ? Text(base::Dump(*v)) : database::NullString{};
}

}  // namespace

base::Json ReasoningJson(const std::optional<ModelReasoning>& reasoning) {
  return reasoning ? base::ToJson(*reasoning) : base::Json(nullptr);
}

// An empty list becomes a JSON null, not an empty array, so a reader sees a turn without tool
// calls the same way as one without reasoning.
base::Json ToolPayloadsJson(const std::vector<ChatToolPayload>& payloads) {
  return payloads.empty() ? base::Json(nullptr) : base::ToJson(payloads);
}

// The usage key is present even when the model reported none; its value is null then.
base::Json TurnMetadataJson(const std::string& model, const std::optional<ModelUsage>& usage,
                            const ModelPerformance& performance) {
  base::Json j = base::Json::object();
  j["model"] = model;
  j["performance"] = base::ToJson(performance);
  j["usage"] = usage ? base::ToJson(*usage) : base::Json(nullptr);
  return j;
}

// The order of the steps matters. Thread history replaces the session's messages, so it has to be
// loaded before the new user message is appended, and the topic has to be known before the message
// row is written. Only a missing session makes the call fail.
base::Result<SessionSetupResult> AgentChatService::SetupSessionAndTopic(const base::Ctx& ctx,
                                                                        const ChatRequest& request) {
  logger::Info("SetupSessionAndTopic",
               {{"session", request.SessionID}, {"topic", request.TopicID}, {"thread", request.ThreadID}});
  auto session = GetOrCreateSession(ctx, request.TopicID, request);
  if (!session) return base::Fail(base::Errorf("failed to get/create session: {}", session.error()));
  // is_new has to be taken here, before history is loaded and the user message appended; later the
  // list would no longer be empty. The session id comes from the session found, which need not be
  // the one in the request.
  SessionSetupResult result{.session = *session,
                            .topic_id = request.TopicID,
                            .session_id = (*session)->session_id,
                            .is_new = (*session)->Snapshot().messages.empty()};
  auto& s = *result.session;

  // A summary is optional: if the topic can't be read, or its summary is NULL or empty, the
  // session's context stays as it is.
  if (!request.TopicID.empty()) {
    if (auto topic = db_->Queries().GetTopic(ctx, request.TopicID);
        topic && topic->HistorySummary.Valid && !topic->HistorySummary.String.empty()) {
      const auto& summary = topic->HistorySummary.String;
      s.Update([&](AgentSessionState& st) { st.context["history_summary"] = summary; });
      logger::Info("Loaded history summary", {{"topic", request.TopicID}, {"length", summary.size()}});
    }
  }

  // Skipped without a thread id or a thread service. If loading fails, the session keeps the
  // messages it already had and the turn goes on.
  if (!request.ThreadID.empty() && threads_) {
    auto rows = threads_->GetThreadMessages(ctx, request.ThreadID);
    if (!rows) {
      logger::Warn("Failed to load thread messages", {{"error", rows.error()}});
    } else {
      auto history = ConvertStoredMessages(ctx, *rows);
      // Counted before the list is moved into the session, since it can't be relied on afterwards.
      const auto count = history.size();
      // The messages are replaced, not appended to, so loading the same thread on each turn
      // doesn't duplicate them. The thread id changes in the same update, so the two stay in step.
      s.Update([&](AgentSessionState& st) {
        st.messages = std::move(history);
        st.thread_id = request.ThreadID;
      });
      logger::Info("Loaded thread messages", {{"count", count}, {"thread", request.ThreadID}});
    }
  }

  if (!request.TopicID.empty()) s.Update([&](AgentSessionState& st) { st.topic_id = request.TopicID; });

  // Applies when the request named no topic. If creation fails, the topic id stays empty and the
  // message row gets NULL for it.
  if (result.topic_id.empty()) {
    auto topic = CreateTopicForSessionSync(ctx, result.session_id);
    if (!topic) {
      logger::Warn("Failed to create topic", {{"error", topic.error()}});
    } else {
      result.topic_id = *topic;
      s.Update([&](AgentSessionState& st) { st.topic_id = *topic; });
      logger::Info("Auto-created topic", {{"topic_id", *topic}});
    }
  }

  // Appended before the row is saved, so the session holds the message even if the database write
  // fails.
  s.Update([&](AgentSessionState& st) {
    st.messages.push_back(orvane::Message{.role = "user", .content = {orvane::TextPart{.text = request.Message}}});
  });

  // An empty MessageUserID makes SaveUserMessage choose an id. On success the id really used goes
  // into the result; on failure user_message_id is left as it was and the turn continues.
  auto saved = SaveUserMessage(ctx, request.MessageUserID, request.Message, result.session_id, result.topic_id,
                               request.ThreadID);
  if (!saved) {
    logger::Warn("Failed to save user message to DB", {{"error", saved.error()}});
  } else {
    result.user_message_id = *saved;
    logger::Info("Saved user message", {{"msg_id", *saved}, {"topic", result.topic_id}, {"thread", request.ThreadID}});
  }
  return result;
}

// Returns the id of the stored row, which is the given one or, if that was empty, a new UUID.
// Empty session, topic and thread ids are stored as NULL, but an empty text stays an empty text.
base::Result<std::string> AgentChatService::SaveUserMessage(const base::Ctx& ctx, const std::string& id,
                                                            const std::string& text, const std::string& session_id,
                                                            const std::string& topic_id,
                                                            const std::string& thread_id) {
  const std::string msg_id = id.empty() ? base::NewUuid() : id;
  // Read once, so that both timestamps of the new row are equal.
  const std::int64_t now = NowMillis();
  auto row = db_->Queries().CreateMessage(ctx, {.ID = msg_id,
                                                .Role = "user",
                                                .Content = Text(text),
                                                .SessionID = TextIfSet(session_id),
                                                .TopicID = TextIfSet(topic_id),
                                                .ThreadID = TextIfSet(thread_id),
                                                .CreatedAt = now,
                                                .UpdatedAt = now});
  if (!row) return base::Fail(base::Errorf("failed to save user message: {}", row.error()));
  logger::Info("Saved user message", {{"msg_id", msg_id}});
  return msg_id;
}

// Works like SaveUserMessage, with the structured parts of the reply added as JSON text. Parts
// that are unset become NULL.
base::Result<std::string> AgentChatService::SaveAssistantMessage(const base::Ctx& ctx,
                                                                 const AssistantMessage& message) {
  const std::string msg_id = message.id.empty() ? base::NewUuid() : message.id;
  const std::int64_t now = NowMillis();
  auto row = db_->Queries().CreateMessage(ctx, {.ID = msg_id,
                                                .Role = "assistant",
                                                .Content = Text(message.content),
                                                .Reasoning = JsonText(message.reasoning),
                                                .Search = JsonText(message.search),
                                                .Metadata = JsonText(message.metadata),
                                                .Error = JsonText(message.error),
                                                .Tools = JsonText(message.tools),
                                                .SessionID = TextIfSet(message.session_id),
                                                .TopicID = TextIfSet(message.topic_id),
                                                .ThreadID = TextIfSet(message.thread_id),
                                                .CreatedAt = now,
                                                .UpdatedAt = now});
  if (!row) return base::Fail(base::Errorf("failed to save assistant message: {}", row.error()));
  logger::Info("Saved assistant message", {{"msg_id", msg_id}});
  return msg_id;
}

// A tool result takes two rows with the same id: the message itself, and a plugin row that says
// which call it answers. The message row is written first, and the returned id stands for both.
base::Result<std::string> AgentChatService::SaveToolMessage(const base::Ctx& ctx, const ChatToolPayload& tool,
                                                            const ToolResultData& result,
                                                            const std::string& session_id,
                                                            const std::string& topic_id,
                                                            const std::string& thread_id, std::int64_t sequence) {
  const std::string id = base::NewUuid();
  // The offset keeps results in call order even when they are saved within the same millisecond.
  // With a clock at 1000, sequences 2 and 3 give 1002 and 1003.
  const std::int64_t at = NowMillis() + sequence;
  // The content is stored as encoded JSON, not as the raw value, so a reader has to decode it.
  auto row = db_->Queries().CreateMessage(ctx, {.ID = id,
                                                .Role = "tool",
                                                .Content = Text(base::Dump(base::Json(result.content))),
                                                .SessionID = TextIfSet(session_id),
                                                .TopicID = TextIfSet(topic_id),
                                                .ThreadID = TextIfSet(thread_id),
                                                .CreatedAt = at,
                                                .UpdatedAt = at});
  if (!row) return base::Fail(base::Errorf("failed to save tool message {}: {}", tool.ID, row.error()));
  // Empty arguments and a missing state are stored as NULL. The tool call id ties the row to the
  // payload in the assistant message.
  auto plugin = db_->Queries().CreateMessagePlugin(ctx, {.ID = id,
                                                         .ToolCallID = Text(tool.ID),
                                                         .Type = Text("builtin"),
                                                         .ApiName = Text(tool.APIName),
                                                         .Arguments = TextIfSet(tool.Arguments),
                                                         .Identifier = Text(tool.Identifier),
                                                         .State = JsonText(result.state)});
  if (!plugin) return base::Fail(base::Errorf("failed to save tool plugin {}: {}", tool.ID, plugin.error()));
  logger::Info("Saved tool message", {{"tool_call_id", tool.ID}, {"identifier", tool.Identifier}, {"api", tool.APIName}});
  return id;
}

// Writes one query row for the message and one link for each chunk. The links refer to the query
// id, so the query has to be stored first, and if that fails no link is attempted.
base::Status AgentChatService::LinkMessageToChunks(const base::Ctx& ctx, const std::string& message_id,
                                                   const std::string& user_text,
                                                   const std::vector<RAGChunkParams>& chunks) {
  if (message_id.empty() || chunks.empty()) return base::Ok();
  const std::string query_id = base::NewUuid();
  // Both query fields get the user's text, as no separately rewritten query is passed in.
  auto query = db_->Queries().CreateMessageQuery(
      ctx, {.ID = query_id, .MessageID = message_id, .RewriteQuery = Text(user_text), .UserQuery = Text(user_text)});
  if (!query) return base::Fail(base::Errorf("failed to create message query: {}", query.error()));
  for (const auto& chunk : chunks) {
    auto st = db_->Queries().LinkMessageQueryToChunk(ctx, {.MessageID = Text(message_id),
                                                           .QueryID = Text(query_id),
                                                           .ChunkID = Text(chunk.id),
                                                           .Similarity = {.Int64 = chunk.similarity, .Valid = true}});
    // One failed link doesn't stop the others and doesn't change the returned status; it shows up
    // only as a warning.
    if (!st) logger::Warn("Failed to link message to chunk", {{"chunk_id", chunk.id}, {"error", st.error()}});
  }
  logger::Info("Linked message to chunks", {{"msg_id", message_id}, {"count", chunks.size()}});
  return base::Ok();
}

// Returns nothing: a failure is not reported to the caller, and a failed step doesn't hold back
// the next one. The caller should set assistant_message_id, because the chunks are linked under
// that id and not under the one SaveAssistantMessage returns.
void AgentChatService::PersistTurnReply(const base::Ctx& ctx, const TurnReply& reply) {
  auto saved = SaveAssistantMessage(ctx, {.id = reply.assistant_message_id,
                                          .content = reply.content,
                                          .session_id = reply.session_id,
                                          .topic_id = reply.topic_id,
                                          .thread_id = reply.thread_id,
                                          .reasoning = ReasoningJson(reply.reasoning),
                                          .tools = ToolPayloadsJson(reply.tool_payloads),
                                          .metadata = reply.metadata});
  if (!saved) {
    logger::Printf("⚠️  Warning: Failed to save assistant message to DB: {}", saved.error());
  } else {
    logger::Printf("💾 Saved assistant message: {} (topic: {}, thread: {})", *saved, reply.topic_id, reply.thread_id);
  }
  // Tool row j holds call j's result; a call left without one has its payload in the
  // assistant row only.
  for (std::size_t j = 0; j < reply.tool_payloads.size(); ++j) {
    // The result list may be shorter than the list of calls or have gaps. A skipped call keeps its
    // place in the numbering: with results for calls 0 and 2 only, the sequences are 2 and 4.
    if (j >= reply.tool_results.size() || !reply.tool_results[j]) continue;
    (void)SaveToolMessage(ctx, reply.tool_payloads[j], *reply.tool_results[j], reply.session_id, reply.topic_id,
                          reply.thread_id, static_cast<std::int64_t>(j) + 2);
  }
  if (!reply.chunks.empty()) {
    std::vector<RAGChunkParams> params;
    params.reserve(reply.chunks.size());
    for (const auto& c : reply.chunks) {
      // LinkMessageToChunks reads only the id and the similarity. The similarity is stored as a
      // whole number of hundredths with the rest cut off, so 0.875 becomes 87.
      params.push_back({.id = c.ID,
                        .file_index = -1,
                        .text = c.Text,
                        .chunk_index = 0,
                        .type = c.FileType,
                        .similarity = static_cast<std::int64_t>(c.Similarity * 100)});
    }
    // An empty message id also gives a success here, without any row being written.
    auto st = LinkMessageToChunks(ctx, reply.assistant_message_id, reply.user_text, params);
    if (!st) {
      logger::Printf("⚠️  Warning: Failed to link message to RAG chunks: {}", st.error());
    } else {
      logger::Printf("💾 Linked {} RAG chunks to message {}", params.size(), reply.assistant_message_id);
    }
  }
}

}  // namespace pelto::services
