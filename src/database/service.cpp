/*
 * Opens the database and brings it to a usable state. Open first obtains the sealing key, because
 * the SQL functions need it and the pool is opened with those functions; then it creates the
 * schema if there is none, reports a lost key and fills in default data. A failure in any of these
 * steps but the report ends the start. Afterwards WithTx groups several queries into one
 * transaction.
 */
#include "database/service.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "builtin/settings.h"
#include "logger/logger.h"

namespace pelto::database {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

std::string_view SchemaScript() { return generated::kSchemaScript; }

// queries_ is built from pool_.get(), so pool_ has to be declared before it in the class.
Service::Service(std::shared_ptr<Pool> pool, ServiceOptions options)
    : pool_(std::move(pool)), queries_(pool_.get()), options_(std::move(options)) {}

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::Open(const std::string& path, ServiceOptions options) {
  if (path.empty()) return Fail("database path is empty");
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    // New folders get 0755 under the usual umask; an existing folder keeps its own bits.
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  }
  if (!options.secrets) {
    auto beside_database = std::filesystem::path(path).replace_filename(kKeyFileName);
    std::filesystem::path key_path = options.key_path;
    if (key_path.empty()) {
      auto folder = builtin::ConfigFolder(builtin::ProcessEnvironment());
      // Without a configuration folder the key stays beside the database; both paths given to
      // KeyFileStore are then equal, and it skips the move.
      key_path = folder.empty() ? beside_database : std::filesystem::path(folder) / kKeyFileName;
    }
    options.secrets = std::make_shared<KeyFileStore>(key_path, beside_database);
  }
  PELTO_ASSIGN_OR_RETURN(auto key, options.secrets->LoadOrCreateKey());
  PELTO_ASSIGN_OR_RETURN(auto cipher, FieldCipher::Create(key.bytes));
  // The functions must be in the options before the pool opens, since statements on its
  // connections call them.
  for (auto& f : SecretFunctions(cipher)) options.pool.functions.push_back(std::move(f));
  PELTO_ASSIGN_OR_RETURN(auto pool, Pool::Open(path, options.pool));
  std::unique_ptr<Service> svc(new Service(std::move(pool), std::move(options)));
  const auto ctx = base::Ctx::Background();

  // The schema goes in as one transaction: a start that fails part-way leaves nothing
  // behind, and the next start (finding no `sessions`) creates all of it.
  auto tx = svc->pool_->Begin(ctx);
  if (!tx) return Fail(Errorf("failed to check schema: {}", tx.error()));
  std::int64_t count = 0;
  auto st = (*tx)->Query(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='sessions'", {},
                         [&](const Row& row) -> Result<bool> {
                           count = row.Int64(0);
                           return false;
                         });
  if (!st) return Fail(Errorf("failed to check schema: {}", st.error()));
  // The `sessions` table stands for the whole schema: when it exists, the script is not run.
  if (count != 0) {
    (void)(*tx)->Rollback();
    svc->Print("✅ Database schema already initialized");
  } else {
    svc->Print("Initializing database schema...");
    st = (*tx)->ExecScript(ctx, SchemaScript());
    if (st) st = (*tx)->Commit();
    if (!st) return Fail(Errorf("failed to initialize schema: {}", st.error()));
    svc->Print("✅ Database schema initialized successfully");
  }

  // Needs the tables, so it follows the schema. It precedes the default data, so that anything
  // sealed there with the new key is not counted as lost.
  if (key.is_new) svc->ReportLostKey(ctx);
  if (auto dd = svc->EnsureDefaultData(ctx); !dd) {
    return Fail(Errorf("failed to ensure default data: {}", dd.error()));
  }
  return svc;
}

void Service::ReportLostKey(const base::Ctx& ctx) {
  // A new key on a database that holds sealed values means the old key file was lost:
  // those values now read as absent, and the user has to enter the keys again.
  std::int64_t sealed = 0;
  // The pattern matches the marker at the start of a value. ?1 is bound once and used in both
  // counts: one vault in the first table and two in the second give 3.
  const Value args[] = {fmt::format("{}%", kSealedMarker)};
  auto st = pool_->Query(ctx,
                         "SELECT (SELECT COUNT(*) FROM user_settings WHERE key_vaults LIKE ?1) + "
                         "(SELECT COUNT(*) FROM ai_providers WHERE key_vaults LIKE ?1)",
                         args, [&](const Row& row) -> Result<bool> {
                           sealed = row.Int64(0);
                           return false;
                         });
  // This check only informs; when it fails, the start goes on.
  if (!st) {
    logger::Warn("Failed to check for values sealed under a lost key", {{"error", st.error().message()}});
  } else if (sealed > 0) {
    logger::Error("Key file for stored access keys was missing; stored keys sealed with the old one cannot be read",
        {{"path", options_.secrets->Where()}, {"sealed_values", std::to_string(sealed)}});
  }
}

Status Service::Close() { return pool_->Close(); }

// step must use the Queries it is given, since that one is bound to the transaction. If step
// fails, the transaction is rolled back and the error returned, joined by the rollback's own error
// if that fails too; otherwise the result is that of the commit.
Status Service::WithTx(const base::Ctx& ctx, const std::function<Status(generated::Queries&)>& step) {
  PELTO_ASSIGN_OR_RETURN(auto tx, pool_->Begin(ctx));
  generated::Queries q = queries_.WithTx(tx.get());
  Status st = step(q);
  if (st) return tx->Commit();
  if (auto rb = tx->Rollback(); !rb) {
    return Fail(Error(fmt::format("tx err: {}, rb err: {}", st.error().message(), rb.error().message())));
  }
  return st;
}

void Service::Print(std::string_view line) const {
  if (options_.print) {
    options_.print(line);
    return;
  }
  // A string_view need not end in a zero byte, so its length is passed along.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace pelto::database
