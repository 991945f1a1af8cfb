// The vision road for real: the runtime's vision slot over the fake multimodal library,
// which decodes "images" that begin with "IMG", and a scripted model as the vision model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "builtin/settings.h"
#include "orvane/llamalib/installer/installer.h"
#include "orvane/llamalib/service.h"
#include "orvane/llamalib/testing/models.h"
#include "services/media_enrichment.h"
#include "services/testing/ingestion_fixture.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;
namespace lt = orvane::llamalib::testing;

// The runtime's home with its vision models, as the real installer lists them.
class VisionInstaller final : public orvane::llamalib::Installer {
 public:
  // The installer derives its paths from home, and the test creates its files by hand under
  // home/.llama-cpp/bin and home/.llama-cpp/models, so the two layouts must agree.
  explicit VisionInstaller(const fs::path& home)
      : home_(orvane::llamalib::installer::NewLlamaCppInstaller({.home = home.string()})) {}
  std::string GetLibraryPath() const override { return home_.binary_path; }
  std::string GetModelsDirectory() const override { return home_.models_dir; }
  bool IsLlamaCppInstalled() const override { return fs::exists(fs::path(home_.binary_path) / "libllama.so"); }
  // Installs and downloads fail at once, so the runtime has only the files the test puts in place.
  base::Status InstallLlamaCpp(const base::Ctx&) override { return base::Fail("no network in tests"); }
  base::Status AutoDownloadRecommendedEmbeddingModel(const base::Ctx&) override { return base::Fail("no network"); }
  base::Status AutoDownloadRecommendedTextModel(const base::Ctx&) override { return base::Fail("no network"); }
  base::Status AutoDownloadRecommendedChatModel(const base::Ctx&) override { return base::Fail("no network"); }
  std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const override { return {}; }
  base::Result<std::vector<std::string>> GetAvailableVLModels() const override { return home_.GetAvailableVLModels(); }

 private:
  const orvane::llamalib::installer::LlamaCppInstaller home_;
};

class RuntimeVisionTest : public testing::IngestionFixture {
 protected:
  // Runs once before the suite's first test; ASSERT_TRUE is allowed here because the function
  // returns void.
  static void SetUpTestSuite() { ASSERT_TRUE(lt::LoadRuntimeOnce()); }
};

TEST_F(RuntimeVisionTest, AnImageWithoutTextIsDescribedByTheRuntimesVisionModel) {
  const fs::path home = dir_ / "llama-home";
  const fs::path bin = home / ".llama-cpp" / "bin";
  const fs::path models = home / ".llama-cpp" / "models";
  ASSERT_TRUE(lt::LinkRuntime(bin));
  // Comes after LinkRuntime because the bin directory must exist by now; create_symlink throws if
  // the link can't be made.
  fs::create_symlink(fs::path(PELTO_LLAMA_STUB_DIR) / "fake_mtmd.so", bin / "libmtmd.so");
  // The script is the model's whole answer, piece by piece: joined, it reads " A red barn in
  // snow." with its leading space.
  ASSERT_TRUE(lt::WriteScriptedChatModel(models / "qwen3-vl-test-q4.gguf",
                                         {.script = {" A", " red", " barn", " in", " snow", "."}}));
  // The projector carries the model's file name behind "mmproj-". Plain text is enough as content
  // with the fake library, and the temporary stream closes at the end of the statement, so the
  // file is complete before the runtime starts.
  std::ofstream(models / "mmproj-qwen3-vl-test-q4.gguf") << "projector";
  std::shared_ptr<orvane::llamalib::Service> runtime = orvane::llamalib::NewService(
      {.installer = std::make_unique<VisionInstaller>(home), .initialize_in_background = false, .chat_threads = 2});
  ASSERT_TRUE(runtime->InitializeLibrary());

  FileProcessorService svc({.db = db_->DB(),
                            .loader = loader_,
                            .store = store_,
                            .embedder = embedder_,
                            .library = runtime,
                            .file_base_dir = files_.string()});
  // The name says PNG, but the bytes need only the "IMG" prefix that the fake decoder looks for.
  const std::string path = Write("barn.png", "IMG barn");
  auto r = svc.ProcessFile(ctx_, {.file_path = path, .filename = "barn.png", .enable_rag = true});
  ASSERT_TRUE(r) << r.error().message();
  // Read before enrichment, since the description is appended to this same content and the final
  // check needs the text as it was.
  const std::string placeholder = Str("SELECT content FROM documents WHERE id = ?", {r->DocumentID});

  // No tesseract on the search path: the image goes to the vision slot, which loads the
  // runtime's own choice.
  MediaEnrichment media(&svc, {.search_path = (dir_ / "no-programs").string(), .temp_dir = dir_.string()});
  // Despite its name, the checks below follow without waiting, so the test relies on the work
  // being done when this returns.
  media.ProcessImageDescriptionAsync(
      ctx_, {.file_path = path, .filename = "barn.png", .document_id = r->DocumentID, .file_id = r->FileID, .enable_rag = true});
  EXPECT_TRUE(runtime->IsVLModelLoaded());
  // Exact equality shows that the earlier content stays in front and that the model's leading
  // space is kept, not trimmed.
  EXPECT_EQ(Str("SELECT content FROM documents WHERE id = ?", {r->DocumentID}),
            placeholder + "\n\n### Image Description (VL Model)\n\n A red barn in snow.");
  EXPECT_GT(Count("SELECT count(*) FROM chunks WHERE document_id = ?", {r->DocumentID}), 0);
  runtime->Cleanup();
}

}  // namespace
}  // namespace pelto::services
