// The database service: owns the application's SQLite database, creates its schema on
// first start, makes sure the default rows exist, runs steps in one transaction and
// offers the multi-table operations the page calls.
//
//   auto svc = database::Service::Open(paths::Database());   // "selvarin.db"
//   if (!svc) fatal(svc.error());
//   auto session = (*svc)->Queries().GetSession(ctx, "inbox");
//
// The service holds no lock of its own: the shared handle (a small pool of connections
// in WAL mode) serves every thread at once, and each WithTx call has a transaction (and
// a connection) of its own. Safe for use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "database/generated/queries.h"
#include "database/generated/records.h"
#include "database/secrets.h"
#include "database/sqlite.h"

namespace pelto::database {

// The one local user: the key of the user settings row.
inline constexpr std::string_view kDefaultUserId = "DEFAULT_TOLV_CHAT_USER";
inline constexpr std::string_view kInboxId = "inbox";
inline constexpr std::string_view kBuiltinProviderId = "pelto";
inline constexpr std::string_view kBuiltinModelId = "pelto-auto";
// Rows written at start-up carry this time (milliseconds since the epoch).
inline constexpr std::int64_t kStartupRowTime = 1000;
inline constexpr std::string_view kKeyFileName = "selvarin.key";

struct ServiceOptions {
  PoolOptions pool;
  // Lines for standard output (the schema and default-data progress lines).
  std::function<void(std::string_view line)> print;
  // The optional agent seed file. Empty: "seed_data.sql" beside the executable. It is
  // never looked up in the working directory.
  std::string seed_path;
  // Holds the key that encrypts the stored access keys. Empty: a KeyFileStore on
  // `key_path`, which takes over a key file that earlier versions kept beside the
  // database.
  std::shared_ptr<SecretStore> secrets;
  // Empty: "selvarin.key" in the configuration folder (builtin::ConfigFolder), outside the
  // data folder; beside the database only when no configuration folder can be named.
  std::string key_path;
  // Base address of the built-in provider's inference gateway (ends in "/v1"); it goes
  // into the provider's settings as the proxy placeholder.
  std::string gateway_url = "http://localhost:8080/v1";
};

// --- parameter records of the multi-table operations (JSON keys as the field names) ---

struct MessageFileChunk {
  std::string ChunkId;
  std::string QueryId;
  NullInt64 Similarity;
};
PELTO_JSON(MessageFileChunk, PELTO_FIELD(ChunkId, "ChunkId"), PELTO_FIELD(QueryId, "QueryId"),
           PELTO_FIELD(Similarity, "Similarity"))

struct CreateMessageWithRelationsParams {
  generated::CreateMessageParams Message;
  std::optional<generated::CreateMessagePluginParams> Plugin;
  std::vector<std::string> FileIds;
  std::vector<MessageFileChunk> FileChunks;
};
PELTO_JSON(CreateMessageWithRelationsParams, PELTO_FIELD(Message, "Message"), PELTO_FIELD(Plugin, "Plugin"),
           PELTO_FIELD(FileIds, "FileIds"), PELTO_FIELD(FileChunks, "FileChunks"))

struct UpdateMessageWithImagesParams {
  std::string MessageId;
  generated::UpdateMessageParams Message;
  std::vector<std::string> ImageIds;
};
PELTO_JSON(UpdateMessageWithImagesParams, PELTO_FIELD(MessageId, "MessageId"), PELTO_FIELD(Message, "Message"),
           PELTO_FIELD(ImageIds, "ImageIds"))

struct CreateFileWithLinksParams {
  generated::CreateFileParams File;
  std::optional<generated::CreateGlobalFileParams> GlobalFile;
  std::optional<std::string> KnowledgeBase;
};
PELTO_JSON(CreateFileWithLinksParams, PELTO_FIELD(File, "File"), PELTO_FIELD(GlobalFile, "GlobalFile"),
           PELTO_FIELD(KnowledgeBase, "KnowledgeBase"))

struct DeleteFileWithCascadeParams {
  std::string FileID;
  bool RemoveGlobalFile = false;
  std::string FileHash;
};
PELTO_JSON(DeleteFileWithCascadeParams, PELTO_FIELD(FileID, "FileID"), PELTO_FIELD(RemoveGlobalFile, "RemoveGlobalFile"),
           PELTO_FIELD(FileHash, "FileHash"))

class Service {
 public:
  // Opens the database file at `path` (its folder is created first), creates the schema
  // when the file is new (in one transaction, so a failed first start leaves nothing),
  // and makes sure the default rows exist.
  static base::Result<std::unique_ptr<Service>> Open(const std::string& path, ServiceOptions options = {});

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Closes the shared handle; later statements fail with "sql: database is closed".
  base::Status Close();

  // The query set on the shared handle (statements outside any transaction).
  generated::Queries& Queries() { return queries_; }
  // The shared handle, for components that run SQL of their own.
  std::shared_ptr<Pool> DB() const { return pool_; }

  // Runs `step` in one transaction (BEGIN IMMEDIATE) on a connection of its own:
  // commits when the step succeeds, rolls back and returns the step's error otherwise
  // ("tx err: %v, rb err: %v" when the rollback fails too).
  base::Status WithTx(const base::Ctx& ctx, const std::function<base::Status(generated::Queries&)>& step);

  // --- multi-table operations (bound to the page) ---
  base::Result<generated::Message> CreateMessageWithRelations(const base::Ctx& ctx,
                                                              const CreateMessageWithRelationsParams& params);
  base::Status UpdateMessageWithImages(const base::Ctx& ctx, const UpdateMessageWithImagesParams& params);
  // `tool_call_ids` is a JSON list of texts ("" and "[]" name none).
  base::Status DeleteMessageWithRelated(const base::Ctx& ctx, const std::string& tool_call_ids,
                                        const std::vector<std::string>& message_ids);
  base::Result<std::vector<std::string>> GetMessagesByToolCallIds(const base::Ctx& ctx, const std::string& tool_call_ids);
  base::Result<std::vector<generated::GetDocumentByFileIdRow>> GetDocumentsByFileIds(const base::Ctx& ctx,
                                                                                     const std::string& file_ids);
  base::Result<generated::File> CreateFileWithLinks(const base::Ctx& ctx, const CreateFileWithLinksParams& params);
  // Returns the ids of the chunks it deleted, so their vectors can be removed too.
  base::Result<std::vector<std::string>> DeleteFileWithCascade(const base::Ctx& ctx,
                                                               const DeleteFileWithCascadeParams& params);
  base::Status DeleteAIProviderWithModels(const base::Ctx& ctx, const std::string& provider_id);
  // The stored rows of the inserts that succeeded, in input order; absent when none did.
  base::Result<std::optional<std::vector<generated::AiModel>>> BatchInsertAIModels(
      const base::Ctx& ctx, const std::vector<generated::CreateAIModelParams>& models);

  // Loads the optional seed file when the database has no agent besides the inbox's.
  base::Status SeedAvailableAgents(const base::Ctx& ctx);

 private:
  Service(std::shared_ptr<Pool> pool, ServiceOptions options);
  base::Status EnsureDefaultData(const base::Ctx& ctx);
  base::Status EnsureUserSettings(const base::Ctx& ctx);
  base::Status EnsureBuiltinProvider(const base::Ctx& ctx);
  base::Status UpdatePeltoAutoModelAbilities(const base::Ctx& ctx);
  base::Status EnsureInbox(const base::Ctx& ctx);
  base::Result<std::int64_t> CountSeededAgents(const base::Ctx& ctx);
  void ReportLostKey(const base::Ctx& ctx);
  void Print(std::string_view line) const;

  std::shared_ptr<Pool> pool_;
  generated::Queries queries_;
  ServiceOptions options_;
};

// The schema script that creates a new database.
std::string_view SchemaScript();

}  // namespace pelto::database
