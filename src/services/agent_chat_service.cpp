/*
 * Builds and caches chat sessions and holds the models and tools their conversations use.
 * GetOrCreateSession looks in the cache, then the database, and creates a row last; MakeSession
 * then joins the stored messages with the tool names for the request. Mutable state lives in one
 * Shared object with separate locks for models, sessions and knowledge base tools.
 * GetOrCreateSession reaches RegisterKBSearchTool while it holds sessions_mu, so the order is
 * sessions_mu before kb_tools_mu, and code holding kb_tools_mu must not take sessions_mu. Models
 * arrive after construction through the setters.
 */
#include "services/agent_chat_service.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "logger/logger.h"
#include "services/internal/agent_chat_shared.h"
#include "services/internal/kb_search_tool.h"
#include "services/internal/stored_messages.h"
#include "services/knowledge_base.h"
#include "services/internal/system_prompt.h"
#include "topic/topic.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;

// Bounds the loads tried after another writer has inserted the same session first.
constexpr int kRaceRetries = 3;

// Valid is set even for an empty string, so the value is empty text and not NULL.
database::NullString Text(std::string s) { return {.String = std::move(s), .Valid = true}; }

// A list of names as the log lines print one: "[a b c]".
std::string Names(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, " ")); }

// The last element of a slash-separated path.
std::string_view FileName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "models/qwen3/" yields "qwen3". A lone "/" is returned
  // whole, as is a name without slashes. The result is a view into the argument and must not
  // outlive it.
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) return path.substr(slash + 1);
  return path;
}

// Adapts the knowledge base service to the KnowledgeBaseAccess interface by forwarding both calls
// unchanged. It shares ownership, so the service lives at least as long as the adapter.
class KnowledgeBaseServiceAccess final : public KnowledgeBaseAccess {
 public:
  explicit KnowledgeBaseServiceAccess(std::shared_ptr<KnowledgeBaseService> service) : service_(std::move(service)) {}
  base::Result<gen::KnowledgeBasis> GetKnowledgeBase(const base::Ctx& ctx, const std::string& id) override {
    return service_->GetKnowledgeBase(ctx, id);
  }
  base::Result<std::vector<types::Document>> QueryKnowledgeBase(const base::Ctx& ctx, const std::string& kb_id,
                                                                const std::string& query, int top_k) override {
    return service_->QueryKnowledgeBase(ctx, kb_id, query, top_k);
  }

 private:
  const std::shared_ptr<KnowledgeBaseService> service_;
};

}  // namespace

std::shared_ptr<KnowledgeBaseAccess> NewKnowledgeBaseAccess(std::shared_ptr<KnowledgeBaseService> service) {
  // Returns null rather than an adapter around nothing, because the code here tests kbs_ to learn
  // whether knowledge bases are available.
  if (!service) return nullptr;
  return std::make_shared<KnowledgeBaseServiceAccess>(std::move(service));
}

// kb_service_ is moved out of deps, so rag_workflow_ and the fallback for kbs_ read the member
// instead. This depends on the class declaring kb_service_ before those two, as members are
// initialised in declaration order and not in the order written here. An access object passed in
// deps wins over the adapter, and a missing tool registry or clock is replaced by a new registry
// or the system clock.
AgentChatService::AgentChatService(AgentChatServiceDeps deps)
    : events_(deps.events),
      db_(std::move(deps.db)),
      loaded_chat_model_(std::move(deps.loaded_chat_model)),
      kb_service_(std::move(deps.kb_service)),
      rag_workflow_(kb_service_ ? std::make_shared<RAGWorkflow>(kb_service_) : nullptr),
      kbs_(deps.knowledge_bases ? std::move(deps.knowledge_bases) : NewKnowledgeBaseAccess(kb_service_)),
      vector_search_(std::move(deps.vector_search)),
      threads_(std::move(deps.threads)),
      topics_(std::move(deps.topics)),
      tools_(deps.tools ? std::move(deps.tools) : orvane::NewToolRegistry()),
      time_(deps.time ? *deps.time : base::SystemTime()),
      before_create_session_(std::move(deps.before_create_session)),
      ledger_(std::move(deps.ledger)),
      wallet_(std::move(deps.wallet)),
      app_tasks_(deps.app_tasks),
      job_limits_(deps.job_limits),
      treasury_address_(std::move(deps.treasury_address)),
      shared_(std::make_unique<Shared>()) {
  {
    base::MutexLock lock(shared_->models_mu);
    shared_->auto_summarize = std::move(deps.auto_summarize);
    shared_->incremental_summarize = std::move(deps.incremental_summarize);
  }
  // Start-up registered the built-in tools once already; registering again replaces each.
  if (deps.register_builtin_tools && db_) {
    // A failure is logged and construction goes on, so the service can exist without these tools.
    if (auto st = deps.register_builtin_tools(*tools_, *db_); !st) {
      logger::Printf("⚠️  Warning: Failed to register qorb builtin tools: {}", st.error());
    } else {
      logger::Printf("✅ AgentChatService: Qorb builtin tools registered");
    }
  }
  // The detector is optional too: on failure detector_ keeps its initial value and the service
  // still starts.
  auto detector = NewChatLanguageDetector();
  if (detector) {
    detector_ = std::move(*detector);
    logger::Printf("✅ AgentChatService: Language detector initialized with {} languages", kChatLanguages.size());
  } else {
    logger::Printf("⚠️  AgentChatService: Language detector unavailable: {}", detector.error());
  }
  logger::Printf(
      "✅ AgentChatService: Initialized (models will be injected via SetChatModel/SetTitleModel/SetSummaryModel)");
}

// Defined here because destroying the unique_ptr needs the complete type of Shared.
AgentChatService::~AgentChatService() = default;

// A null model is accepted: it clears the current one and logs nothing. The log line comes first
// because the pointer is moved away below.
void AgentChatService::SetChatModel(std::shared_ptr<orvane::LanguageModel> model) {
  if (model) logger::Printf("✅ AgentChatService: Chat model set ({}/{})", model->Provider(), model->Model());
  base::MutexLock lock(shared_->models_mu);
  shared_->chat_model = std::move(model);
}

void AgentChatService::SetTitleModel(std::shared_ptr<orvane::LanguageModel> model) {
  if (model) logger::Printf("✅ AgentChatService: Title model set ({}/{})", model->Provider(), model->Model());
  // The topic service is given the model too, so both use the same one. This happens before the
  // move empties the pointer and before models_mu is taken, so the lock is not held across the
  // call.
  if (topics_) topics_->SetTitleModel(model);
  base::MutexLock lock(shared_->models_mu);
  shared_->title_model = std::move(model);
}

void AgentChatService::SetSummaryModel(std::shared_ptr<orvane::LanguageModel> model) {
  if (model) logger::Printf("✅ AgentChatService: Summary model set ({}/{})", model->Provider(), model->Model());
  base::MutexLock lock(shared_->models_mu);
  shared_->summary_model = std::move(model);
}

// Hands out a share of the model, or null if none is set. A caller that keeps the pointer goes on
// with the same model even if SetChatModel replaces it meanwhile.
std::shared_ptr<orvane::LanguageModel> AgentChatService::ChatModel() const {
  base::MutexLock lock(shared_->models_mu);
  return shared_->chat_model;
}
std::shared_ptr<orvane::LanguageModel> AgentChatService::TitleModel() const {
  base::MutexLock lock(shared_->models_mu);
  return shared_->title_model;
}
std::shared_ptr<orvane::LanguageModel> AgentChatService::SummaryModel() const {
  base::MutexLock lock(shared_->models_mu);
  return shared_->summary_model;
}

// A null memory counts as success and changes nothing. Otherwise the memory is stored before its
// tool is registered, so Memory() returns it even when registration fails. The inner block
// releases models_mu before the tool registry is called.
base::Status AgentChatService::RegisterMemoryTool(std::shared_ptr<ChatMemory> memory) {
  if (!memory) return base::Ok();
  {
    base::MutexLock lock(shared_->models_mu);
    shared_->memory = memory;
  }
  auto st = memory->RegisterMemoryTool(*tools_);
  if (st) logger::Printf("✅ AgentChatService: Memory tool registered (search_memory)");
  return st;
}

std::shared_ptr<ChatMemory> AgentChatService::Memory() const {
  base::MutexLock lock(shared_->models_mu);
  return shared_->memory;
}

// Reads the injected clock, so a clock given in deps also decides the times written to the
// database.
std::int64_t AgentChatService::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time_.Now().time_since_epoch()).count();
}

// --- the session cache ---

std::shared_ptr<AgentSession> AgentChatService::MakeSession(const base::Ctx& ctx, const ChatRequest& request,
                                                            const std::string& topic_id, LoadedSession loaded) {
  // The messages are converted here, before the session row is moved out of loaded below.
  // CollectToolNames may register a knowledge base tool as a side effect, and an empty list from
  // it stands for all registered tools.
  AgentSessionState state{.messages = ConvertStoredMessages(ctx, loaded.messages),
                          .tool_names = CollectToolNames(ctx, request),
                          .context = request.Context,
                          .topic_id = topic_id,
                          .thread_id = ""};
  auto session = std::make_shared<AgentSession>(request.SessionID, request.UserID, request.KnowledgeBaseID,
                                                std::move(loaded.session), std::move(state));
  return session;
}

base::Result<std::shared_ptr<AgentSession>> AgentChatService::GetOrCreateSession(const base::Ctx& ctx,
                                                                                  const std::string& topic_id,
                                                                                  const ChatRequest& request) {
  Shared& shared = *shared_;
  // Held for writing until the function returns, through database work and retry waits alike. Two
  // calls for one id therefore cannot both build a session here: the second finds the first one's
  // cache entry. The cost is that calls for other sessions wait as well.
  base::WriterLock lock(shared.sessions_mu);
  const std::string& id = request.SessionID;
  // Overwrites an existing entry, so a reload for another topic replaces the cached session.
  // Holders of the old pointer keep that object alive.
  auto cache = [&](std::shared_ptr<AgentSession> session) PELTO_REQUIRES(shared.sessions_mu) {
    shared.sessions[id] = session;
    return session;
  };
  if (auto it = shared.sessions.find(id); it != shared.sessions.end()) {
    const std::string cached_topic = it->second->Snapshot().topic_id;
    if (cached_topic == topic_id) {
      logger::Printf("♻️  Reusing cached session: {} (Topic: {})", id, topic_id);
      // The tools may differ from one request to the next, so they are refreshed even on a cache
      // hit. They are collected before Update, which keeps database and registry work out of its
      // callback.
      auto names = CollectToolNames(ctx, request);
      it->second->Update([&](AgentSessionState& s) { s.tool_names = std::move(names); });
      return it->second;
    }
    logger::Printf("♻️  Cached session {} topic mismatch (cached={}, req={}), reloading messages...", id, cached_topic,
                   topic_id);
  }

  auto reconstructed = [&](std::shared_ptr<AgentSession> s) {
    auto st = s->Snapshot();
    logger::Printf("✅ Reconstructed session from DB: {} (KB: {}, Topic: {}, History: {} msgs, Tools: {})", id,
                   s->knowledge_base_id, st.topic_id, st.messages.size(), Names(st.tool_names));
  };

  // Any load error leads on to creation, not just a missing row. If the row does exist, the insert
  // below fails as a duplicate and the retry loop loads it.
  auto loaded = LoadSessionFromDB(ctx, id, request.UserID, topic_id);
  if (loaded) {
    logger::Printf("📂 Loading session from DB: {} (Topic: {}, {} messages)", id, topic_id, loaded->messages.size());
    auto session = cache(MakeSession(ctx, request, topic_id, std::move(*loaded)));
    reconstructed(session);
    return session;
  }

  logger::Printf("🆕 Creating new session: {}", id);
  // Runs between the failed load and the insert, the gap in which another writer can add the same
  // id.
  if (before_create_session_) before_create_session_();
  auto created = CreateSessionInDB(ctx, id, request.KnowledgeBaseID);
  if (created) {
    // Only the row is set, so a new session starts with an empty history.
    auto session = cache(MakeSession(ctx, request, topic_id, LoadedSession{.session = std::move(*created)}));
    logger::Printf("✅ Created new session: {} (KB: {}, Tools: {})", id, request.KnowledgeBaseID,
                   Names(session->Snapshot().tool_names));
    return session;
  }
  const std::string& text = created.error().message();
  // A duplicate id is recognised by SQLite's message text, which is still present after
  // CreateSessionInDB has wrapped it. An error that mentions a foreign key will not be cured by
  // loading again, so it is returned directly.
  const bool race = text.find("UNIQUE constraint failed") != std::string::npos &&
                    text.find("FOREIGN KEY") == std::string::npos;
  if (!race) return base::Fail(base::Errorf("failed to create session in DB: {}", created.error()));

  logger::Printf("⚠️  Race condition detected, retrying load from DB...");
  base::Error last;
  for (int attempt = 1; attempt <= kRaceRetries; ++attempt) {
    // Waits 10, 20 and then 30 ms, at most 60 ms in all. A failed sleep ends the loop at once, and
    // its error becomes the cause in the final message.
    if (auto st = time_.Sleep(ctx, std::chrono::milliseconds(10 * attempt)); !st) {
      last = st.error();
      break;
    }
    auto again = LoadSessionFromDB(ctx, id, request.UserID, topic_id);
    if (again) {
      logger::Printf("✅ Successfully loaded session after {} retries", attempt);
      auto session = cache(MakeSession(ctx, request, topic_id, std::move(*again)));
      reconstructed(session);
      logger::Printf("✅ Recovered from race condition: {}", id);
      return session;
    }
    last = again.error();
    if (attempt < kRaceRetries) {
      logger::Printf("⏳ Retry {}/{}: session not yet available, waiting...", attempt, kRaceRetries);
    }
  }
  return base::Fail(
      base::Errorf("failed to load session after race condition (tried {} times): {}", kRaceRetries, last));
}

// A missing session row is an error, while messages that cannot be read are not: the session then
// comes back with an empty history and a warning in the log.
base::Result<LoadedSession> AgentChatService::LoadSessionFromDB(const base::Ctx& ctx, const std::string& session_id,
                                                                const std::string& /*user_id*/,
                                                                const std::string& topic_id) {
  auto row = db_->Queries().GetSession(ctx, session_id);
  if (!row) return base::Fail(base::Errorf("session not found in DB: {}", row.error()));
  LoadedSession out{.session = std::move(*row)};
  // An empty topic id means the default topic, for which no messages are queried.
  if (topic_id.empty()) {
    logger::Printf("∅ Default Topic (empty ID) requested for session {}, loading empty context", session_id);
    return out;
  }
  // A long conversation goes on from where it is, so the window is its newest rows.
  auto messages = db_->Queries().GetMessagesByTopicId(ctx, Text(topic_id));
  if (!messages) {
    logger::Printf("Warning: Failed to load messages for topic {}: {}", topic_id, messages.error());
    return out;
  }
  // Drops rows from the front: with five more than the window, the first five go. The size check
  // also keeps end() minus the window from pointing before begin().
  if (messages->size() > kHistoryWindow) {
    messages->erase(messages->begin(), messages->end() - static_cast<std::ptrdiff_t>(kHistoryWindow));
  }
  out.messages = std::move(*messages);
  return out;
}

base::Result<gen::Session> AgentChatService::CreateSessionInDB(const base::Ctx& ctx, const std::string& session_id,
                                                              const std::string& knowledge_base_id) {
  std::string title(topic::kDefaultTitle);
  // The knowledge base only supplies a nicer title, so a failed lookup leaves the default one and
  // does not stop the session from being created.
  if (!knowledge_base_id.empty() && kbs_) {
    if (auto kb = kbs_->GetKnowledgeBase(ctx, knowledge_base_id)) title = "Chat with " + kb->Name;
  }
  // Read once, so a new row has equal creation and update times.
  const std::int64_t now = NowMillis();
  auto row = db_->Queries().CreateSession(ctx, {.ID = session_id,
                                                .Title = Text(title),
                                                .Type = Text("agent"),
                                                .Pinned = 0,
                                                .CreatedAt = now,
                                                .UpdatedAt = now});
  // The cause must stay in the text, because GetOrCreateSession searches it for the UNIQUE
  // failure.
  if (!row) return base::Fail(base::Errorf("failed to create session in DB: {}", row.error()));
  return row;
}

// Returns after the insert has finished, so the id it gives already belongs to a stored topic.
base::Result<std::string> AgentChatService::CreateTopicForSessionSync(const base::Ctx& ctx,
                                                                      const std::string& session_id) {
  const std::int64_t now = NowMillis();
  auto row = db_->Queries().CreateTopic(ctx, {.ID = base::NewUuid(),
                                              .Title = Text(std::string(topic::kDefaultTitle)),
                                              .Favorite = 0,
                                              .SessionID = Text(session_id),
                                              .CreatedAt = now,
                                              .UpdatedAt = now});
  if (!row) return base::Fail(base::Errorf("failed to create topic: {}", row.error()));
  return row->ID;
}

base::Status AgentChatService::UpdateSessionTimestamp(const base::Ctx& ctx, const std::string& session_id) {
  auto row = db_->Queries().GetSession(ctx, session_id);
  if (!row) return base::Fail(base::Errorf("session not found: {}", row.error()));
  // The update takes the other columns along with the time, so their current values are read first
  // and passed back. Leaving one out would send its default value instead.
  auto updated = db_->Queries().UpdateSession(ctx, {.Title = row->Title,
                                                    .Description = row->Description,
                                                    .Avatar = row->Avatar,
                                                    .BackgroundColor = row->BackgroundColor,
                                                    .GroupID = row->GroupID,
                                                    .Pinned = row->Pinned,
                                                    .UpdatedAt = NowMillis(),
                                                    .ID = session_id});
  if (!updated) return base::Fail(updated.error());
  return base::Ok();
}

std::vector<orvane::Message> AgentChatService::ConvertStoredMessages(const base::Ctx& ctx,
                                                                     const std::vector<gen::Message>& rows) {
  return internal::ConvertStoredConversation(
      rows, [&](const gen::Message& tool_row) -> std::optional<std::string> {
        // The tool call id is kept in the plugin record stored under the message's id, so each
        // lookup costs one query. A failed query and a NULL id both give nullopt.
        auto plugin = db_->Queries().GetMessagePlugin(ctx, tool_row.ID);
        if (!plugin || !plugin->ToolCallID.Valid) return std::nullopt;
        return plugin->ToolCallID.String;
      });
}

// Looks in the cache alone: null means the session is not cached, though it may still be in the
// database. The returned share stays usable after the lock is released.
std::shared_ptr<AgentSession> AgentChatService::CachedSession(const std::string& session_id) const {
  base::ReaderLock lock(shared_->sessions_mu);
  auto it = shared_->sessions.find(session_id);
  return it == shared_->sessions.end() ? nullptr : it->second;
}

std::size_t AgentChatService::CachedSessionCount() const {
  base::ReaderLock lock(shared_->sessions_mu);
  return shared_->sessions.size();
}

// --- reasoning models ---

void AgentChatService::DetectReasoningCapability() {
  // A missing callback is treated like no loaded model, which resets the flag to false.
  const std::string path = loaded_chat_model_ ? loaded_chat_model_() : "";
  if (path.empty()) {
    is_reasoning_.store(false);
    return;
  }
  // Matches the last path element alone, ignoring case. "/models/Qwen3-8B.gguf" counts as a
  // reasoning model, while "/models/qwen/llama.gguf" does not, since the folder name is cut off.
  // The name is a view into path, so path has to stay alive until the log line.
  const std::string_view name = FileName(path);
  const std::string lower = base::ToLower(name);
  const bool reasoning = lower.find("nemotron") != std::string::npos || lower.find("qwen") != std::string::npos;
  is_reasoning_.store(reasoning);
  logger::Printf("🧠 Detected model capability: reasoning={} (model: {})", reasoning, name);
}

// --- conversation tools ---

std::vector<std::string> AgentChatService::CollectToolNames(const base::Ctx& ctx, const ChatRequest& request) {
  // The knowledge base tool goes first and the requested tools follow in their given order. If it
  // is the sole entry, the conversation is limited to it, whereas an empty list opens up every
  // registered tool.
  std::vector<std::string> names;
  if (!request.KnowledgeBaseID.empty()) {
    auto name = RegisterKBSearchTool(ctx, request.KnowledgeBaseID);
    if (!name) {
      // The chat goes on without this tool instead of failing.
      logger::Printf("⚠️  Warning: Failed to register KB tool: {}", name.error());
    } else {
      names.push_back(std::move(*name));
    }
  }
  if (!request.Tools.empty()) {
    names.insert(names.end(), request.Tools.begin(), request.Tools.end());
    logger::Printf("🔧 Using user-specified tools: {}", Names(names));
    return names;
  }
  if (!names.empty()) return names;
  logger::Printf("🔧 No tools specified, using all registered tools");
  return {};
}

// Returns the name of the search tool for one knowledge base, registering it if needed. Of two
// bases with the same name, the first gets the plain tool name and the second gets that name
// combined with its id. If that is taken as well, the call fails rather than replace another tool.
base::Result<std::string> AgentChatService::RegisterKBSearchTool(const base::Ctx& ctx, const std::string& kb_id) {
  if (!kbs_) return base::Fail("knowledge base service not available");
  auto kb = kbs_->GetKnowledgeBase(ctx, kb_id);
  if (!kb) return base::Fail(kb.error());

  Shared& shared = *shared_;
  // Covers everything from the name check to the registration, so two calls cannot both find one
  // name free. The knowledge base is looked up before this lock is taken.
  base::MutexLock lock(shared.kb_tools_mu);
  // Serves this knowledge base already, or is free; anything else keeps its name.
  auto usable = [&](const std::string& name) PELTO_REQUIRES(shared.kb_tools_mu) {
    auto ours = shared.kb_tool_of.find(name);
    if (ours != shared.kb_tool_of.end()) return ours->second == kb_id;
    return tools_->Get(name) == nullptr;
  };
  std::string name = internal::KBSearchToolName(kb->Name);
  if (!usable(name)) name = internal::KBSearchToolNameWithId(name, kb_id);
  if (!usable(name)) return base::Fail(base::Errorf("tool name already in use: {}", name));
  // Both checks are needed: a name may remain in the map after its tool has left the registry, and
  // the tool is then registered again.
  if (shared.kb_tool_of.contains(name) && tools_->Get(name) != nullptr) return name;

  auto tool = internal::NewKBSearchTool(name, kb->Name, kbs_, kb_id);
  if (auto st = tools_->Register(tool); !st) return base::Fail(st.error());
  // Recorded only after registration succeeds, so a failed attempt does not reserve the name.
  shared.kb_tool_of[name] = kb_id;
  return name;
}

}  // namespace pelto::services
