// Default rows, made sure of at every start, and the optional agent seed.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "database/service.h"
#include "logger/logger.h"

namespace pelto::database {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
namespace g = generated;

namespace {

// Compact JSON, keys in this order.
constexpr std::string_view kGeneralSettings =
    R"({"fontSize":14,"animationMode":"agile","transitionMode":"fadeIn","highlighterTheme":"tolv-theme","mermaidTheme":"tolv-theme"})";
constexpr std::string_view kLanguageModelSettings = R"({"pelto":{"enabled":true}})";
// UpdatePeltoAutoModelAbilities compares this text byte for byte with the stored column. Changing
// even the key order here makes the next start rewrite the abilities of an existing model row.
constexpr std::string_view kPeltoAutoAbilities = R"({"functionCall":true,"vision":true,"files":true})";
constexpr std::string_view kInboxChatConfig =
    R"({"autoCreateTopicThreshold":2,"displayMode":"chat","enableAutoCreateTopic":true,"enableCompressHistory":true,"enableHistoryCount":true,"enableStreaming":true,"historyCount":20,"searchFCModel":{"model":"pelto-auto","provider":"pelto"},"searchMode":"off"})";
constexpr std::string_view kInboxParams = R"({"frequency_penalty":0,"presence_penalty":0,"temperature":1,"top_p":1})";

// The result is marked valid even for an empty view, so it stands for a text value and never for
// NULL. Leave a field unset to get NULL.
NullString S(std::string_view v) { return NullString{.String = std::string(v), .Valid = true}; }

// Only the gateway address varies; it becomes the placeholder of the proxy field. The text is
// built when the provider row is created, so a later change of gateway does not reach a row that
// already exists.
std::string ProviderSettings(std::string_view gateway_url) {
  base::Json proxy = base::Json::object();
  proxy["placeholder"] = std::string(gateway_url);
  base::Json animation = base::Json::object();
  animation["speed"] = 2;
  animation["text"] = "smooth";
  base::Json s = base::Json::object();
  s["defaultShowBrowserRequest"] = true;
  s["proxyUrl"] = proxy;
  s["responseAnimation"] = animation;
  s["showApiKey"] = false;
  s["showModelFetcher"] = false;
  return base::Dump(s);
}

// The row EnsureBuiltinProvider inserts beside the provider. Both its times are the fixed
// kStartupRowTime and not the clock, so a row created again is equal to the first one.
g::CreateAIModelParams PeltoAutoModel() {
  g::CreateAIModelParams m;
  m.ID = std::string(kBuiltinModelId);
  m.DisplayName = S("Pelto Auto");
  m.Description = S("Automatically selects the best local model for your hardware");
  m.Enabled = Int(1);
  m.ProviderID = std::string(kBuiltinProviderId);
  m.Type = "chat";
  m.Sort = Int(0);
  m.Parameters = S("{}");
  m.Config = S("{}");
  m.Abilities = S(kPeltoAutoAbilities);
  m.ContextWindowTokens = Int(128000);
  m.Source = S("builtin");
  m.CreatedAt = kStartupRowTime;
  m.UpdatedAt = kStartupRowTime;
  return m;
}

// The folder of the running executable; the seed file sits beside it.
std::filesystem::path ExecutableDir() {
  // The error_code overload reports failure without throwing. The empty path returned then makes
  // the caller's "seed_data.sql" relative to the working directory.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace

// The first three steps are required: an error in one ends the start and skips the rest. Seeding
// is optional, so its error is only printed. It comes after EnsureInbox, which is why the agent
// count has to leave the inbox agent out.
Status Service::EnsureDefaultData(const base::Ctx& ctx) {
  if (auto st = EnsureUserSettings(ctx); !st) return Fail(Errorf("failed to ensure default user settings: {}", st.error()));
  if (auto st = EnsureBuiltinProvider(ctx); !st) return Fail(Errorf("failed to ensure default AI provider: {}", st.error()));
  PELTO_TRY(EnsureInbox(ctx));
  // Bounds the whole seeding step, counts and script together, to ten seconds; the required steps
  // above run under the caller's own context.
  auto [seed_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  if (auto st = SeedAvailableAgents(seed_ctx); !st) Print(fmt::format("⚠️  Failed to seed agents: {}", st.error()));
  cancel();
  return Ok();
}

Status Service::EnsureUserSettings(const base::Ctx& ctx) {
  auto found = queries_.GetUserSettings(ctx, std::string(kDefaultUserId));
  if (found) {
    Print("✅ Default user settings already exist");
    return Ok();
  }
  // Only a missing row may lead on to the upsert. Going on after another error could write the
  // defaults over settings the user has changed.
  if (!found.error().Is(kErrNoRows)) return Fail(Errorf("failed to check user settings: {}", found.error()));
  g::UpsertUserSettingsParams p;
  p.ID = std::string(kDefaultUserId);
  p.Hotkey = S("{}");
  p.KeyVaults = S("{}");
  p.General = S(kGeneralSettings);
  p.LanguageModel = S(kLanguageModelSettings);
  p.Tool = S("{}");
  p.Image = S("{}");
  if (auto up = queries_.UpsertUserSettings(ctx, p); !up) {
    return Fail(Errorf("failed to create default user settings: {}", up.error()));
  }
  Print("✅ Default user settings created");
  return Ok();
}

// An existing provider row is kept as it is, whatever its columns hold; only the model's abilities
// are brought up to date. The model is inserted solely on the path that also inserts the provider.
Status Service::EnsureBuiltinProvider(const base::Ctx& ctx) {
  auto found = queries_.GetAIProvider(ctx, std::string(kBuiltinProviderId));
  if (found) {
    Print("✅ Default Pelto AI provider already exists");
    if (auto st = UpdatePeltoAutoModelAbilities(ctx); !st) {
      return Fail(Errorf("failed to update pelto-auto model abilities: {}", st.error()));
    }
    return Ok();
  }
  if (!found.error().Is(kErrNoRows)) return Fail(Errorf("failed to check AI provider: {}", found.error()));
  // Provider and model go in together: a start that fails between them must not leave
  // a provider whose built-in model is never created again.
  g::CreateAIProviderParams p;
  p.ID = std::string(kBuiltinProviderId);
  p.Name = S("Pelto");
  p.Sort = Int(0);
  p.Enabled = Int(1);
  p.FetchOnClient = Int(0);
  p.Description = S("Pelto AI - Distributed LLM inference powered by Pelto Network");
  p.Source = S("builtin");
  p.Settings = S(ProviderSettings(options_.gateway_url));
  p.Config = S("{}");
  p.CreatedAt = kStartupRowTime;
  p.UpdatedAt = kStartupRowTime;
  // Both inserts go through q, the transaction's query set, and not through queries_, so they
  // stand or fall as one.
  PELTO_TRY(WithTx(ctx, [&](g::Queries& q) -> Status {
    if (auto r = q.CreateAIProvider(ctx, p); !r) return Fail(Errorf("failed to create Pelto AI provider: {}", r.error()));
    if (auto r = q.CreateAIModel(ctx, PeltoAutoModel()); !r) {
      return Fail(Errorf("failed to create pelto-auto model: {}", r.error()));
    }
    return Ok();
  }));
  Print("✅ Default Pelto AI provider and model created");
  return Ok();
}

Status Service::UpdatePeltoAutoModelAbilities(const base::Ctx& ctx) {
  g::GetAIModelParams key{.ID = std::string(kBuiltinModelId), .ProviderID = std::string(kBuiltinProviderId)};
  auto model = queries_.GetAIModel(ctx, key);
  if (!model) {
    if (model.error().Is(kErrNoRows)) return Ok();  // the user deleted it: leave it deleted
    return Fail(Errorf("failed to get pelto-auto model: {}", model.error()));
  }
  // A text comparison, not a JSON one: NULL, another key order or a missing key all count as
  // outdated. For example, {"functionCall":true,"vision":true} lacks files and is replaced.
  if (model->Abilities.Valid && model->Abilities.String == kPeltoAutoAbilities) return Ok();
  g::UpdateAIModelParams u;
  // The update takes all of these columns, so the current values are copied over first. One left
  // out would be sent as its empty value and lose what the user had set, such as a display name or
  // a sort position.
  u.DisplayName = model->DisplayName;
  u.Description = model->Description;
  u.Enabled = model->Enabled;
  u.Sort = model->Sort;
  u.Pricing = model->Pricing;
  u.Parameters = model->Parameters;
  u.Config = model->Config;
  u.Abilities = S(kPeltoAutoAbilities);
  u.UpdatedAt = kStartupRowTime;
  u.ID = model->ID;
  u.ProviderID = model->ProviderID;
  if (auto r = queries_.UpdateAIModel(ctx, u); !r) {
    return Fail(Errorf("failed to update pelto-auto model abilities: {}", r.error()));
  }
  Print("✅ Updated pelto-auto model abilities to include file support");
  return Ok();
}

// Looks up the session, the agent and their link, then creates what is missing in one transaction.
// A missing row is an expected answer here; any other lookup error ends the start before something
// is written.
Status Service::EnsureInbox(const base::Ctx& ctx) {
  auto session = queries_.GetSession(ctx, std::string(kInboxId));
  if (!session && !session.error().Is(kErrNoRows)) return Fail(Errorf("failed to check inbox session: {}", session.error()));
  auto agent = queries_.GetAgent(ctx, std::string(kInboxId));
  if (!agent && !agent.error().Is(kErrNoRows)) return Fail(Errorf("failed to check inbox session: {}", agent.error()));
  // Stays false when the session or the agent is missing, so the link is then written along with
  // that row. With the session gone and the agent kept, for example, the transaction creates
  // session and link and leaves the agent alone.
  bool linked = false;
  if (session && agent) {
    auto agents = queries_.GetSessionAgents(ctx, std::string(kInboxId));
    if (!agents) return Fail(Errorf("failed to check inbox session: {}", agents.error()));
    // A session may have several agents; one with the inbox id among them is enough.
    for (auto& a : *agents) linked = linked || a.ID == kInboxId;
  }
  if (session && agent && linked) {
    Print("✅ Default inbox session already exists");
    return Ok();
  }
  // Each missing piece is made again on its own: deleting the inbox session from the
  // page (which keeps its agent) must not leave a program that cannot start.
  auto st = WithTx(ctx, [&](g::Queries& q) -> Status {
    if (!session) {
      g::CreateSessionParams s;
      s.ID = std::string(kInboxId);
      s.Type = S("agent");
      s.Pinned = 0;
      s.CreatedAt = kStartupRowTime;
      s.UpdatedAt = kStartupRowTime;
      if (auto r = q.CreateSession(ctx, s); !r) return Fail(Errorf("failed to create session: {}", r.error()));
    }
    if (!agent) {
      g::CreateAgentParams a;
      a.ID = std::string(kInboxId);
      a.Tags = S("[]");
      a.Plugins = S("[]");
      a.ChatConfig = S(kInboxChatConfig);
      // Model and provider are the ids that EnsureBuiltinProvider uses for its rows, so the inbox
      // agent starts out on the built-in model.
      a.Model = S(kBuiltinModelId);
      a.Params = S(kInboxParams);
      a.Provider = S(kBuiltinProviderId);
      a.Virtual = 0;
      a.OpeningQuestions = S("[]");
      a.CreatedAt = kStartupRowTime;
      a.UpdatedAt = kStartupRowTime;
      if (auto r = q.CreateAgent(ctx, a); !r) return Fail(Errorf("failed to create agent: {}", r.error()));
    }
    if (!linked) {
      g::LinkAgentToSessionParams l{.AgentID = std::string(kInboxId), .SessionID = std::string(kInboxId)};
      if (auto r = q.LinkAgentToSession(ctx, l); !r) return Fail(Errorf("failed to link agent to session: {}", r.error()));
    }
    return Ok();
  });
  if (!st) return Fail(Errorf("failed to create inbox session: {}", st.error()));
  Print("✅ Default inbox session created");
  return Ok();
}

// Counts every agent but the inbox one, whether it came from the seed file or was made by the
// user. Were the inbox agent included, the count would be at least 1 after EnsureInbox and the
// seed would never load.
Result<std::int64_t> Service::CountSeededAgents(const base::Ctx& ctx) {
  std::int64_t n = 0;
  const Value args[] = {std::string(kInboxId)};
  PELTO_TRY(pool_->Query(ctx, "SELECT COUNT(*) FROM agents WHERE id != ?", args, [&](const Row& row) -> Result<bool> {
    n = row.Int64(0);
    return false;
  }));
  return n;
}

// Loads the seed only while no other agent exists. One agent of the user's own is enough to skip
// it, and deleting all of them lets the file load again at the next start. A failed count is
// logged and loading is still tried.
Status Service::SeedAvailableAgents(const base::Ctx& ctx) {
  auto count = CountSeededAgents(ctx);
  if (!count) logger::Info(fmt::format("Failed to check existing agents: {}", count.error()));
  if (count && *count > 0) {
    logger::Info(fmt::format("Agents already seeded ({} agents found). Skipping.", *count));
    return Ok();
  }
  logger::Info("Loading pre-seeded agents from SQL dump...");
  std::filesystem::path path = options_.seed_path.empty() ? ExecutableDir() / "seed_data.sql" : std::filesystem::path(options_.seed_path);
  std::ifstream in(path, std::ios::binary);
  // Having no seed file is a normal setup, so this counts as success and only leaves a hint in the
  // log.
  if (!in) {
    logger::Info(fmt::format("Failed to read seed data file: open {}: {}. Skipping agent seeding.", path.string(),
                                     std::strerror(errno)));
    logger::Info("To pre-seed agents, put an SQL dump of them as seed_data.sql beside the executable");
    return Ok();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // The file is run as one script, read whole beforehand. Its error goes to EnsureDefaultData,
  // which prints it and lets the start go on.
  if (auto st = pool_->ExecScript(ctx, ss.str()); !st) return Fail(Errorf("failed to execute seed data: {}", st.error()));
  // This second count serves the log line alone; if it fails, the loaded seed still counts as a
  // success.
  if (auto after = CountSeededAgents(ctx); after) {
    logger::Info(fmt::format("✅ Successfully loaded {} agents from seed data", *after));
  }
  return Ok();
}

}  // namespace pelto::database
