/*
 * Runs the model checks on small handmade files, then the downloads against a scripted server that
 * stands in for the model hub. The fixture joins that server, a temporary home and a faked 8 GB
 * machine into one installer; a test scripts replies, calls a download and compares the folder
 * contents, the log lines and the requests that arrived. Partial files are the recurring theme:
 * their bytes survive drops, cancellation, stalls and a full disk, while a complete file that is
 * no model is removed. Some tests swap in a file system that fails or changes things at a chosen
 * moment.
 */
#include <atomic>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "builtin/settings.h"
#include "orvane/llamalib/installer/installer.h"
#include "tarvik/tarvik.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/forwarding_fs.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::Reply;

// Returns an empty string for a file that cannot be opened, so a comparison with real content also
// covers its existence.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces earlier content and creates missing parent folders, so a test can plant a model before
// the installer has made its folder.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The reverse of what the header check decodes: 3 becomes the bytes 03 00 00 00. The narrowing
// cast keeps the low byte of each shifted value.
std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// 100001 is 0x186A1, so it is stored as A1 86 01 followed by five zero bytes.
std::string LE64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// Lays the fields out in the order the validator reads them, 4 + 4 + 8 + 8 = 24 bytes.
std::string GgufHeader(uint32_t version, uint64_t tensors, uint64_t metadata) {
  return "GGUF" + LE32(version) + LE64(tensors) + LE64(metadata);
}
// 24 bytes of header and 64 of filler make 88 bytes. It passes both the magic test and the
// embedding check, and leaves room to cut it at 30 or 40 bytes in the resume tests.
const std::string kModel = GgufHeader(3, 1, 0) + std::string(64, 'w');
// Stands for an error page sent in place of a model; its first four bytes, "<htm", turn up in the
// expected messages.
const std::string kHtml = "<html><body>Not found</body></html>";

// Tests the limits from both sides: 10, 100000 and 10000 pass together, and one more in a single
// field fails with the message of that field.
TEST(ModelChecks, EmbeddingHeaderBounds) {
  testkit::TempDir dir{"gguf"};
  struct Case {
    std::string bytes;
    std::string want;  // empty: passes
  };
  for (const auto& c : std::vector<Case>{
           {GgufHeader(3, 1, 0), ""},
           {GgufHeader(10, 100000, 10000), ""},
           {GgufHeader(11, 1, 0), "invalid GGUF file: unreasonable version 11 (expected 1-10)"},
           {GgufHeader(0, 1, 0), "invalid GGUF file: unreasonable version 0 (expected 1-10)"},
           {GgufHeader(3, 100001, 0), "invalid GGUF file: unreasonable tensor count 100001 (max 100000)"},
           {GgufHeader(3, 1, 10001), "invalid GGUF file: unreasonable metadata count 10001 (max 10000)"},
           {GgufHeader(3, 0, 0), "invalid GGUF file: no tensors found"},
           // 20 bytes: the metadata count is read before the zero tensor count is tested.
           {GgufHeader(3, 0, 0).substr(0, 20), "failed to read metadata count: unexpected EOF"},
           {"GGUF" + LE32(3), "failed to read tensor count: EOF"},
           {"GG", "failed to read magic bytes: unexpected EOF"},
           {kHtml, R"(invalid GGUF file: wrong magic bytes (expected "GGUF", got "<htm"))"},
       }) {
    // The same file is rewritten for each case, so its name plays no part in the result.
    auto file = dir / "m.gguf";
    Write(file, c.bytes);
    auto got = ValidateEmbeddingGGUFFile(file.string());
    // Success is mapped to an empty string so that passing and failing cases share one comparison.
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
  }
  auto missing = ValidateEmbeddingGGUFFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to open file: "));
}

TEST(ModelChecks, MagicAndChecksum) {
  testkit::TempDir dir{"gguf"};
  Write(dir / "short", "GG");
  // The length is given because the content starts with a zero byte, where a plain literal would
  // end.
  Write(dir / "bin", std::string("\x00\x01\"\n", 4));
  Write(dir / "ok", kModel);
  EXPECT_EQ(ValidateGGUFFile((dir / "short").string()).error().message(), "failed to read file header: unexpected EOF");
  EXPECT_EQ(ValidateGGUFFile((dir / "bin").string()).error().message(),
            R"(invalid GGUF magic number: got "\x00\x01\"\n", expected "GGUF")");
  EXPECT_TRUE(ValidateGGUFFile((dir / "ok").string()));

  auto hash = tarvik::NewSHA256();
  hash->Write(kModel);
  std::string hex;
  // Upper-case digits on purpose: the check itself produces lower case, so this passes only if the
  // comparison ignores case.
  for (unsigned char c : hash->Sum()) hex += fmt::format("{:02X}", c);
  EXPECT_TRUE(VerifyModelChecksum((dir / "ok").string(), hex)) << "compared without regard to letter case";
  auto bad = VerifyModelChecksum((dir / "ok").string(), std::string(64, '0'));
  ASSERT_FALSE(bad);
  // The computed digest is printed in lower case, the expected one just as it was given.
  EXPECT_EQ(bad.error().message(), fmt::format("checksum mismatch: got {}, expected {}", base::ToLower(hex), std::string(64, '0')));
  // The file has valid magic, so the error can only come from the digest, which is compared first.
  auto wrapped = ValidateDownloadedFile((dir / "ok").string(), {.sha256 = std::string(64, '0')});
  EXPECT_THAT(wrapped.error().message(), StartsWith("model integrity check failed: checksum mismatch: "));
  // Removing a file that was never there is a success.
  EXPECT_TRUE(CleanupTempFile((dir / "nothing").string()));
}

// A hub on loopback, a home of its own and an 8 GB machine (6 GB available).
class ModelDownloadTest : public ::testing::Test {
 protected:
  // The memory file and the settings must be ready before the installer is made, because it reads
  // the hardware on creation. The stall limit of two seconds keeps the test of a hanging transfer
  // short.
  void SetUp() override {
    Write(machine_dir_ / "proc/meminfo", "MemTotal: 8388608 kB\n");
    system_ = {.root = machine_dir_.path(), .run = [](const auto&) { return std::nullopt; }, .cpu_count = [] { return 2; }};
    settings_ = std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(
        {{"model_hub_domain", hub_.Url()}, {"model_hub_granite_account", "bart"}, {"model_hub_minilm_account", "sec"}}));
    installer_ = NewLlamaCppInstaller(
        {.home = home_.string(), .system = &system_, .stall_limit = std::chrono::seconds(2), .settings = settings_});
  }

  fs::path models() const { return installer_.models_dir; }
  // Cuts scheme and host off, since the server is scripted by path. With the scheme "http" the
  // "://" is found at 4, so the search for the slash starts at 7, the first character of the host.
  // The address must have a path, or substr throws.
  static std::string HubPath(const std::string& url) { return url.substr(url.find("/", url.find("://") + 3)); }
  // Scripts GET only. Tests that resume a partial file script the HEAD reply separately.
  void Serve(const std::string& url, std::vector<Reply> replies) { hub_.Script("GET", HubPath(url), std::move(replies)); }
  // Keeps the order of arrival and includes the method, so an exact match also proves that no HEAD
  // was sent.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : hub_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Sorted because a directory iterator promises no order. Temporary files are included, which
  // lets a test show that none was left behind or that one was kept. The folder must exist.
  std::vector<std::string> ModelFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(models())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the installer goes before the system it points to
  // and before the server.
  testkit::FakeServer hub_;
  testkit::TempDir home_{"home"};
  testkit::TempDir machine_dir_{"machine"};
  hardware::System system_;
  std::shared_ptr<const builtin::Settings> settings_;
  LlamaCppInstaller installer_;
};

TEST_F(ModelDownloadTest, VisionModelWithItsProjector) {
  auto spec = QwenVLModelCatalog(*settings_)[0];
  Serve(spec.url, {Reply{.body = kModel}});
  // Plain text will do here, because the installer does not look into a projector's content.
  Serve(spec.projector_url, {Reply{.body = "projector"}});
  testkit::LogCapture log;
  auto ok = installer_.DownloadChatModel(base::Ctx::Background(), spec);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT(ModelFiles(), ElementsAre("mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf", "qwen3-vl-4b-instruct-q4_k_m.gguf"));
  EXPECT_EQ(Read(models() / "qwen3-vl-4b-instruct-q4_k_m.gguf"), kModel);
  EXPECT_THAT(log.messages(), Contains("✅ Projector downloaded successfully: mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf"));

  // Present and valid: nothing is fetched again.
  auto before = hub_.Requests().size();
  // The valid model ends the call early, before the projector step, so not even a request for the
  // projector is made.
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  EXPECT_EQ(hub_.Requests().size(), before);
}

// Goes through both download methods, since they check at different points: the chat model before
// it gets its final name, the embedding model after. Neither may leave a file.
TEST_F(ModelDownloadTest, AnHtmlPageNeverBecomesAModel) {
  auto spec = FunctionCallingModelCatalog(*settings_)[0];
  Serve(spec.url, {Reply{.content_type = "text/html", .body = kHtml}});
  auto chat = installer_.DownloadChatModel(base::Ctx::Background(), spec);
  ASSERT_FALSE(chat);
  // The first part comes from ValidateDownloadedFile and the second from the magic test; the
  // download method adds nothing of its own.
  EXPECT_EQ(chat.error().message(), R"(invalid GGUF file: invalid GGUF magic number: got "<htm", expected "GGUF")");
  EXPECT_THAT(ModelFiles(), ElementsAre()) << "the temporary file is removed too";

  auto embedding = EmbeddingModelCatalog(*settings_).at(std::string(kRecommendedEmbeddingModel));
  Serve(embedding.url, {Reply{.content_type = "text/html", .body = kHtml}});
  auto emb = installer_.DownloadEmbeddingModel(base::Ctx::Background(), embedding);
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error().message(),
            R"(downloaded file failed GGUF validation: invalid GGUF file: wrong magic bytes (expected "GGUF", got "<htm"))");
  EXPECT_THAT(ModelFiles(), ElementsAre());
}

TEST_F(ModelDownloadTest, InvalidFilesInPlaceAreFetchedAgain) {
  auto spec = FunctionCallingModelCatalog(*settings_)[0];
  Serve(spec.url, {Reply{.body = kModel}});
  // Two bytes are too short even for the magic, so the file in place fails its check and is
  // fetched again.
  Write(models() / (spec.name + ".gguf"), "GG");
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  EXPECT_EQ(Read(models() / (spec.name + ".gguf")), kModel);

  // The recommended embedding model in place but broken: replaced, not reported as present.
  auto embedding = EmbeddingModelCatalog(*settings_).at(std::string(kRecommendedEmbeddingModel));
  Serve(embedding.url, {Reply{.body = kModel}});
  // Right magic but no tensors: the short test for chat models would accept this, the header check
  // for embedding models does not.
  Write(models() / embedding.filename, GgufHeader(3, 0, 0));
  // The broken file is not counted as downloaded, which is why the automatic download below goes
  // ahead.
  EXPECT_TRUE(installer_.GetDownloadedEmbeddingModels().empty());
  auto ok = installer_.AutoDownloadRecommendedEmbeddingModel(base::Ctx::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Read(models() / embedding.filename), kModel);
  ASSERT_EQ(installer_.GetDownloadedEmbeddingModels().size(), 1u);
  EXPECT_EQ(installer_.GetDownloadedEmbeddingModels()[0].name, kRecommendedEmbeddingModel);
}

TEST_F(ModelDownloadTest, TemporaryFileHandling) {
  auto spec = FunctionCallingModelCatalog(*settings_)[1];
  const auto tmp = models() / (spec.name + ".gguf.tmp");
  // The server declares support for ranges, so a partial file can be continued.
  hub_.Script("HEAD", HubPath(spec.url), {Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = kModel}});
  Serve(spec.url, {Reply{.status = 206, .body = kModel}});

  // A folder in the way is removed first.
  fs::create_directories(tmp / "inner");
  testkit::LogCapture log;
  // The folder in the way contains another one, so it can only be cleared by removing its contents
  // first.
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  EXPECT_THAT(log.messages(), Contains("⚠️  Temp path is a directory, removing: " + tmp.string()));

  // A partial file is continued where it stopped.
  fs::remove(models() / (spec.name + ".gguf"));
  // 30 of the 88 bytes. The finished model was removed just before, or the call would end early
  // without looking at the partial file.
  Write(tmp, kModel.substr(0, 30));
  log.Clear();
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  // 30 bytes divided by 1048576 round to 0.0 in the log; the exact offset shows in the Range
  // header.
  EXPECT_THAT(log.messages(), Contains("🔄 Resuming download from 0.0 MB"));
  EXPECT_EQ(Read(models() / (spec.name + ".gguf")), kModel);
  EXPECT_EQ(hub_.Requests().back().Header("Range"), "bytes=30-");

  // An empty one gives no resume line.
  fs::remove(models() / (spec.name + ".gguf"));
  Write(tmp, "");
  log.Clear();
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  // The resume line requires a size above zero, so an empty leftover is passed over in silence.
  for (const auto& m : log.messages()) EXPECT_THAT(m, Not(StartsWith("🔄")));
}

TEST_F(ModelDownloadTest, TheModelsFolderIsMadePrivateAndAnExistingOneKeepsItsMode) {
  auto spec = FunctionCallingModelCatalog(*settings_)[1];
  Serve(spec.url, {Reply{.body = kModel}, Reply{.body = kModel}});
  // Makes sure the folder is really created by the download, or the mode checked next would prove
  // nothing.
  ASSERT_FALSE(fs::exists(models()));
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  EXPECT_EQ(fs::status(models()).permissions() & fs::perms::all, fs::perms(0700));

  // With the model gone the second call has to download again, this time into a folder whose mode
  // was changed by hand.
  fs::remove(models() / (spec.name + ".gguf"));
  fs::permissions(models(), fs::perms(0750));
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  EXPECT_EQ(fs::status(models()).permissions() & fs::perms::all, fs::perms(0750));
}

TEST_F(ModelDownloadTest, AnInterruptedTransferIsNoModelButKeepsItsBytesForTheNextStart) {
  auto spec = FunctionCallingModelCatalog(*settings_)[0];
  const std::string file = spec.name + ".gguf";
  const fs::path tmp = models() / (file + ".tmp");
  // Sends 30 bytes and then drops the connection, so the client has part of the body and an error.
  Serve(spec.url, {Reply{.pieces = {{.bytes = kModel.substr(0, 30)}}, .end = testkit::BodyEnd::kDrop}});
  auto dropped = installer_.DownloadChatModel(base::Ctx::Background(), spec);
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error().message(), StartsWith("failed to download model: download failed: "));
  EXPECT_THAT(ModelFiles(), ElementsAre(file + ".tmp"));
  EXPECT_EQ(Read(tmp), kModel.substr(0, 30));

  // A quit cancels the transfer: what arrived stays.
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  // Cancelled before the call, so the transfer cannot bring in more bytes, and the 30 already
  // there must remain.
  cancel();
  auto cancelled = installer_.DownloadChatModel(ctx, spec);
  ASSERT_FALSE(cancelled);
  // The cause can still be recognised although the download method wrapped the error in its own
  // text.
  EXPECT_TRUE(cancelled.error().Is(base::kErrCanceled)) << cancelled.error().message();
  EXPECT_THAT(ModelFiles(), ElementsAre(file + ".tmp"));
  EXPECT_EQ(Read(tmp), kModel.substr(0, 30));

  // A stalled transfer ends by the stall limit and is no model either.
  const Reply ranges{.headers = {{"Accept-Ranges", "bytes"}}, .body = kModel};
  // Two HEAD replies, one for the attempt that stalls and one for the attempt that completes the
  // file.
  hub_.Script("HEAD", HubPath(spec.url), {ranges, ranges});
  // Sends bytes 30 to 39 and then goes quiet. The limit set in the fixture ends the wait, and the
  // file has grown to 30 + 10 = 40 bytes.
  Serve(spec.url, {Reply{.status = 206, .pieces = {{.bytes = kModel.substr(30, 10)}}, .end = testkit::BodyEnd::kStall}});
  auto stalled = installer_.DownloadChatModel(base::Ctx::Background(), spec);
  ASSERT_FALSE(stalled);
  EXPECT_THAT(ModelFiles(), ElementsAre(file + ".tmp"));
  EXPECT_EQ(Read(tmp), kModel.substr(0, 40));

  // The next start asks for the rest only.
  Serve(spec.url, {Reply{.status = 206, .body = kModel}});  // the hub serves the range asked for
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  // The request starts at 40 and not at 30, so the bytes of the stalled attempt were used too.
  EXPECT_EQ(hub_.Requests().back().Header("Range"), "bytes=40-");
  EXPECT_THAT(ModelFiles(), ElementsAre(file));
  EXPECT_EQ(Read(models() / file), kModel);
}

// The disk fills up mid-transfer: the download fails with the write's error and keeps what
// fitted, and the next start, with room again, asks for the rest only.
TEST_F(ModelDownloadTest, AFullDiskKeepsThePartialFileForTheNextStart) {
  auto spec = FunctionCallingModelCatalog(*settings_)[0];
  const std::string file = spec.name + ".gguf";
  const fs::path tmp = models() / (file + ".tmp");
  Serve(spec.url, {Reply{.body = kModel}});
  // Takes 30 bytes and then fails writes, so the same 30-byte remainder arises from a local error
  // instead of a network one.
  testkit::FillingDisk disk(30);
  // Shares home and server with the fixture's installer and differs in the file system, so what it
  // leaves behind can be picked up by the other one.
  auto on_full_disk =
      NewLlamaCppInstaller({.home = home_.string(),
                            .system = &system_,
                            .stall_limit = std::chrono::seconds(2),
                            .fs = &disk,
                            .settings = settings_});
  auto full = on_full_disk.DownloadChatModel(base::Ctx::Background(), spec);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "failed to download model: download failed: write " + tmp.string() + ": No space left on device");
  EXPECT_THAT(ModelFiles(), ElementsAre(file + ".tmp"));
  EXPECT_EQ(Read(tmp), kModel.substr(0, 30));

  hub_.Script("HEAD", HubPath(spec.url), {Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = kModel}});
  Serve(spec.url, {Reply{.status = 206, .body = kModel}});
  // The fixture's installer uses the ordinary file system, which plays the part of the disk with
  // room again.
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  EXPECT_EQ(hub_.Requests().back().Header("Range"), "bytes=30-");
  EXPECT_THAT(ModelFiles(), ElementsAre(file));
  EXPECT_EQ(Read(models() / file), kModel);
}

TEST_F(ModelDownloadTest, AModelsFolderThatCannotBeMadeFailsWithItsError) {
  // Fails in code and not through permission bits, so the result is the same when the tests run as
  // root.
  class NoFolders final : public testkit::ForwardingFileSystem {
   public:
    base::Status MkdirAll(const std::string& p, mode_t) const override {
      return base::Fail(base::FsFailure("mkdir", p, EACCES));
    }
  } no_folders;
  auto installer = NewLlamaCppInstaller({.home = home_.string(), .system = &system_, .fs = &no_folders, .settings = settings_});
  // The listing and the download must give the same text, down to the system's reason.
  const std::string want = "failed to create models directory: mkdir " + models().string() + ": Permission denied";
  auto chat = installer.DownloadChatModel(base::Ctx::Background(), FunctionCallingModelCatalog(*settings_)[0]);
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message(), want);
  auto listed = installer.GetAvailableChatModels();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), want);
  // The folder is made before the first request, so a failure there costs no traffic.
  EXPECT_TRUE(hub_.Requests().empty());
}

// The preferred model is listed, then gone before it is read (removed by another program):
// it is no model, and the download goes ahead.
TEST_F(ModelDownloadTest, AModelThatVanishesBetweenListAndReadIsFetched) {
  // Deletes the files right after listing them, but still returns the names. The caller thus holds
  // an entry whose file is gone, a moment that is hard to hit otherwise.
  class Vanishing final : public testkit::ForwardingFileSystem {
   public:
    base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& p) const override {
      auto listed = real().ReadDir(p);
      // exchange returns the old value, so only the first successful listing deletes; a later one
      // must not remove the freshly downloaded model.
      if (listed && !gone_.exchange(true)) {
        for (const auto& e : *listed) (void)real().Remove(p + "/" + e.name);
      }
      return listed;
    }

   private:
    // Mutable because ReadDir is const in the interface.
    mutable std::atomic<bool> gone_{false};
  } vanishing;
  auto spec = SelectOptimalFunctionCallingModel(installer_.hardware_specs->available_ram, *settings_);
  Write(models() / (spec.name + ".gguf"), kModel);
  Serve(spec.url, {Reply{.body = kModel}});
  auto installer = NewLlamaCppInstaller({.home = home_.string(), .system = &system_, .fs = &vanishing, .settings = settings_});
  testkit::LogCapture log;
  auto ok = installer.AutoDownloadRecommendedTextModel(base::Ctx::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  // A single GET: the vanished file left nothing to resume, so no HEAD precedes it.
  EXPECT_THAT(Paths(), ElementsAre("GET " + HubPath(spec.url)));
  EXPECT_THAT(log.messages(), Not(Contains(StartsWith("✅ Preferred function calling model already available"))));
  EXPECT_EQ(Read(models() / (spec.name + ".gguf")), kModel);
}

TEST_F(ModelDownloadTest, ABrokenDownloadIsRemovedAndFetchedWhole) {
  // A file that arrived whole but is no model is never resumed from.
  auto spec = FunctionCallingModelCatalog(*settings_)[0];
  // The replies are used in turn, first a page and then the model.
  Serve(spec.url, {Reply{.body = "<html>busy</html>"}, Reply{.body = kModel}});
  EXPECT_FALSE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  EXPECT_THAT(ModelFiles(), ElementsAre());
  ASSERT_TRUE(installer_.DownloadChatModel(base::Ctx::Background(), spec));
  // An empty header means the whole file was asked for. Had the page been kept as a temporary
  // file, the request would have started after its bytes.
  EXPECT_EQ(hub_.Requests().back().Header("Range"), "");
}

TEST_F(ModelDownloadTest, RecommendedTextModelFoundByItsCatalogName) {
  testkit::LogCapture log;
  auto spec = SelectOptimalFunctionCallingModel(installer_.hardware_specs->available_ram, *settings_);
  // Pins the choice for 6 GB, because the log lines and file names below spell this model out.
  ASSERT_EQ(spec.name, "functiongemma-270m-it-bf16");
  Serve(spec.url, {Reply{.body = kModel}});
  ASSERT_TRUE(installer_.AutoDownloadRecommendedTextModel(base::Ctx::Background()));
  EXPECT_THAT(log.messages(), Contains("💡 Low/Medium RAM detected (6GB < 24GB), using FunctionGemma 270M"));
  EXPECT_THAT(ModelFiles(), ElementsAre("functiongemma-270m-it-bf16.gguf"));

  // Stored as "...-bf16.gguf", addressed as "...-BF16.gguf": the second run fetches nothing.
  auto before = hub_.Requests().size();
  log.Clear();
  ASSERT_TRUE(installer_.AutoDownloadRecommendedTextModel(base::Ctx::Background()));
  // Were the stored name compared with the address and letter case counted, this second run would
  // download again.
  EXPECT_EQ(hub_.Requests().size(), before);
  EXPECT_THAT(log.messages(),
              Contains("✅ Preferred function calling model already available: functiongemma-270m-it-bf16"));

  // Without a hub every address is empty: the file present is still the preferred model.
  auto no_hub = NewLlamaCppInstaller(
      {.home = home_.string(), .system = &system_, .settings = std::make_shared<const builtin::Settings>()});
  log.Clear();
  auto offline = no_hub.AutoDownloadRecommendedTextModel(base::Ctx::Background());
  ASSERT_TRUE(offline) << offline.error().message();
  // The file is recognised by the catalog name alone, so this run needs no address and sends no
  // request.
  EXPECT_EQ(hub_.Requests().size(), before);
  EXPECT_THAT(log.messages(),
              Contains("✅ Preferred function calling model already available: functiongemma-270m-it-bf16"));
}

TEST_F(ModelDownloadTest, VisionAutoDownloadFetchesOnlyAMissingProjector) {
  // The projector of the model present, whatever this machine would be given.
  auto spec = *VLModelSpecForFile("qwen3-vl-8b-instruct-q4_k_m.gguf", *settings_);
  // The two models must differ, or the test could not tell whether the projector was picked by the
  // file present or by the machine's RAM.
  ASSERT_NE(spec.name, SelectOptimalQwenModel(installer_.hardware_specs->available_ram, *settings_).name);
  Serve(spec.projector_url, {Reply{.body = "projector"}});
  Write(models() / "qwen3-vl-8b-instruct-q4_k_m.gguf", kModel);
  ASSERT_TRUE(installer_.AutoDownloadRecommendedVLModel(base::Ctx::Background()));
  // Only the projector is requested; the model itself is already there.
  EXPECT_THAT(Paths(), ElementsAre("GET " + HubPath(spec.projector_url)));
  EXPECT_EQ(Read(models() / LastPathSegment(spec.projector_url)), "projector");

  ASSERT_TRUE(installer_.AutoDownloadRecommendedVLModel(base::Ctx::Background()));
  EXPECT_EQ(hub_.Requests().size(), 1u) << "with the projector present nothing is fetched";

  // A failed projector is logged only.
  fs::remove(models() / LastPathSegment(spec.projector_url));
  Serve(spec.projector_url, {Reply{.status = 404}});
  testkit::LogCapture log;
  // The reply is a 404, yet the call succeeds, because the vision model can be reported without
  // its projector.
  ASSERT_TRUE(installer_.AutoDownloadRecommendedVLModel(base::Ctx::Background()));
  EXPECT_THAT(log.messages(), Contains("⚠️  Failed to download projector: download failed: server returned 404 Not Found"));
  EXPECT_THAT(ModelFiles(), ElementsAre("qwen3-vl-8b-instruct-q4_k_m.gguf"));

  // A vision model the catalog does not know has no projector to fetch.
  fs::remove(models() / "qwen3-vl-8b-instruct-q4_k_m.gguf");
  // The name is enough to be listed as a vision model, but no catalog entry matches it, so there
  // is no projector address to use.
  Write(models() / "qwen3-vl-home-made.gguf", kModel);
  const auto requests = hub_.Requests().size();
  ASSERT_TRUE(installer_.AutoDownloadRecommendedVLModel(base::Ctx::Background()));
  EXPECT_EQ(hub_.Requests().size(), requests);
}

TEST_F(ModelDownloadTest, AllRecommendedModels) {
  // 6 is the available memory of the fixture's machine in GB, so these are the models the
  // installer will pick itself.
  auto text = SelectOptimalFunctionCallingModel(6, *settings_);
  auto vision = SelectOptimalQwenModel(6, *settings_);
  auto embedding = EmbeddingModelCatalog(*settings_).at(std::string(kRecommendedEmbeddingModel));
  Serve(text.url, {Reply{.body = kModel}});
  Serve(vision.url, {Reply{.body = kModel}});
  Serve(vision.projector_url, {Reply{.body = "projector"}});
  // The embedding model is the last of the three steps, so the text and vision models are already
  // stored when this failure ends the run.
  Serve(embedding.url, {Reply{.status = 500}});
  auto failed = installer_.AutoDownloadAllRecommendedModels(base::Ctx::Background());
  ASSERT_FALSE(failed);
  // Each level adds its own prefix: the run over all models, the embedding step and the download
  // itself. That is why the first phrase appears twice.
  EXPECT_EQ(failed.error().message(),
            "failed to download embedding model: failed to download embedding model: failed to download model: download "
            "failed: server returned 500 Internal Server Error");
  Serve(embedding.url, {Reply{.body = kModel}});
  // The second run finds the text model, the vision model and its projector in place and has only
  // the embedding model left to fetch.
  ASSERT_TRUE(installer_.AutoDownloadAllRecommendedModels(base::Ctx::Background()));
  // Four files and no temporary one, so the failed first run left nothing behind.
  EXPECT_THAT(ModelFiles(), ElementsAre("functiongemma-270m-it-bf16.gguf", embedding.filename,
                                        "mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf", "qwen3-vl-4b-instruct-q4_k_m.gguf"));
  // Any chat model present: the chat auto-download has nothing to do.
  auto before = hub_.Requests().size();
  ASSERT_TRUE(installer_.AutoDownloadRecommendedChatModel(base::Ctx::Background()));
  EXPECT_EQ(hub_.Requests().size(), before);
}

}  // namespace
}  // namespace pelto::orvane::llamalib::installer
