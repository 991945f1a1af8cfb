// One chat turn, from the page's request to the stored and billed reply.
//
// The turn runs on the bound call's thread under the call's context, which the bridge
// cancels at shutdown: nothing here waits on a background context. Everything the page
// sees goes through the turn's ChatStream; the reply's rows, the title request and the
// background jobs follow only a successful run.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "logger/logger.h"
#include "orvane/agent.h"
#include "orvane/chain.h"
#include "services/agent_chat_service.h"
#include "services/internal/system_prompt.h"
#include "services/internal/tool_repair.h"
#include "services/vector_search.h"
#include "topic/topic.h"

namespace pelto::services {
namespace {

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kInsufficientBalance =
    "❌ Insufficient balance. Please deposit USDT to continue using AI services.";

// Drops the part below a millisecond, so a very short span gives 0 and callers that divide by it
// must check.
std::int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Without chunks the result is empty, which leaves the prompt equal to the user's message. The
// file_id is written into each heading because the closing lines tell the model to pass it to
// tools.
std::string FileContextText(const std::vector<ChatFileChunk>& chunks) {
  if (chunks.empty()) return "";
  std::string out = "\n\n## Relevant Context from Attached Files:\n";
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const auto& c = chunks[k];
    out += fmt::format("\n### [{}] From: {} (file_id: {}, similarity: {:.2f})\n{}\n", k + 1, c.Filename, c.FileID,
                       c.Similarity, c.Text);
  }
  out +=
      "\n---\nUse the above context to help answer the user's question. When using tools like "
      "getImageDescription, use the file_id provided above.\n";
  return out;
}

// The text that reached the steps' content. A model abandoned mid-answer (the chain
// switching, or a retry) leaves its beginning in the streamed text but not here.
std::string StepsText(const orvane::AgentResult& result) {
  std::string out;
  for (const auto& step : result.steps) {
    for (const auto& item : step.content) {
      // Only text items count; other kinds of step content are passed over.
      if (const auto* text = std::get_if<orvane::TextContent>(&item)) out += text->text;
    }
  }
  return out;
}

// Think tags go first. Were tool call tags stripped first, an unclosed <tool_call> inside the
// reasoning would cut everything after it, the answer included.
std::string FinalText(std::string_view text) {
  return std::string(base::TrimSpace(StripToolCallTags(topic::StripThinkTags(text))));
}

}  // namespace

// Removes each tool call with its tags and joins what is left: "a<tool_call>x</tool_call>b" gives
// "ab". An unclosed call cuts the text at its opening tag, and a closing tag without an opening
// one stays. Unlike the live stream, which drops a whole delta that holds a tag, this keeps the
// text right beside the tags.
std::string StripToolCallTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find(kToolCallOpen, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    // The search starts behind the opening tag and takes the first closing one, so a second
    // opening tag inside a call is removed with it.
    const auto close = text.find(kToolCallClose, open + kToolCallOpen.size());
    if (close == std::string_view::npos) break;  // unclosed: cut here
    pos = close + kToolCallClose.size();
  }
  return std::string(base::TrimSpace(out));
}

// A rough count of four bytes to a token, used only for the balance check before the run. The
// message counts as at least 100 tokens: a 4000-byte system prompt, a 20-byte message and no file
// context give 1000 + 100 + 0 = 1100. The history and the reply are not in the sum.
std::int64_t EstimateTurnTokens(std::string_view system_prompt, std::string_view message,
                                std::string_view file_context) {
  // Each part is rounded down by itself, and size() counts bytes, so non-ASCII text weighs more
  // than its number of characters.
  const auto quarter = [](std::string_view s) { return static_cast<std::int64_t>(s.size() / 4); };
  return quarter(system_prompt) + std::max<std::int64_t>(quarter(message), 100) + quarter(file_context);
}

// Polls the document row until its content looks finished, and blocks the turn's thread meanwhile.
// A query error, a cancelled context and a timeout all return nullopt, which the caller takes as a
// file without context.
std::optional<ChatFileChunk> AgentChatService::WaitForDocumentContent(const base::Ctx& ctx,
                                                                      const std::string& file_id,
                                                                      base::Duration limit) {
  const auto deadline = time_.Now() + limit;
  // The time is checked before each query, so a limit of zero returns without touching the
  // database.
  for (int attempt = 1; time_.Now() < deadline; ++attempt) {
    auto doc = db_->Queries().GetDocumentByFileID(ctx, {.String = file_id, .Valid = true});
    if (!doc) {
      logger::Printf("⚠️  [REAL STREAM] Failed to get document for file {}: {}", file_id, doc.error());
      return std::nullopt;
    }
    const auto& content = doc->Content;
    // Content counts as ready if it carries one of the two description headings or is longer than
    // 100 bytes. Shorter text without a heading is treated as not yet filled in: 100 bytes keep
    // waiting, 101 pass.
    if (content.Valid && !content.String.empty() &&
        (content.String.find("Image Description (AI Generated)") != std::string::npos ||
         content.String.find("Video Description (AI Generated)") != std::string::npos ||
         content.String.size() > 100)) {
      const std::string name =
          doc->Filename.Valid && !doc->Filename.String.empty() ? doc->Filename.String : file_id;
      logger::Printf("📄 [REAL STREAM] Got document content for file {} ({} chars, attempt {})", name,
                     content.String.size(), attempt);
      // No search ranked this text, so it gets a fixed similarity of 1.0.
      return ChatFileChunk{.FileID = file_id, .Filename = name, .ID = doc->ID, .Similarity = 1.0,
                           .Text = content.String};
    }
    // Gives up early when a further pause would end past the deadline. With a limit of 5 s and a
    // pause of 2 s, quick queries would run at 0, 2 and 4 s, and the wait would end at 4 s.
    if (time_.Now() + kDocumentPollInterval > deadline) break;
    logger::Printf("⏳ [REAL STREAM] Waiting for VL description for file {} (attempt {})", file_id, attempt);
    if (!time_.Sleep(ctx, kDocumentPollInterval) || ctx.done()) {
      logger::Printf("⚠️  [REAL STREAM] Context cancelled while waiting for file {}", file_id);
      return std::nullopt;
    }
  }
  logger::Printf("⏰ [REAL STREAM] Timeout waiting for VL description for file {}", file_id);
  return std::nullopt;
}

// Decides whose balance pays for the turn. The page's user_id is only a claim: it must match the
// unlocked wallet, otherwise the turn is refused.
base::Result<std::string> AgentChatService::ChargedAccount(const std::string& user_id) const {
  // An empty user_id names the empty account, whose balance reads as nothing: the turn is
  // refused by the balance check as before, and no wallet is spent for an anonymous page.
  if (user_id.empty()) return std::string();
  // A service without a wallet and a wallet without a current address end in the same error.
  const auto address = wallet_ ? wallet_->GetCurrentAddress() : std::nullopt;
  if (!address || address->empty()) return base::Fail(base::Error("no unlocked wallet"));
  if (!base::EqualFoldAscii(*address, user_id)) {
    return base::Fail(base::Error("user_id does not match the unlocked wallet"));
  }
  // Returns the wallet's spelling rather than the page's. The comparison ignores case, so
  // otherwise one wallet could reach the ledger under several spellings.
  return *address;
}

// Gathers context, checks the balance, runs the agent, then stores, reports and bills the reply.
// Failures in file search, memory, title or timestamp are logged and the turn goes on; a failed
// set-up, a missing model, a refused balance or a failed run ends it. Once "start" is sent, each
// way out sends a "complete" event, so that the page isn't left waiting; a new early return must
// do the same.
base::Status AgentChatService::ChatRealStream(const base::Ctx& ctx, const ChatRequest& request) {
  logger::Printf("🚀 [REAL STREAM] Starting real LLM streaming for session: {}", request.SessionID);
  // Taken before set-up, so the duration and the time to first token include file search, document
  // polling and memory lookup, not just the model.
  const base::WallTime start = time_.Now();
  DetectReasoningCapability();

  auto setup = SetupSessionAndTopic(ctx, request);
  if (!setup) return base::Fail(base::Errorf("failed to setup session/topic: {}", setup.error()));
  const std::shared_ptr<AgentSession> session = setup->session;
  const std::string topic_id = setup->topic_id;

  // The reply's rows and the tool ids need an id even if the page sent none. Events still echo the
  // page's own id, which may then be empty.
  const std::string assistant_id = request.MessageAssistantID.empty() ? base::NewUuid() : request.MessageAssistantID;
  ChatStream stream(ChatStreamConfig{.events = events_,
                                     .session_id = request.SessionID,
                                     .message_id = request.MessageAssistantID,
                                     .assistant_message_id = assistant_id,
                                     .start = start,
                                     .time = &time_});
  stream.Send(StreamEventPayload{.Type = "start", .TopicID = topic_id});

  // Files the session's agent has enabled join the attached ones.
  std::vector<std::string> file_ids = request.FileIDs;
  // A failed lookup of the agent or its files is passed over, and the turn continues with the
  // attached files alone.
  if (auto agent = db_->Queries().GetAgentBySessionId(ctx, request.SessionID)) {
    if (auto files = db_->Queries().GetAgentFilesWithEnabled(ctx, agent->ID)) {
      for (const auto& f : *files) {
        // The search through file_ids keeps it free of added duplicates, so a file both attached
        // and enabled is looked up once.
        if (f.Enabled != 1 || std::find(file_ids.begin(), file_ids.end(), f.ID) != file_ids.end()) continue;
        file_ids.push_back(f.ID);
        logger::Printf("📎 [REAL STREAM] Added agent assigned file to context: {} ({})", f.Name, f.ID);
      }
    }
  }

  std::vector<ChatFileChunk> chunks;
  // Without a vector search the direct fetch below is skipped too, since it sits inside this
  // block.
  if (!file_ids.empty() && vector_search_) {
    logger::Printf("📎 [REAL STREAM] Searching {} attached files for context", file_ids.size());
    auto found = vector_search_->SemanticSearch(ctx, request.Message, file_ids, 10);
    if (!found) {
      logger::Printf("⚠️  [REAL STREAM] File search failed: {}", found.error());
    } else if (!found->empty()) {
      logger::Printf("📚 [REAL STREAM] Found {} relevant chunks from attached files", found->size());
      for (const auto& r : *found) {
        chunks.push_back(ChatFileChunk{.FileID = r.FileID, .Filename = r.FileName, .ID = r.ID,
                                       .Similarity = static_cast<double>(r.Similarity), .Text = r.Text});
      }
    }
    // Reached after a failed search as well as an empty one, for instance when a new upload isn't
    // searchable yet.
    if (chunks.empty()) {
      logger::Printf("⚠️  [REAL STREAM] No RAG results, falling back to direct document fetch with polling");
      for (const auto& id : file_ids) {
        // Files are waited for one after another, each with its own limit, so three unready files
        // can hold the turn for three times kDocumentWaitLimit.
        if (auto chunk = WaitForDocumentContent(ctx, id, kDocumentWaitLimit)) chunks.push_back(std::move(*chunk));
      }
    }
  }

  std::string memory_text;
  // Without a memory service, or when the lookup fails, memory_text stays empty and the prompt is
  // built without it.
  if (auto memory = Memory()) {
    logger::Printf("🧠 [REAL STREAM] Fetching hybrid context memories for query: {}", request.Message);
    auto built = memory->BuildHybridContext(ctx, request.Message, {});
    if (!built) {
      logger::Printf("⚠️  [REAL STREAM] Failed to build hybrid context: {}", built.error());
    } else {
      memory_text = std::move(*built);
      if (!memory_text.empty()) logger::Printf("🧠 [REAL STREAM] Hybrid context retrieved ({} chars)", memory_text.size());
    }
  }

  // A copy from before the run. It must outlive the call to Build(), which gets a pointer to the
  // summary inside it, and it won't show what the later Update() adds.
  const AgentSessionState state = session->Snapshot();
  const auto summary = state.context.find("history_summary");
  const SystemPromptBuilder prompts(
      LanguageDetector(),
      [db = db_](const base::Ctx& c, const std::string& id) { return db->Queries().GetAgentBySessionId(c, id); },
      &time_);
  const std::string system_prompt =
      prompts.Build(SystemPromptInput{.session_id = session->session_id,
                                      .knowledge_base_id = session->knowledge_base_id,
                                      .history_summary = summary == state.context.end() ? nullptr : &summary->second,
                                      .memory_context = memory_text,
                                      .user_message = request.Message,
                                      .reasoning = IsReasoningModel()});

  // The history as it stood before set-up appended this turn's user message: the prompt
  // carries that text, and sending it twice would bill it twice and put two user
  // messages in a row.
  std::vector<orvane::Message> history;
  for (const auto& m : state.messages) {
    // System messages are left out because the prompt built above is handed to the agent
    // separately.
    if (m.role != "system") history.push_back(m);
  }
  if (!history.empty() && history.back().role == "user") history.pop_back();

  const std::string file_context = FileContextText(chunks);
  if (!chunks.empty()) logger::Printf("📝 [REAL STREAM] Prepared {} file chunks for context", chunks.size());
  // Only the prompt sent to the model carries the file context; search, memory lookup and the
  // stored user text use the plain message.
  const std::string prompt = request.Message + file_context;

  // Checked before the balance, so a missing model is reported as a configuration error even to a
  // user without funds.
  const auto model = ChatModel();
  if (!model) {
    logger::Printf("❌ [REAL STREAM] No language model available");
    stream.Send(StreamEventPayload{
        .Type = "complete",
        .Content = "Error: No language model available",
        .Error = ChatMessageError{.Message = "No language model configured. Please configure a provider or load a "
                                             "local model.",
                                  .Type = std::string(kConfigError)}});
    return base::Fail(base::Error("no language model available"));
  }

  // Without a ledger there is no check, and the page's user_id goes on to billing as it came.
  std::string account = request.UserID;
  if (ledger_) {
    // Shared by the account check and the balance check, so the page sees the same text for both;
    // the actual reason goes to the log and the returned status.
    const auto refuse = [&](const base::Error& why) {
      logger::Printf("[BALANCE] Insufficient balance for user {}: {}", request.UserID, why);
      stream.Send(StreamEventPayload{.Type = "complete", .Content = std::string(kInsufficientBalance)});
      return base::Fail(base::Errorf("insufficient balance: {}", why));
    };
    auto charged = ChargedAccount(request.UserID);
    if (!charged) return refuse(charged.error());
    // From here on the wallet's own address is used, so the check and the billing at the end name
    // the same account.
    account = std::move(*charged);
    const auto estimate = EstimateTurnTokens(system_prompt, request.Message, file_context);
    if (auto st = ledger_->CheckSufficientBalance(ctx, account, estimate); !st) return refuse(st.error());
    logger::Printf("[BALANCE] Balance check passed for user {} (estimated {} tokens)", account, estimate);
  }

  // The tools are those named in the session snapshot. The stop condition bounds the run at ten
  // steps, so a model that keeps calling tools still comes to an end.
  const auto agent =
      orvane::NewAgent(model, orvane::WithTools(tools_->ToAgentTools(state.tool_names)),
                       orvane::WithSystemPrompt(system_prompt), orvane::WithStopConditions(orvane::StepCountIs(10)),
                       orvane::WithRepairToolCall(ToolCallRepairFunction()), orvane::WithTimeSource(&time_));
  orvane::AgentStreamCall call{.prompt = prompt, .messages = std::move(history)};
  // The chain switches models itself; a retry on top would replay a failed member.
  if (dynamic_cast<const orvane::ChainLanguageModel*>(model.get())) call.max_retries = 0;
  // Must come before Stream(): the callbacks it sets are what carries text, reasoning and tool
  // events to the page and into Outcome().
  stream.Attach(call);

  auto result = agent.Stream(ctx, call);
  if (!result) {
    logger::Printf("❌ [REAL STREAM] Agent execution failed: {}", result.error());
    stream.Send(StreamEventPayload{
        .Type = "complete",
        .Content = fmt::format("Error: {}", result.error().message()),
        .Error = ChatMessageError{.Message = result.error().message(), .Type = std::string(kLLMError)}});
    // Returning here skips storing, title, jobs and billing, so text already streamed to the page
    // is not kept as a reply.
    return base::Fail(base::Errorf("agent execution failed: {}", result.error()));
  }

  const ChatStreamOutcome outcome = stream.Outcome();
  const ModelUsage usage{.TotalInputTokens = result->total_usage.input_tokens,
                         .TotalOutputTokens = result->total_usage.output_tokens,
                         .TotalTokens = result->total_usage.total_tokens};
  const std::string steps_text = StepsText(*result);
  // The steps' text is preferred because streamed text may begin with an abandoned model's words.
  // The streamed text serves only when the steps hold none.
  const std::string final_text = FinalText(steps_text.empty() ? outcome.text : steps_text);

  // The step messages already hold each step's assistant message and its tool results;
  // another assistant message after them would repeat the reply, or end the history on
  // tool calls without results, which strict endpoints refuse on the next turn.
  session->Update([&](AgentSessionState& st) {
    if (!outcome.step_messages.empty()) {
      st.messages.insert(st.messages.end(), outcome.step_messages.begin(), outcome.step_messages.end());
    } else if (!final_text.empty()) {
      // Used when the run reported no step messages. An empty reply adds nothing, which keeps
      // blank assistant messages out of the history.
      st.messages.push_back(orvane::Message{.role = "assistant", .content = {orvane::TextPart{.text = final_text}}});
    }
  });

  // Measured before the reply is stored, so database time after the run isn't counted.
  const std::int64_t d = Millis(time_.Now() - start);
  ModelPerformance performance{.TTFT = outcome.ttft, .Duration = d, .Latency = d};
  // Guards the division, as a turn under one millisecond has d = 0; the rate then keeps its
  // default. For example, 5 output tokens in 2000 ms give 5 / 2.0 = 2.5 tokens per second.
  if (usage.TotalOutputTokens > 0 && d > 0) {
    performance.TPS = static_cast<double>(usage.TotalOutputTokens) / (static_cast<double>(d) / 1000.0);
  }
  std::optional<ModelReasoning> reasoning;
  // The reasoning gets the duration of the whole turn, as the time spent on reasoning alone isn't
  // measured here.
  if (!outcome.reasoning.empty()) reasoning = ModelReasoning{.Content = outcome.reasoning, .Duration = d};

  const std::string model_path = loaded_chat_model_ ? loaded_chat_model_() : "";
  // Read again instead of taken from state, which dates from before the run.
  const std::string thread_id = session->Snapshot().thread_id;
  // The rows use the session id that set-up returned, while events carry the one from the request.
  PersistTurnReply(ctx, TurnReply{.assistant_message_id = assistant_id,
                                  .content = final_text,
                                  .session_id = setup->session_id,
                                  .topic_id = topic_id,
                                  .thread_id = thread_id,
                                  .reasoning = reasoning,
                                  .tool_payloads = outcome.tool_payloads,
                                  .tool_results = outcome.tool_results,
                                  .metadata = TurnMetadataJson(model_path, usage, performance),
                                  .user_text = request.Message,
                                  .chunks = chunks});

  // Taken after the update above, so the title request gets this turn's reply along with the
  // user's message.
  const auto messages = session->Snapshot().messages;
  const auto user_count =
      std::count_if(messages.begin(), messages.end(), [](const orvane::Message& m) { return m.role == "user"; });
  logger::Printf("📌 [TITLE CHECK] session.Messages={}, userMsgCount={}, currentTopicID={}", messages.size(),
                 user_count, topic_id);
  // The title is requested while the history holds one or two user messages, so a second turn can
  // still trigger it; from the third on it is left alone.
  if (topic_id.empty()) {
    logger::Printf("📌 [TITLE CHECK] Skipped - no topicID");
  } else if (user_count == 1 || user_count == 2) {
    logger::Printf("📌 [TITLE CHECK] Conditions met (first turn), calling updateTopicTitle");
    if (topics_) {
      if (auto st = topics_->UpdateTopicTitle(ctx, topic_id, messages); !st) {
        logger::Printf("⚠️  Warning: Failed to trigger topic title update: {}", st.error());
      }
    } else {
      logger::Printf("⚠️  TopicService not initialized, skipping title update");
    }
  } else {
    logger::Printf("📌 [TITLE CHECK] Skipped - not first turn (userMsgCount={}, need 1-2)", user_count);
  }

  if (auto st = UpdateSessionTimestamp(ctx, setup->session_id); !st) {
    logger::Printf("⚠️  Warning: Failed to update session timestamp: {}", st.error());
  }

  // Started before "complete" is sent, with the same cleaned text that was stored.
  StartTurnJobs(session, topic_id, request, final_text);

  // Sent after PersistTurnReply() has returned, so a page that reloads the topic on this event
  // comes after the attempt to store the reply.
  stream.Send(StreamEventPayload{.Type = "complete",
                                 .TopicID = topic_id,
                                 .Content = final_text,
                                 .Reasoning = reasoning,
                                 .Tools = outcome.tool_payloads,
                                 .ChunksList = chunks,
                                 .Usage = usage,
                                 .Performance = performance});
  logger::Printf("✅ [REAL STREAM] Complete - session: {}, duration: {}ms, tokens: {}", request.SessionID, d,
                 usage.TotalTokens);

  // Bills the usage the run reported, not the estimate from the balance check.
  StartTurnBilling(usage, account);
  return base::Ok();
}

}  // namespace pelto::services
