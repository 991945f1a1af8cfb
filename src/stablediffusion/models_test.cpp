/*
 * Checks how the engine lists model files and downloads them from a hub, using a local models
 * folder and fake HTTP servers. The listing tests write files into the folder and compare the
 * names that come back. The download tests script HEAD and GET replies, run a download, then look
 * together at the returned status, the log lines and the files left behind. The tests rely on the
 * EngineTest fixture for the folder, the captured log and the engine. Those that loop over cases
 * empty the folder for each case, since the cases share it.
 */
#include "stablediffusion/testing/engine_fixture.h"

namespace pelto::stablediffusion {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testkit::Reply;

class Models : public EngineTest {};

TEST_F(Models, CatalogAndPaths) {
  auto rows = GetAvailableModels("http://hub");
  // Fatal, because rows[1] and rows[5] are indexed below and a shorter catalog would be read out
  // of range.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1].name, "sd-turbo-q8_0");
  // The base passed to GetAvailableModels is put in front of the repository path, so the hub can
  // be swapped through the argument.
  EXPECT_EQ(rows[1].url,
            "http://hub/gpustack/stable-diffusion-v2-1-turbo-GGUF/resolve/main/stable-diffusion-v2-1-turbo-Q8_0.gguf");
  EXPECT_EQ(rows[1].size, 2215);
  EXPECT_EQ(rows[5].description, "Stable Diffusion XL Base (16-bit) - highest quality, large size");
  EXPECT_EQ(rows[5].recommended_vram, 12);
  auto engine = Engine();
  EXPECT_EQ(engine->GetModelsPath(), models().string());
  EXPECT_EQ(engine->GetModelPath("../x.gguf"), (models() / "../x.gguf").string()) << "nothing is checked";
}

TEST_F(Models, InstalledModelsAreTheModelFilesDirectlyInTheFolder) {
  auto engine = Engine();
  auto none = engine->CheckInstalledModels();
  ASSERT_TRUE(none) << "a missing folder is no error";
  EXPECT_THAT(*none, IsEmpty());
  // Listing only reads: the missing folder stays missing, unlike with CheckInstalledModelsUnified,
  // which creates it.
  EXPECT_FALSE(fs::exists(models()));

  fs::create_directories(models() / "sub.gguf");
  fs::create_directories(models() / "whisper");
  for (const char* name : {"a.ckpt", "b.safetensors", "c.pt", "d.bin", "stable-diffusion-v2-1-turbo-Q8_0.gguf",
                           "E.GGUF", "notes.txt", "whisper/w.bin"}) {
    std::ofstream(models() / name) << "x";
  }
  auto got = engine->CheckInstalledModels();
  ASSERT_TRUE(got);
  // Five of the eight files count. E.GGUF drops out because extensions match by case, notes.txt by
  // its extension, whisper/w.bin because subfolders are not entered, and sub.gguf because it is a
  // directory. The names come without their extension, and ElementsAre fixes their order too.
  EXPECT_THAT(*got, ElementsAre("a", "b", "c", "d", "stable-diffusion-v2-1-turbo-Q8_0"));
}

// listed.gguf is on disk in every case, so the result "sd" shows that the index replaces the
// folder listing instead of adding to it. An index without a validated diffusion entry, or one
// that cannot be parsed, is no error: the answer falls back to the listing.
TEST_F(Models, TheIndexNamesValidatedDiffusionModelsElseTheFolderListing) {
  auto engine = Engine();
  struct Case {
    std::string name;
    std::string index;  // "" for no index file
    std::vector<std::string> want;
  };
  const std::string listed = "listed";
  for (const auto& c : std::vector<Case>{
           {"validated", "sd:\n  downloaded: true\n  validated: true\n  type: diffusion\n", {"sd"}},
           {"not validated", "sd:\n  downloaded: true\n  validated: false\n  type: diffusion\n", {listed}},
           {"another type", "chat:\n  downloaded: true\n  validated: true\n  type: llm\n", {listed}},
           {"invalid YAML", "sd: [unclosed\n", {listed}},
           {"no index", "", {listed}},
       }) {
    SCOPED_TRACE(c.name);
    // Also clears the .index.yaml of the case before, which would otherwise decide this one.
    fs::remove_all(models());
    // This call must come before the writes below: it makes the folder they need, as std::ofstream
    // creates no directories.
    auto empty = engine->CheckInstalledModelsUnified();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(fs::is_directory(models())) << "the models folder is made";
    std::ofstream(models() / "listed.gguf") << "x";
    if (!c.index.empty()) std::ofstream(models() / ".index.yaml") << c.index;
    auto got = engine->CheckInstalledModelsUnified();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// The hub serves a model of 1,000,000 bytes.
class ModelDownload : public EngineTest {
 protected:
  static constexpr size_t kSize = 1'000'000;
  // Runs while the fixture is constructed, after the EngineTest base, so each test body starts
  // with the model already served.
  const std::string path_ = ServeModel(kSize);
  const fs::path target_ = models() / "stable-diffusion-v2-1-turbo-Q8_0.gguf";

  base::Status Download(StableDiffusion& engine) {
    base::Json spec = {{"name", "sd-turbo-q8_0"}, {"url", hub_.Url(path_)}, {"filename", target_.filename().string()}};
    return engine.DownloadModel(base::Ctx::Background(), spec, nullptr);
  }
  // HEAD requests, which probe the size, are left out, so the count tells whether content was
  // fetched.
  size_t Gets() const {
    size_t n = 0;
    for (const auto& r : hub_.Requests()) n += r.method == "GET";
    return n;
  }
};

// Each case puts a file of `existing` bytes in place and downloads over it. Against a known size
// of 1,000,000 bytes, 990,000 are kept and 989,999 are replaced. With no size to compare, the file
// must be larger than 100 MiB to stay: 104,857,601 bytes are kept, 104,857,600 are fetched again.
// A failing HEAD is handled like a missing length and does not stop the download.
TEST_F(ModelDownload, ExistingFilesAreKeptOrReplacedBySize) {
  struct Case {
    std::string name;
    int64_t existing;
    bool known_size;  // else HEAD gives no length, or fails
    bool head_fails;
    bool downloaded;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"99 % of the size", 990'000, true, false, false,
            "Model sd-turbo-q8_0 already exists (verified size: 0 MB), skipping download"},
           {"below 99 %", 989'999, true, false, true,
            "Model sd-turbo-q8_0 exists but size mismatch (989999 bytes vs 1000000 bytes). Deleting and "
            "redownloading..."},
           {"unknown size, 100 MiB", 104'857'600, false, false, true, "Downloading Stable Diffusion model: sd-turbo-q8_0"},
           {"unknown size, above 100 MiB", 104'857'601, false, false, false,
            "Model sd-turbo-q8_0 already exists (100 MB), skipping download"},
           {"failing HEAD, above 100 MiB", 104'857'601, false, true, false,
            "Model sd-turbo-q8_0 already exists (100 MB), skipping download"},
           {"failing HEAD, 100 MiB", 104'857'600, false, true, true, "Downloading Stable Diffusion model: sd-turbo-q8_0"},
       }) {
    SCOPED_TRACE(c.name);
    // A server for each case keeps scripted replies and recorded requests from carrying over.
    testkit::FakeServer hub;
    std::string model(kSize, 'm');
    if (c.head_fails) {
      hub.Script("HEAD", path_, {Reply{.status = 500}});
    } else if (!c.known_size) {
      // A chunked reply has no length.
      hub.Script("HEAD", path_, {Reply{.pieces = {{.bytes = "x"}}}});
    } else {
      hub.Script("HEAD", path_, {Reply{.body = model}});
    }
    hub.Script("GET", path_, {Reply{.body = model}});
    fs::remove_all(models());
    fs::create_directories(models());
    { std::ofstream(target_) << ""; }
    // Resizing sets the length without writing 100 MiB. The block above has closed the stream by
    // now, so the file exists and is empty.
    fs::resize_file(target_, static_cast<uintmax_t>(c.existing));  // sparse
    log_.Clear();
    auto engine = Engine();
    base::Json spec = {{"name", "sd-turbo-q8_0"}, {"url", hub.Url(path_)}, {"filename", target_.filename().string()}};
    auto ok = engine->DownloadModel(base::Ctx::Background(), spec, nullptr);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_THAT(log_.messages(), Contains(c.line));
    size_t gets = 0;
    for (const auto& r : hub.Requests()) gets += r.method == "GET";
    EXPECT_EQ(gets > 0, c.downloaded);
    EXPECT_EQ(fs::file_size(target_), c.downloaded ? kSize : static_cast<uintmax_t>(c.existing));
    EXPECT_FALSE(fs::exists(target_.string() + ".tmp"));
    if (c.head_fails) {
      EXPECT_THAT(log_.messages(), Contains("Warning: Could not get remote file size: HEAD request failed with status: 500"));
    }
    for (const auto& r : hub.Requests()) EXPECT_EQ(r.Header("User-Agent"), "Pelto-Agent/1.0");
  }
}

// The second HEAD reply and the GET agree on 500,000 bytes, so the transfer looks complete by
// itself. The comparison with the first probe's 1,000,000 is what turns it into an error.
TEST_F(ModelDownload, AShortDownloadIsDeleted) {
  testkit::FakeServer hub;
  // The size probe says 1,000,000; the download itself brings half.
  hub.Script("HEAD", path_, {Reply{.body = std::string(kSize, 'm')}, Reply{.body = std::string(kSize / 2, 'm')}});
  hub.Script("GET", path_, {Reply{.body = std::string(kSize / 2, 'm')}});
  auto engine = Engine();
  base::Json spec = {{"name", "sd-turbo-q8_0"}, {"url", hub.Url(path_)}, {"filename", target_.filename().string()}};
  auto got = engine->DownloadModel(base::Ctx::Background(), spec, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download incomplete: size mismatch");
  EXPECT_THAT(log_.messages(),
              Contains("Error: Downloaded model size (500000 bytes) is smaller than expected (1000000 bytes)"));
  // Neither the model file nor a .tmp file remains, so a later listing cannot take the short file
  // for an installed model.
  EXPECT_THAT(Entries(models()), IsEmpty());
  EXPECT_EQ(engine->DownloadModel(base::Ctx::Background(), base::Json::array(), nullptr).error().message(),
            "invalid model specification format");
}

// The first GET breaks off after 400,000 bytes and the second is answered with 206. In between,
// the content sits under the .tmp name, which the listing does not accept. Its length gives the
// next Range: bytes 0 to 399,999 are present, so the request starts at 400000.
TEST_F(ModelDownload, ADroppedDownloadNeverTakesTheModelsNameAndResumes) {
  const std::string model(kSize, 'm');
  hub_.Script("GET", path_,
              {Reply{.pieces = {{.bytes = model.substr(0, 400'000)}}, .end = testkit::BodyEnd::kDrop},
               Reply{.status = 206, .body = model}});
  auto engine = Engine();
  auto first = Download(*engine);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), StartsWith("failed to download model sd-turbo-q8_0: download failed: "));
  EXPECT_THAT(Entries(models()), ElementsAre("stable-diffusion-v2-1-turbo-Q8_0.gguf.tmp"));
  auto listed = engine->CheckInstalledModels();
  EXPECT_THAT(*listed, IsEmpty()) << "a partial file is no installed model";

  auto second = Download(*engine);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(hub_.Requests().back().Header("Range"), "bytes=400000-");
  EXPECT_THAT(Entries(models()), ElementsAre("stable-diffusion-v2-1-turbo-Q8_0.gguf"));
  EXPECT_EQ(Read(target_), model);
}

TEST_F(ModelDownload, TheRecommendedModelAndItsProgressLines) {
  auto engine = Engine();
  auto ok = engine->AutoDownloadRecommendedModel(base::Ctx::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(fs::file_size(target_), kSize);
  // 2.16 GB is the catalog size of 2215 divided by 1024, not the 1,000,000 bytes served here.
  EXPECT_THAT(log_.messages(), Contains("📥 Downloading recommended Stable Diffusion model: sd-turbo-q8_0 (2.16 GB)"));
  EXPECT_THAT(log_.messages(), Contains("   Download progress: 100%"));
  EXPECT_THAT(log_.messages(), Contains("✅ Successfully downloaded model: sd-turbo-q8_0"));

  // Any model file stops the automatic download.
  log_.Clear();
  const size_t gets = Gets();
  ASSERT_TRUE(engine->AutoDownloadRecommendedModel(base::Ctx::Background()));
  EXPECT_EQ(Gets(), gets);
  EXPECT_THAT(log_.messages(), ElementsAre("Found 1 installed model(s), skipping auto-download"));

  log_.Clear();
  // A line is logged when the whole part of the percentage is a multiple of ten: 10.0 and 10.5
  // both give 10%, while 9.99, 55.0 and 99.9 give nothing. Earlier calls do not suppress a line,
  // hence the repeated 10%.
  for (double p : {0.0, 5.0, 9.99, 10.0, 10.5, 19.9, 20.0, 55.0, 99.9, 100.0}) LogModelProgress(p);
  EXPECT_THAT(log_.messages(), ElementsAre("   Download progress: 0%", "   Download progress: 10%",
                                           "   Download progress: 10%", "   Download progress: 20%",
                                           "   Download progress: 100%"));
}

}  // namespace
}  // namespace pelto::stablediffusion
