// The chat service: its models, the cache of conversations in agent form, the history
// rebuilt from stored rows, and the tools a conversation offers the model.
//
// Neighbours are reached through the small seams below, so that start-up adapts the
// real services and tests hand in fakes. The service itself is safe to use from any
// thread: the cache has its lock, each session its own, and the models theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task.h"
#include "database/generated/records.h"
#include "database/service.h"
#include "langdetect/langdetect.h"
#include "orvane/content.h"
#include "orvane/language_model.h"
#include "orvane/tool_registry.h"
#include "services/chat_stream.h"
#include "services/memory_integration.h"
#include "services/rewards_ledger.h"
#include "services/turn_persistence.h"
#include "types/document.h"

namespace pelto::binder {
class Binder;
}
namespace pelto::topic {
class TopicService;
}

namespace pelto::services {

class KnowledgeBaseService;
class RAGWorkflow;
class ThreadManagementService;
class VectorSearchService;

// The page's request for one chat turn (its single argument).
struct ChatRequest {
  std::string SessionID{};
  std::string UserID{};
  std::string Message{};
  std::string MessageUserID{};
  std::string MessageAssistantID{};
  std::string TopicID{};
  std::string ThreadID{};
  std::string ParentID{};
  std::vector<std::string> FileIDs{};
  std::string KnowledgeBaseID{};
  std::vector<std::string> Tools{};
  std::map<std::string, base::Json> Context{};
  float Temperature = 0;
  std::int64_t MaxTokens = 0;
  bool Stream = false;
};
PELTO_JSON(ChatRequest, PELTO_FIELD(SessionID, "session_id"), PELTO_FIELD(UserID, "user_id"),
           PELTO_FIELD(Message, "message"), PELTO_FIELD(MessageUserID, "message_user_id", base::kOmitEmpty),
           PELTO_FIELD(MessageAssistantID, "message_assistant_id", base::kOmitEmpty),
           PELTO_FIELD(TopicID, "topic_id", base::kOmitEmpty), PELTO_FIELD(ThreadID, "thread_id", base::kOmitEmpty),
           PELTO_FIELD(ParentID, "parent_id", base::kOmitEmpty), PELTO_FIELD(FileIDs, "file_ids", base::kOmitEmpty),
           PELTO_FIELD(KnowledgeBaseID, "knowledge_base_id", base::kOmitEmpty),
           PELTO_FIELD(Tools, "tools", base::kOmitEmpty), PELTO_FIELD(Context, "context", base::kOmitEmpty),
           PELTO_FIELD(Temperature, "temperature", base::kOmitEmpty),
           PELTO_FIELD(MaxTokens, "max_tokens", base::kOmitEmpty), PELTO_FIELD(Stream, "stream", base::kOmitEmpty))

// The page's plain completion: messages in, one answer out. "model" and "provider" are
// accepted and not used: the service's own model answers.
struct ChatCompletionMessage {
  std::string Role{};
  std::string Content{};
};
PELTO_JSON(ChatCompletionMessage, PELTO_FIELD(Role, "role"), PELTO_FIELD(Content, "content"))

struct ChatCompletionRequest {
  std::string Model{};
  std::string Provider{};
  std::vector<ChatCompletionMessage> Messages{};
};
PELTO_JSON(ChatCompletionRequest, PELTO_FIELD(Model, "model"), PELTO_FIELD(Provider, "provider"),
           PELTO_FIELD(Messages, "messages"))

// What a turn may change of a conversation; copied out and written back under the
// session's lock, never held across a model call.
struct AgentSessionState {
  std::vector<orvane::Message> messages{};  // oldest first
  std::vector<std::string> tool_names{};    // empty: every enabled tool
  std::map<std::string, base::Json> context{};
  std::string topic_id{};
  std::string thread_id{};
};

// One conversation in agent form. The identity fields never change after the record is
// made; the state is reached only through Snapshot and Update. Shared ownership lets a
// running turn keep a record that the cache has since replaced.
class AgentSession {
 public:
  AgentSession(std::string session_id, std::string user_id, std::string knowledge_base_id,
               database::generated::Session db_session, AgentSessionState state)
      : session_id(std::move(session_id)),
        user_id(std::move(user_id)),
        knowledge_base_id(std::move(knowledge_base_id)),
        created_at(db_session.CreatedAt),
        updated_at(db_session.UpdatedAt),
        db_session(std::move(db_session)),
        state_(std::move(state)) {}

  const std::string session_id;
  const std::string user_id;
  const std::string knowledge_base_id;
  const std::int64_t created_at;
  const std::int64_t updated_at;
  const database::generated::Session db_session;

  AgentSessionState Snapshot() const {
    base::MutexLock lock(mu_);
    return state_;
  }
  template <typename F>
  auto Update(F&& change) {
    base::MutexLock lock(mu_);
    return change(state_);
  }

 private:
  mutable base::Mutex mu_;
  AgentSessionState state_ PELTO_GUARDED_BY(mu_);
};

// --- seams for neighbours ---

// The knowledge bases, as far as the chat service reads them.
class KnowledgeBaseAccess {
 public:
  virtual ~KnowledgeBaseAccess() = default;
  // Fails when none has that id.
  virtual base::Result<database::generated::KnowledgeBasis> GetKnowledgeBase(const base::Ctx& ctx,
                                                                             const std::string& id) = 0;
  // At most `top_k` chunks (5 when below 1) of the knowledge base's files, in the
  // search's order; metadata holds "file_id", "file_name", "type", "index", "similarity".
  virtual base::Result<std::vector<types::Document>> QueryKnowledgeBase(const base::Ctx& ctx,
                                                                        const std::string& kb_id,
                                                                        const std::string& query, int top_k) = 0;
};

// The knowledge-base service behind the seam.
std::shared_ptr<KnowledgeBaseAccess> NewKnowledgeBaseAccess(std::shared_ptr<KnowledgeBaseService> service);

// The file path of the local chat model, empty when none is loaded.
using LoadedChatModelPath = std::function<std::string()>;
// Registers every built-in agent tool, replacing namesakes; the first failure.
using RegisterBuiltinTools = std::function<base::Status(orvane::ToolRegistry&, database::Service&)>;

// One step of the history summaries of a topic, run by a turn's summary job on a copy
// of the session taken when the job starts.
using SummarizeStep =
    std::function<void(const base::Ctx&, const std::shared_ptr<AgentSession>&, const std::string& topic_id)>;

// The time limits of a turn's background jobs.
struct TurnJobLimits {
  base::Duration summary = std::chrono::seconds(300);
  base::Duration memory = std::chrono::seconds(30);
  base::Duration billing = std::chrono::seconds(15);
};

struct AgentChatServiceDeps {
  base::EventSink* events = nullptr;  // null: no page to tell
  std::shared_ptr<database::Service> db{};  // required
  LoadedChatModelPath loaded_chat_model{};  // null: no local runtime
  // The knowledge-base service: the retrieval workflow is made over it, and it answers
  // the knowledge-base reads unless `knowledge_bases` is given.
  std::shared_ptr<KnowledgeBaseService> kb_service{};
  std::shared_ptr<KnowledgeBaseAccess> knowledge_bases{};
  std::shared_ptr<VectorSearchService> vector_search{};
  std::shared_ptr<ThreadManagementService> threads{};
  std::shared_ptr<topic::TopicService> topics{};
  std::shared_ptr<orvane::ToolRegistry> tools{};  // null: a new, empty registry
  RegisterBuiltinTools register_builtin_tools{};  // null: the registry is used as given
  const base::TimeSource* time = nullptr;         // null: the system clock
  std::shared_ptr<RewardsLedger> ledger{};        // null: turns are neither checked nor billed
  // With a ledger, the account that is checked and billed. Null: no wallet is unlocked.
  std::shared_ptr<CurrentWallet> wallet{};
  // The application's group, which is cancelled and joined before the shutdown hook
  // runs: the summary and memory jobs run there. Null: those jobs are not started.
  base::TaskGroup* app_tasks = nullptr;
  SummarizeStep auto_summarize{};         // null: skipped
  SummarizeStep incremental_summarize{};  // null: skipped
  TurnJobLimits job_limits{};
  // A random pick of the start-up settings' treasury list; null: none, so no turn is billed.
  std::function<std::string()> treasury_address{};
  // Tests only: runs between the failed load and the insert of a new session.
  std::function<void()> before_create_session{};
};

// The database row and the stored messages a session is rebuilt from.
struct LoadedSession {
  database::generated::Session session{};
  std::vector<database::generated::Message> messages{};  // oldest first
};

// Every "<tool_call>" ... "</tool_call>" block removed, the text cut at an unclosed
// "<tool_call>", blanks trimmed at both ends.
std::string StripToolCallTags(std::string_view text);

// The tokens a turn is checked for before it runs: a quarter of each text's bytes, the
// message counting as at least 100.
std::int64_t EstimateTurnTokens(std::string_view system_prompt, std::string_view message,
                                std::string_view file_context);

// How long a turn waits for the document of an attached file that search does not know.
inline constexpr base::Duration kDocumentWaitLimit = std::chrono::seconds(60);
inline constexpr base::Duration kDocumentPollInterval = std::chrono::seconds(2);

class AgentChatService {
 public:
  // The number of stored messages a conversation is rebuilt from: its newest.
  static constexpr std::size_t kHistoryWindow = 1000;

  explicit AgentChatService(AgentChatServiceDeps deps);
  ~AgentChatService();
  AgentChatService(const AgentChatService&) = delete;
  AgentChatService& operator=(const AgentChatService&) = delete;

  void SetChatModel(std::shared_ptr<orvane::LanguageModel> model);
  // Also hands the model to the topic service.
  void SetTitleModel(std::shared_ptr<orvane::LanguageModel> model);
  void SetSummaryModel(std::shared_ptr<orvane::LanguageModel> model);
  std::shared_ptr<orvane::LanguageModel> ChatModel() const;
  std::shared_ptr<orvane::LanguageModel> TitleModel() const;
  std::shared_ptr<orvane::LanguageModel> SummaryModel() const;

  const std::shared_ptr<orvane::ToolRegistry>& GetToolRegistry() const { return tools_; }
  // Null does nothing; otherwise the integration's registration error, unchanged.
  base::Status RegisterMemoryTool(std::shared_ptr<ChatMemory> memory);
  std::shared_ptr<ChatMemory> Memory() const;

  // One answer from the chat model (else the summary model) for the messages, without a
  // session, tools, events, storage or billing; roles other than "system" and
  // "assistant" are sent as "user". Errors: "no language model available for
  // completion", or the model's own error unchanged. A reply without text is "".
  base::Result<std::string> ChatCompletion(const base::Ctx& ctx, const ChatCompletionRequest& request);

  // One chat turn for the page, on the caller's thread and under its context: set-up,
  // file and memory context, the balance check, the agent run streamed as "chat:stream"
  // events, the stored reply, the title request, the background jobs and the charge.
  // Errors: "failed to setup session/topic: %w", "no language model available",
  // "insufficient balance: %w", "agent execution failed: %w".
  base::Status ChatRealStream(const base::Ctx& ctx, const ChatRequest& request);
  // The file's document once it holds text (a description, or more than 100 bytes),
  // polled every kDocumentPollInterval until `limit` passes; none on a read error, a
  // timeout or cancellation.
  std::optional<ChatFileChunk> WaitForDocumentContent(const base::Ctx& ctx, const std::string& file_id,
                                                      base::Duration limit);

  // --- for the turn ---

  // The cached conversation of the request's session on `topic_id`, rebuilt from the
  // database when there is none or it holds another topic, created when the session
  // row does not exist. Errors: "failed to create session in DB: %w", "failed to load
  // session after race condition (tried 3 times): %w".
  base::Result<std::shared_ptr<AgentSession>> GetOrCreateSession(const base::Ctx& ctx, const std::string& topic_id,
                                                                 const ChatRequest& request);
  // The session row and the topic's newest kHistoryWindow messages, oldest first (none
  // for an empty topic, or when the messages cannot be read). Errors: "session not found
  // in DB: %w".
  base::Result<LoadedSession> LoadSessionFromDB(const base::Ctx& ctx, const std::string& session_id,
                                                const std::string& user_id, const std::string& topic_id);
  // Errors: "failed to create session in DB: %w".
  base::Result<database::generated::Session> CreateSessionInDB(const base::Ctx& ctx, const std::string& session_id,
                                                               const std::string& knowledge_base_id);
  // The new topic's id. Errors: "failed to create topic: %w".
  base::Result<std::string> CreateTopicForSessionSync(const base::Ctx& ctx, const std::string& session_id);
  // Errors: "session not found: %w", or the update's own.
  base::Status UpdateSessionTimestamp(const base::Ctx& ctx, const std::string& session_id);
  // Stored rows as agent messages; every tool call kept is followed by its result.
  std::vector<orvane::Message> ConvertStoredMessages(const base::Ctx& ctx,
                                                     const std::vector<database::generated::Message>& rows);

  // Sets IsReasoningModel from the loaded local chat model's file name.
  void DetectReasoningCapability();
  bool IsReasoningModel() const { return is_reasoning_.load(); }

  // The tool names of a request's conversation; empty: every enabled tool.
  std::vector<std::string> CollectToolNames(const base::Ctx& ctx, const ChatRequest& request);
  // The name of the knowledge base's search tool, registered on first use.
  base::Result<std::string> RegisterKBSearchTool(const base::Ctx& ctx, const std::string& kb_id);

  // --- what a turn stores (turn_persistence.cpp) ---

  // Readies the session, topic, history and user message of a turn. Errors: "failed to
  // get/create session: %w"; every other failure is logged and the set-up goes on.
  base::Result<SessionSetupResult> SetupSessionAndTopic(const base::Ctx& ctx, const ChatRequest& request);
  // The stored id. Errors: "failed to save user message: %w".
  base::Result<std::string> SaveUserMessage(const base::Ctx& ctx, const std::string& id, const std::string& text,
                                            const std::string& session_id, const std::string& topic_id,
                                            const std::string& thread_id);
  // The stored id. Errors: "failed to save assistant message: %w".
  base::Result<std::string> SaveAssistantMessage(const base::Ctx& ctx, const AssistantMessage& message);
  // A tool row written `sequence` ms after now, and its plugin row. Errors: "failed to
  // save tool message %s: %w", "failed to save tool plugin %s: %w" (the tool call id).
  base::Result<std::string> SaveToolMessage(const base::Ctx& ctx, const ChatToolPayload& tool,
                                            const ToolResultData& result, const std::string& session_id,
                                            const std::string& topic_id, const std::string& thread_id,
                                            std::int64_t sequence);
  // Errors: "failed to create message query: %w"; a chunk that fails to link is logged.
  base::Status LinkMessageToChunks(const base::Ctx& ctx, const std::string& message_id, const std::string& user_text,
                                   const std::vector<RAGChunkParams>& chunks);
  // The reply, its tool rows and its chunk links; each failure is logged, none stops the rest.
  void PersistTurnReply(const base::Ctx& ctx, const TurnReply& reply);

  // --- background jobs and billing (turn_jobs.cpp) ---

  // The summary job (when there is a topic) and the memory job (when there is a memory
  // integration and the reply is not empty). Neither is waited for.
  void StartTurnJobs(const std::shared_ptr<AgentSession>& session, const std::string& topic_id,
                     const ChatRequest& request, const std::string& final_text);
  void StartSummaryJob(const std::shared_ptr<AgentSession>& session, const std::string& topic_id);
  // Replaces the summary steps of later summary jobs. The summariser is made over the
  // service, so start-up hands its steps in once both exist.
  void SetSummarySteps(SummarizeStep auto_step, SummarizeStep incremental_step);
  void StartMemoryJob(const ChatRequest& request, const std::string& final_text);
  // Bills `account` when there is a usage with tokens, a ledger and a treasury address.
  void StartTurnBilling(const std::optional<ModelUsage>& usage, const std::string& account);
  void StartBillingJob(const ModelUsage& usage, const std::string& account, const std::string& treasury);
  // For the shutdown hook: lets the charges in flight finish within `limit`, then cancels
  // what is left. The names of the jobs still running then.
  std::vector<std::string> FinishBillingJobs(base::Duration limit);
  const std::shared_ptr<RewardsLedger>& Ledger() const { return ledger_; }

  // The payload record's empty form, for the page's bindings.
  StreamEventPayload GetStreamEventPayloadType() const { return {}; }

  const langdetect::Detector* LanguageDetector() const { return detector_ ? &*detector_ : nullptr; }
  base::EventSink* Events() const { return events_; }
  const std::shared_ptr<database::Service>& DB() const { return db_; }
  const std::shared_ptr<VectorSearchService>& VectorSearch() const { return vector_search_; }
  const std::shared_ptr<ThreadManagementService>& Threads() const { return threads_; }
  const std::shared_ptr<topic::TopicService>& Topics() const { return topics_; }
  const std::shared_ptr<KnowledgeBaseAccess>& KnowledgeBases() const { return kbs_; }
  // Null without a knowledge-base service.
  const std::shared_ptr<RAGWorkflow>& RAG() const { return rag_workflow_; }

  // The cached record of a session, or null; for tests and diagnostics.
  std::shared_ptr<AgentSession> CachedSession(const std::string& session_id) const;
  std::size_t CachedSessionCount() const;

 private:
  // A record of the loaded session; the caller puts it into the cache.
  std::shared_ptr<AgentSession> MakeSession(const base::Ctx& ctx, const ChatRequest& request,
                                            const std::string& topic_id, LoadedSession loaded);
  std::int64_t NowMillis() const;
  // The account a ledger-backed turn for `user_id` is checked and billed to.
  base::Result<std::string> ChargedAccount(const std::string& user_id) const;

  base::EventSink* const events_;
  const std::shared_ptr<database::Service> db_;
  const LoadedChatModelPath loaded_chat_model_;
  const std::shared_ptr<KnowledgeBaseService> kb_service_;
  const std::shared_ptr<RAGWorkflow> rag_workflow_;
  const std::shared_ptr<KnowledgeBaseAccess> kbs_;
  const std::shared_ptr<VectorSearchService> vector_search_;
  const std::shared_ptr<ThreadManagementService> threads_;
  const std::shared_ptr<topic::TopicService> topics_;
  const std::shared_ptr<orvane::ToolRegistry> tools_;
  const base::TimeSource& time_;
  const std::function<void()> before_create_session_;
  std::optional<langdetect::Detector> detector_;
  const std::shared_ptr<RewardsLedger> ledger_;
  const std::shared_ptr<CurrentWallet> wallet_;
  base::TaskGroup* const app_tasks_;
  const TurnJobLimits job_limits_;
  const std::function<std::string()> treasury_address_;

  std::atomic<bool> is_reasoning_{false};

  // The models, the memory and the summary steps; the session cache; the knowledge-base
  // tools, each under a lock of its own; the billing jobs' task group
  // (services/internal/agent_chat_shared.h). Declared last, so that it is ended first.
  struct Shared;
  const std::unique_ptr<Shared> shared_;
};

// The page's methods of the chat service: the turn, the payload's empty form and the
// plain completion. Null binds them answering an error.
void BindAgentChatService(binder::Binder& b, AgentChatService* service);

}  // namespace pelto::services
