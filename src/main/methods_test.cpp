#include "main/internal/methods.h"

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "main/internal/startup.h"

namespace pelto::main {
namespace {

TEST(MethodListTest, NumbersAreFnv1aOfQualifiedNamesAndUnique) {
  auto methods = BoundMethods();
  ASSERT_FALSE(methods.empty());
  std::set<std::uint32_t> seen;
  for (const auto& m : methods) {
    EXPECT_EQ(m.id, binder::MethodId(m.name));
    EXPECT_TRUE(seen.insert(m.id).second) << m.name;
  }
  // Registration order follows the service list, the query set first, and then the
  // services made once the application exists, the chat service last, after the thread
  // and title services it calls.
  EXPECT_TRUE(methods.front().name.starts_with("pelto/database/generated.Queries.")) << methods.front().name;
  EXPECT_TRUE(methods.back().name.starts_with("pelto/services.AgentChatService.")) << methods.back().name;
}

// The methods the bridge answers on its I/O threads: only those that cannot wait (fixed
// answers, fields and maps in memory behind short locks). A mark whose name has a typo
// would leave its method on the workers without a word, and a mark on a method that does
// I/O would stall every connection of its I/O thread: the list is checked whole.
TEST(MethodListTest, OnlyMethodsThatCannotWaitAreMarkedNonBlocking) {
  app::Context ctx;
  Desktop d;
  binder::Binder binder;
  for (auto& s : BuildServiceList(ctx, d, AbsentServices::kBindUnavailable)) {
    if (s.bind) s.bind(binder);
  }
  for (auto& s : BuildAgentServiceList(ctx, d, nullptr)) {
    if (s.bind) s.bind(binder);
  }
  std::set<std::string> marked;
  for (const auto& m : binder.Methods()) {
    if (binder.NonBlocking(m.id)) marked.insert(m.name);
  }
  const std::set<std::string> want{
      "pelto/services.AgentChatService.GetStreamEventPayloadType",
      "pelto/services.FileService.CreatePreSignedUrl",
      "pelto/services.FileService.CreatePreSignedUrlForPreview",
      "pelto/shell.KeyValueStore.Clear",
      "pelto/shell.KeyValueStore.Delete",
      "pelto/shell.KeyValueStore.Get",
      "pelto/shell.KeyValueStore.Keys",
      "pelto/shell.KeyValueStore.Set",
      "pelto/shell.LogService.GetLogLevel",
      "pelto/shell.LogService.SetLogLevel",
      "pelto/shell.NotificationService.CheckNotificationAuthorization",
      "pelto/shell.NotificationService.RequestNotificationAuthorization",
      "pelto/tts.TTSService.GetDefaultVoice",
      "pelto/tts.TTSService.GetPlatformInfo",
      "pelto/tts.TTSService.GetRecommendedVoices",
      "pelto/tts.TTSService.IsPlatformSupported",
  };
  EXPECT_EQ(marked, want);
}

// The program's bound services, in the order of its service table. Services whose
// subsystem is not built yet are listed by the name they will bind under; what the
// program binds must follow this order exactly, and the services of this build must all
// be there: those bound only when start-up made them (conditional) with an empty context
// left out, and with every service bound in their places.
TEST(ServiceListTest, FollowsTheServiceTable) {
  struct Entry {
    int number;
    const char* name;
    bool built;
    bool conditional = false;
  };
  const Entry table[] = {
      {1, "pelto/database/generated.Queries", true},
      {2, "pelto/database.Service", true},
      {3, "pelto/tableviewer.Service", true},
      {4, "pelto/search.Service", true},
      {5, "pelto/tts.TTSService", true},
      {6, "pelto/whisper.Service", true},
      {7, "pelto/audio_recorder.AudioRecorderService", true},
      {8, "pelto/services.VectorSearchService", true, true},
      {9, "main.FileProcessorService", true},
      {10, "pelto/services.KnowledgeBaseService", true, true},
      {11, "pelto/services.FileService", true},
      {12, "pelto/localfs.Service", true},
      {13, "pelto/orvane/tools/builtin.LocalSystemService", true},
      {14, "pelto/machineid.Service", true},
      {15, "pelto/image.Service", true},
      {16, "pelto/shell.NotificationService", true},
      {17, "pelto/shell.LogService", true},
      {18, "pelto/shell.SQLiteService", true},
      {19, "pelto/shell.KeyValueStore", true},
      {20, "pelto/services.WalletService", false},
      {21, "pelto/services.VoDAService", false},
      {22, "pelto/services.QuillonService", false},
      {23, "pelto/services.DepositSyncService", false},
      {24, "pelto/services.MarketplaceService", false},
      {25, "pelto/services.ReferralService", false},
      {26, "pelto/services.CashbackService", false},
      {27, "pelto/services.ConfigService", false},
      {28, "pelto/shell.FileServer", true},
  };
  for (AbsentServices absent : {AbsentServices::kLeaveOut, AbsentServices::kBindUnavailable}) {
    SCOPED_TRACE(absent == AbsentServices::kLeaveOut ? "empty context" : "every service bound");
    auto required = [&](const Entry& e) { return e.built && (!e.conditional || absent == AbsentServices::kBindUnavailable); };
    app::Context ctx;
    Desktop d;
    std::vector<std::string> bound;
    for (const auto& s : BuildServiceList(ctx, d, absent)) bound.push_back(s.name);

    size_t at = 0;
    for (const auto& name : bound) {
      size_t found = at;
      while (found < std::size(table) && name != table[found].name) ++found;
      ASSERT_LT(found, std::size(table)) << name << " is bound out of order or is not in the table";
      for (size_t skipped = at; skipped < found; ++skipped) {
        EXPECT_FALSE(required(table[skipped])) << "entry " << table[skipped].number << " (" << table[skipped].name
                                               << ") is missing before " << name;
      }
      at = found + 1;
    }
    for (size_t rest = at; rest < std::size(table); ++rest) {
      EXPECT_FALSE(required(table[rest])) << "entry " << table[rest].number << " (" << table[rest].name << ") is missing";
    }
  }
}

TEST(MethodListTest, DocumentListsEveryBoundMethod) {
  std::ifstream in(PELTO_SOURCE_DIR "/docs/bridge.md");
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  auto want = ReplaceMethodTable(doc, MethodTable(BoundMethods()));
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_TRUE(*want == doc) << "docs/bridge.md is out of date: run build/src/main/pelto-methods docs/bridge.md";
}

}  // namespace
}  // namespace pelto::main
