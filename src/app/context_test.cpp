#include "app/context.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "builtin/settings.h"
#include "database/service.h"
#include "paths/paths.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::SetBase(dir_.string()); }
  ContextOptions Options() const {
    ContextOptions o;
    o.database_path = (dir_ / "selvarin.db").string();
    o.use_builtin_sentry_dsns = false;
    o.log_handler = log_.handler();
    return o;
  }
  std::vector<std::string> Lines() { return log_.messages(); }
  testkit::TempDir dir_{"context"};
  testkit::LogCapture log_;

};

TEST_F(ContextTest, DatabaseFailureEndsInitAllUnchanged) {
  fs::create_directories(dir_ / "selvarin.db");  // a folder where the file should be
  auto ctx = NewContext(Options());
  auto st = ctx->InitAll();
  ASSERT_FALSE(st);
  auto direct = database::Service::Open((dir_ / "selvarin.db").string());
  ASSERT_FALSE(direct);
  EXPECT_EQ(st.error().message(), direct.error().message());
  EXPECT_EQ(ctx->db, nullptr);
  EXPECT_EQ(ctx->tool_registry, nullptr);  // no later step ran
  for (const auto& l : Lines()) EXPECT_EQ(l.find("InitLanguageModels"), std::string::npos) << l;
}

TEST_F(ContextTest, StepsRunInOrderAndAbsentServicesAreLoggedAsFailures) {
  auto ctx = NewContext(Options());
  ASSERT_TRUE(ctx->InitAll());
  ASSERT_NE(ctx->db, nullptr);
  EXPECT_EQ(ctx->queries, &ctx->db->Queries());
  EXPECT_NE(ctx->tool_registry, nullptr);
  EXPECT_TRUE(fs::is_directory(paths::FileBase()));
  EXPECT_EQ(ctx->lib_service, nullptr);
  EXPECT_EQ(ctx->chat_model, nullptr);

  // The lines that matter for what the rest of start-up sees, in the order of the steps.
  const std::vector<std::string> expected = {
      "Warning: Whisper init failed: ",
      "Warning: Failed to register builtin tools: ",
      "Warning: DuckDB init failed: ",
      "Warning: LibService not available, skipping embedder initialization",
      "Warning: Embedder not available, VectorSearch disabled",
      "Warning: Failed to initialize KVStore: ",
      "Warning: Failed to initialize blockchain client: ",
      "  RPC URL: ",
      "  Marketplace will work in local-only mode",
      "Warning: WalletService not initialized, cannot init VoDAService",
      "Warning: WalletService not initialized, cannot init QuillonService",
      "🚀 Starting InitLanguageModels()...",
      "✅ InitLanguageModels() completed",
      "🚀 Starting InitMemoryServices()...",
      "Warning: Prerequisites not met for Memory services",
      "✅ InitMemoryServices() completed",
  };
  auto lines = Lines();
  size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && !lines[at].starts_with(want)) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
    ++at;
  }
  ASSERT_TRUE(ctx->db->Close());
}

TEST_F(ContextTest, ChainAddressIsLoggedWithoutItsKeys) {
  builtin::Install(builtin::Settings::FromJson(
      {{"chain_rpc_url", "https://user:hunter2@rpc.example/v1?apikey=0123456789abcdef&net=main"}}));
  auto ctx = NewContext(Options());
  ctx->InitBlockchainClient();
  builtin::Install(builtin::Settings());
  bool logged = false;
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << l;
    logged = logged || l == "  RPC URL: https://[REDACTED]@rpc.example/v1?[REDACTED]";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace pelto::app
