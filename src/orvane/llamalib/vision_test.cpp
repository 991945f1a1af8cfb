// The vision slot over a scripted model as the vision model and the fake multimodal
// library, which decodes "images" that begin with "IMG" and accepts any projector file
// whose name lacks "bad".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "builtin/settings.h"
#include "orvane/llamalib/installer/catalog.h"
#include "orvane/llamalib/installer/installer.h"
#include "orvane/llamalib/service.h"
#include "orvane/llamalib/testing/models.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib {
namespace {

namespace fs = std::filesystem;
namespace t = llamalib::testing;
using ::testing::Contains;
using namespace std::chrono_literals;

// Each element is one generated piece, so limits and callbacks in the tests count these elements:
// a limit of 2 yields " A" and " red", and a full stream makes six calls.
const std::vector<std::string> kDescription = {" A", " red", " barn", " in", " snow", "."};
// kDescription joined, leading space included, so a service that trimmed its answer would not
// compare equal.
constexpr std::string_view kDescribed = " A red barn in snow.";

// Creates the parent folders first, since a fresh temporary home has no models folder. The stream
// is a temporary that closes at the end of its statement, so the bytes are in the file before the
// caller goes on.
void Write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The runtime's home, listing vision models as the real installer does.
class VisionInstaller final : public Installer {
 public:
  // The installer's paths are worked out once from `home`; the path getters and the model listing
  // below read that one object, so they agree on the folders.
  explicit VisionInstaller(const fs::path& home)
      : home_(installer::NewLlamaCppInstaller({.home = home.string()})) {}
  std::string GetLibraryPath() const override { return home_.binary_path; }
  std::string GetModelsDirectory() const override { return home_.models_dir; }
  // Looks at the disk on each call, which is why ReadyService links the runtime before it
  // initializes the service.
  bool IsLlamaCppInstalled() const override { return fs::exists(fs::path(home_.binary_path) / "libllama.so"); }
  // The download methods fail with a fixed message, so a test that reached one would see an error
  // instead of using the network.
  base::Status InstallLlamaCpp(const base::Ctx&) override { return base::Fail("no network in tests"); }
  base::Status AutoDownloadRecommendedEmbeddingModel(const base::Ctx&) override { return base::Fail("no network in tests"); }
  base::Status AutoDownloadRecommendedTextModel(const base::Ctx&) override { return base::Fail("no network in tests"); }
  base::Status AutoDownloadRecommendedChatModel(const base::Ctx&) override { return base::Fail("no network in tests"); }
  std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const override { return {}; }
  // The real listing, not a fake: loading with an empty path depends on it to pick a model from
  // the files a test has written.
  base::Result<std::vector<std::string>> GetAvailableVLModels() const override { return home_.GetAvailableVLModels(); }

 private:
  const installer::LlamaCppInstaller home_;
};

// Gives each test its own homes and settings. Tests write models and projectors under Models() and
// images under the home, then drive a service made by ReadyService over the same folders.
class VisionTest : public ::testing::Test {
 protected:
  // The runtime is loaded for the whole suite before the first test; without it the scripted
  // models could not run.
  static void SetUpTestSuite() { ASSERT_TRUE(t::LoadRuntimeOnce()); }

  // Bin() and Models() repeat the folder layout under the first home only. A service made with
  // ReadyService(false) lives in the other home, so files written through Models() are not its
  // files.
  fs::path Bin() const { return home_ / ".llama-cpp" / "bin"; }
  fs::path Models() const { return home_ / ".llama-cpp" / "models"; }

  // A ready runtime whose library folder holds the fake multimodal library (or none).
  // (A library folder once opened stays open under its name for the process: a home
  // without the library is a home of its own.)
  std::unique_ptr<Service> ReadyService(bool with_mtmd = true) {
    const fs::path home = with_mtmd ? home_.path() : other_home_.path();
    const fs::path bin = home / ".llama-cpp" / "bin";
    // EXPECT rather than ASSERT, because this function returns a value and a fatal assertion can
    // only return void.
    EXPECT_TRUE(t::LinkRuntime(bin));
    if (with_mtmd) {
      std::error_code ec;
      // create_symlink fails when its target name exists, so whatever already stands at that name
      // goes first. The error code overload keeps a failed removal from throwing.
      fs::remove(bin / "libmtmd.so", ec);
      fs::create_symlink(fs::path(PELTO_LLAMA_STUB_DIR) / "fake_mtmd.so", bin / "libmtmd.so");
    }
    // The service owns the installer and shares the settings. With background initialization off,
    // the InitializeLibrary call below does the work at a known moment, and the tests start from a
    // settled state.
    auto service = NewService({.installer = std::make_unique<VisionInstaller>(home),
                               .initialize_in_background = false,
                               .chat_threads = 2,
                               .settings = settings_ptr_});
    EXPECT_TRUE(service->InitializeLibrary());
    return service;
  }
  // May be called before or after ReadyService: the service finds models written later too, as
  // AFailedLoadLeavesTheSlotEmpty shows. A failed assertion here leaves only this helper, not the
  // calling test.
  void WriteVisionModel(const std::string& name) {
    ASSERT_TRUE(t::WriteScriptedChatModel(Models() / name, {.script = kDescription}));
  }

  // Catalog entries with download addresses, so their projector names are known.
  const std::shared_ptr<const builtin::Settings> settings_ptr_ = std::make_shared<const builtin::Settings>(
      builtin::Settings::FromJson({{"model_hub_domain", "hub.example"}, {"model_hub_granite_account", "granite-owner"}}));
  // Bound to the object behind settings_ptr_, so it must stay declared after it: members are
  // initialized in declaration order.
  const builtin::Settings& settings_ = *settings_ptr_;
  testkit::TempDir home_{"llama-vision"};
  testkit::TempDir other_home_{"llama-vision-other"};
};

// Runs FindProjectorForModel directly, with no service and no loaded model, over one small folder
// for each case.
TEST_F(VisionTest, AProjectorIsFoundByTheCatalogThenByName) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string model;
    std::string want;  // the projector, or the error
  };
  // In the first and third cases the wanted file sorts after another projector ("mmproj-Alpha"
  // before "mmproj-Model-Q4"), so taking the first by name would fail them. In "catalog pair
  // missing" the 4B projector is still returned for the 8B model: when the catalog's partner is
  // absent, the search falls back to the name rules.
  const Case cases[] = {
      {"own name first", {"mmproj-Alpha.gguf", "mmproj-Model-Q4.gguf"}, "Model-Q4.gguf", "mmproj-Model-Q4.gguf"},
      {"any projector else", {"mmproj-other-f16.gguf", "notes.txt"}, "Model-Q4.gguf", "mmproj-other-f16.gguf"},
      {"letter case", {"mmproj-0.gguf", "mmproj-MODEL-q4.GGUF"}, "Model-Q4.gguf", "mmproj-MODEL-q4.GGUF"},
      // Catalog downloads keep the names of their addresses: the pair is known by the
      // catalog, where the name rules would take the first projector.
      {"catalog pair",
       {"mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf", "mmproj-Qwen_Qwen3-VL-8B-Instruct-f16.gguf"},
       "qwen3-vl-8b-instruct-q4_k_m.gguf",
       "mmproj-Qwen_Qwen3-VL-8B-Instruct-f16.gguf"},
      {"catalog pair missing", {"mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf"}, "qwen3-vl-8b-instruct-q4_k_m.gguf",
       "mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf"},
      {"none", {"model.gguf", "projector.bin"}, "Model-Q4.gguf", "no matching projector file found for model Model-Q4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so projectors of an earlier case cannot be found by a later one.
    testkit::TempDir folder("vision-projectors");
    // One byte is enough because the search goes by names. The model file is not among the files
    // written, so the search does not need it to exist.
    for (const auto& f : c.files) Write(folder / f, "x");
    // Named like a projector on purpose. In the case "none" it would be the answer if folders were
    // accepted.
    fs::create_directories(folder / "mmproj-folder.gguf");  // folders never count
    auto found = FindProjectorForModel((folder / c.model).string(), folder.string(), settings_);
    // Folds both outcomes into one string: the file name on success, since the folder differs for
    // each case, or the error message.
    EXPECT_EQ(found ? fs::path(*found).filename().string() : found.error().message(), c.want);
  }
  // A folder that cannot be read is an error of its own, distinct from a readable folder without a
  // projector. Only the start of the message is checked, so the reason after it may vary.
  auto unreadable = FindProjectorForModel("m.gguf", (home_ / "missing").string(), settings_);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), ::testing::StartsWith("failed to read models directory: "));
}

// Walks one service through the life of the slot: empty, loaded by automatic choice, then
// describing with several limits, and last failing on bad images while the model stays loaded.
TEST_F(VisionTest, DescribesAnImageWithTheChosenModelAndItsProjector) {
  testkit::LogCapture logs;
  WriteVisionModel("qwen3-vl-test-q4.gguf");
  Write(Models() / "mmproj-qwen3-vl-test-q4.gguf", "projector");
  Write(home_ / "barn.png", "IMG barn");
  auto service = ReadyService();
  EXPECT_FALSE(service->IsVLModelLoaded());
  // The image exists and would decode, so the missing model is the only cause left for this error.
  auto empty = service->ProcessImageWithText((home_ / "barn.png").string(), "What is this?", 100);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "VL model not loaded");

  // An empty path asks the service to choose. The folder holds one model and its projector, so the
  // expected path also shows that the projector is not taken for a model.
  ASSERT_TRUE(service->LoadVLModel(""));
  EXPECT_TRUE(service->IsVLModelLoaded());
  EXPECT_EQ(service->GetLoadedVLModel(), (Models() / "qwen3-vl-test-q4.gguf").string());
  // IsSupersetOf ignores order and other messages, so further log lines do not break the test.
  EXPECT_THAT(logs.messages(), ::testing::IsSupersetOf({
                                   "🤖 Auto-selected VL model: " + (Models() / "qwen3-vl-test-q4.gguf").string(),
                                   std::string("📥 Loading VL model: qwen3-vl-test-q4.gguf"),
                                   std::string("📱 Found projector: mmproj-qwen3-vl-test-q4.gguf"),
                                   std::string("✅ VL model loaded successfully: qwen3-vl-test-q4.gguf"),
                               }));

  // The limit lies far above the six scripted pieces, so the description ends where the script
  // does.
  auto described = service->ProcessImageWithText((home_ / "barn.png").string(), "What is this?", 2048);
  ASSERT_TRUE(described) << described.error().message();
  EXPECT_EQ(*described, kDescribed) << "as generated, not trimmed";
  EXPECT_THAT(logs.messages(), ::testing::IsSupersetOf({std::string("🖼️  Processing image: barn.png"),
                                                        std::string("💬 Prompt: What is this?"),
                                                        std::string("✅ Image processed successfully")}));
  // The limit counts pieces, not characters: 2 gives " A" and " red". A failure would become "?",
  // which cannot match.
  auto limited = service->ProcessImageWithText((home_ / "barn.png").string(), "What is this?", 2);
  EXPECT_EQ(limited.value_or("?"), " A red");
  // A limit of zero is a success with empty text, and the "?" default tells that apart from an
  // error.
  auto none = service->ProcessImageWithText((home_ / "barn.png").string(), "What is this?", 0);
  EXPECT_EQ(none.value_or("?"), "");

  // This file exists, so it passes the existence check and fails only when decoded; the absent
  // file fails earlier, with its path in the message.
  Write(home_ / "text.png", "PNG but not for the fake");
  struct Failure {
    std::string image;
    std::string error;
  };
  const Failure failures[] = {
      {(home_ / "absent.png").string(), "image file not found: " + (home_ / "absent.png").string()},
      {(home_ / "text.png").string(), "failed to load image"},
  };
  for (const auto& f : failures) {
    auto failed = service->ProcessImageWithText(f.image, "What is this?", 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), f.error);
  }
}

// The projector's name does not contain the model's, so this load also relies on the rule that
// takes any projector.
TEST_F(VisionTest, ImageBytesAreDescribedWholeOrPieceByPiece) {
  WriteVisionModel("qwen3-vl-test-q4.gguf");
  Write(Models() / "mmproj-test.gguf", "projector");
  auto service = ReadyService();
  ASSERT_TRUE(service->LoadVLModel((Models() / "qwen3-vl-test-q4.gguf").string()));
  const std::string image = "IMG bytes";
  // The span only views `image`, which therefore has to live as long as the calls that use it.
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(image.data()), image.size());

  auto whole = service->ProcessImageBytesWithText(base::Ctx::Background(), bytes, "What is this?", 100);
  ASSERT_TRUE(whole.status) << whole.status.error().message();
  EXPECT_EQ(whole.text, kDescribed);

  // Cancelled before the call, so the outcome does not depend on timing. The same ended context
  // serves the streaming call at the end.
  auto [ended, cancel] = base::WithCancel(base::Ctx::Background());
  cancel();
  auto cancelled = service->ProcessImageBytesWithText(ended, bytes, "What is this?", 100);
  ASSERT_FALSE(cancelled.status);
  EXPECT_EQ(cancelled.status.error().message(), "context canceled");

  const std::string png = "PNG";
  const std::span<const unsigned char> undecodable(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  // Empty data has its own message, so it is told apart from bytes that are present but do not
  // decode.
  EXPECT_EQ(service->ProcessImageBytesWithText(base::Ctx::Background(), {}, "q", 100).status.error().message(),
            "empty image data");
  EXPECT_EQ(service->ProcessImageBytesWithText(base::Ctx::Background(), undecodable, "q", 100).status.error().message(),
            "failed to load image from bytes");

  // Streamed: the first piece declined ends the description without an error.
  std::vector<std::string> pieces;
  ASSERT_TRUE(service->ProcessImageBytesWithTextStream(base::Ctx::Background(), bytes, "What is this?", 100,
                                                       [&](std::string_view piece) {
                                                         pieces.emplace_back(piece);
                                                         return false;
                                                       }));
  EXPECT_THAT(pieces, ::testing::ElementsAre(" A"));
  // Both callbacks append to this vector; without the clear the count below would be 7 instead of
  // 6.
  pieces.clear();
  ASSERT_TRUE(service->ProcessImageBytesWithTextStream(base::Ctx::Background(), bytes, "What is this?", 100,
                                                       [&](std::string_view piece) {
                                                         pieces.emplace_back(piece);
                                                         return true;
                                                       }));
  // One call for each scripted piece: none is merged, and the final "." arrives too.
  EXPECT_EQ(pieces.size(), kDescription.size());
  // The callback accepts everything, so only the context can stop this stream. Unlike a declined
  // piece, a cancelled context is reported as an error.
  auto stopped = service->ProcessImageBytesWithTextStream(ended, bytes, "q", 100, [](std::string_view) { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
}

// Each step adds one file or changes one condition and checks which stage of loading fails. The
// order matters: later steps build on the files written earlier.
TEST_F(VisionTest, AFailedLoadLeavesTheSlotEmpty) {
  const std::string model = (Models() / "qwen3-vl-test-q4.gguf").string();
  auto service = ReadyService();
  auto nothing = service->LoadVLModel("");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "failed to auto-select VL model: no VL models found in " + Models().string() +
                                           ". Run AutoDownloadRecommendedVLModel() first");

  // Written while the service is already running, so the load must look at the folder when it is
  // called.
  WriteVisionModel("qwen3-vl-test-q4.gguf");
  auto unpaired = service->LoadVLModel(model);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().message(),
            "failed to find projector file: no matching projector file found for model qwen3-vl-test-q4");

  Write(Models() / "mmproj-good.gguf", "projector");
  // Starts after the failed loads, so the messages come from the successful loads below and not
  // from earlier attempts.
  testkit::LogCapture logs;
  ASSERT_TRUE(service->LoadVLModel(model));
  // The first load fills the slot, so the second has something to unload. The log line checked
  // next proves that the same path is loaded anew rather than skipped.
  ASSERT_TRUE(service->LoadVLModel(model)) << "the same model loads again";
  EXPECT_THAT(logs.messages(), Contains("♻️  Unloading previous VL multimodal context..."));
  EXPECT_TRUE(service->IsVLModelLoaded());

  // A missing file leaves the loaded model; a projector the library refuses (first by
  // name now) empties the slot.
  const struct {
    std::string path;
    std::string error;
  } failures[] = {
      {(Models() / "absent.gguf").string(), "VL model file not found: " + (Models() / "absent.gguf").string()},
      {model, "failed to initialize MTMD context: failed to initialize mtmd context"},
  };
  // Neither projector carries the model's name, so the first by name is taken: "mmproj-bad" sorts
  // before "mmproj-good". The load ends there, although the good file is still in the folder.
  Write(Models() / "mmproj-bad.gguf", "projector");
  for (const auto& f : failures) {
    auto failed = service->LoadVLModel(f.path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), f.error);
  }
  EXPECT_FALSE(service->IsVLModelLoaded()) << "a failed load after a successful one leaves the slot empty";

  // Without the multimodal library the runtime works, but no vision model loads.
  auto without = ReadyService(false);
  // Spelled out because Models() points into the first home.
  const fs::path elsewhere = other_home_ / ".llama-cpp" / "models" / "qwen3-vl-test-q4.gguf";
  // No projector is written in this home, yet the expected error names the library: that check
  // comes before the search for a projector.
  ASSERT_TRUE(t::WriteScriptedChatModel(elsewhere, {.script = kDescription}));
  auto refused = without->LoadVLModel(elsewhere.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to load VL model: the mtmd library is not loaded");
}

}  // namespace
}  // namespace pelto::orvane::llamalib
