/*
 * Tests the speech setup end to end without outside servers: the model table and its URLs,
 * settings to environment, size and progress text, and the download, verify and install steps. The
 * fixture builds an Environment that points at a temporary directory, two loopback servers, a
 * hand-moved clock and string streams. Each test scripts replies, lays down files, then builds a
 * Setup from that environment and checks the result, the files on disk and the printed text. Since
 * the environment holds pointers to the fixture's clock and streams, output from successive Setup
 * objects gathers in one buffer until a test clears it.
 */
#include "whisperapp/whisperapp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "builtin/settings.h"
#include "speechlib/speechlib.h"
#include "speechlib/testing/shim.h"
#include "tarvik/tarvik.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::whisperapp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::Reply;
// gtest reserves the name Setup inside fixtures.
using SpeechSetup = Setup;

// Reads in binary so that digests and byte comparisons see the exact content. A file that can't be
// opened gives an empty string, not an error, so callers that care about presence check it
// separately.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Creates the missing parent folders first, since ofstream won't. The stream is a temporary, so it
// is flushed and closed by the end of the statement and the file can be read back at once. An
// existing file is overwritten.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
std::string Sha256Hex(const std::string& data) {
  auto h = tarvik::NewSHA256();
  h->Write(data);
  return base::HexEncode(h->Sum());
}
std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values other than EOF, and char may be signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Gets an address at which a connection should find no listener. The zeroed sin_port makes bind
// pick a free port, getsockname reads back which one, and the socket is closed without having
// listened. The offline download case uses it as its probe address.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order, so ntohs must turn it round before it is printed.
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A clock that stands still unless moved; its sleeps are short real waits so that the
// download ticker goes round.
class FakeClock : public base::TimeSource {
 public:
  // Public so that tests can move time by adding to it. Sleep doesn't change it, so code that
  // compares two Now values sees no time pass until a test does this.
  base::WallTime now = base::WallTime{} + std::chrono::hours(1);
  base::WallTime Now() const override { return now; }
  // Drops the requested duration but still waits through the context, whose status is handed back
  // to the caller.
  base::Status Sleep(const base::Ctx& ctx, base::Duration) const override {
    return ctx.Sleep(std::chrono::milliseconds(2));
  }
};

TEST(ModelTableTest, HoldsTheTwelveKnownModels) {
  auto rows = StandardModels("hub.example", "acme");
  ASSERT_EQ(rows.size(), 12u);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_THAT(names, ElementsAre("tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en",
                                 "large-v1", "large-v2", "large-v3", "large-v3-turbo"));
  EXPECT_EQ(rows[0].url, "https://hub.example/acme/whisper.cpp/resolve/main/ggml-tiny.bin");
  EXPECT_EQ(rows[0].size, 77691776);
  EXPECT_EQ(rows[2].size, 147964544);
  EXPECT_EQ(rows[4].size, 487620096);
  EXPECT_EQ(rows[6].size, 1533121536);
  EXPECT_EQ(rows[10].size, 3094623232);
  EXPECT_EQ(rows[11].size, 1623451264);
  EXPECT_EQ(rows[11].params, "809M");
  // The class doesn't follow the family name: large-v3-turbo is in class 8, while large-v1 at row
  // 8 is in class 16.
  EXPECT_EQ(rows[11].size_class, 8);
  EXPECT_EQ(rows[8].size_class, 16);
  EXPECT_TRUE(rows[5].english_only);
  EXPECT_FALSE(rows[4].english_only);
  EXPECT_EQ(rows[5].description, "Small model - balanced speed/quality, English-only");
  EXPECT_EQ(rows[11].description, "Large v3 turbo - faster than large-v3, good quality, multilingual");
  EXPECT_EQ(StandardModels("http://127.0.0.1:99/", "o")[1].url,
            "http://127.0.0.1:99/o/whisper.cpp/resolve/main/ggml-tiny.en.bin");
  EXPECT_EQ(StandardModels("", "o")[0].url, "");
}

// The environment comes from the settings value it is given; without one nothing is
// configured, so no library would be accepted.
TEST(DefaultEnvironmentTest, ReadsTheGivenSettings) {
  auto settings = std::make_shared<const builtin::Settings>(builtin::Settings::FromJson({
      {"model_hub_domain", "hub.example"},
      {"whisper_model_owner", "owner"},
      {"whisper_library_release_url", "https://api.example/releases/tags/v1"},
      {"whisper_library_sha256", "ab12"},
      {"download_probe_address", "127.0.0.1:9"},
  }));
  const Environment env = DefaultEnvironment(settings);
  EXPECT_EQ(env.hub, "hub.example");
  ASSERT_FALSE(env.models.empty());
  EXPECT_EQ(env.models[0].url, "https://hub.example/owner/whisper.cpp/resolve/main/ggml-tiny.bin");
  EXPECT_EQ(env.release_url, "https://api.example/releases/tags/v1");
  EXPECT_EQ(env.library_sha256, "ab12");
  EXPECT_EQ(env.download.probe_address, "127.0.0.1:9");
  EXPECT_EQ(env.download.hub, "hub.example");

  // Without settings the model rows are still there, so indexing row 0 is fine; it is their URLs
  // that are empty.
  const Environment none = DefaultEnvironment(nullptr);
  EXPECT_EQ(none.hub, "");
  EXPECT_EQ(none.models[0].url, "");
  EXPECT_EQ(none.library_sha256, "");
  EXPECT_EQ(none.download.probe_address, "");
}

TEST(HumanSizeTest, PicksTheUnit) {
  // Units step at powers of 1024: 1023 stays in plain bytes without decimals, while 1024 becomes
  // "1.00 KB". Larger units have two decimals, as in 3094623232 / 1073741824 = 2.882, printed as
  // "2.88 GB".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.00 KB"},        {1536, "1.50 KB"},
      {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {3094623232, "2.88 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(HumanSize(n), text) << n;
}

TEST(DownloadProgressLoggerTest, PrintsEveryTwoSecondsAndTheFinalLine) {
  struct Step {
    int advance_ms;
    std::int64_t obtained, total;
    const char* line;  // "" when nothing is printed
  };
  // Each advance counts from the step before. The first call prints at once. At 1999 ms nothing
  // comes out, and 1 ms more completes the two seconds. The fourth step prints after only 10 ms
  // because obtained equals total. With a total of 0 or -1 there is no percentage and no such
  // final line, so 2048 bytes are silent at 0 ms and give "Downloaded" after 2000 ms.
  const Step steps[] = {
      {0, 100, 1000, "Download progress: 100 B / 1000 B (10.0%)\n"},
      {1999, 200, 1000, ""},
      {1, 300, 1000, "Download progress: 300 B / 1000 B (30.0%)\n"},
      {10, 1000, 1000, "Download progress: 1000 B / 1000 B (100.0%)\n"},
      {0, 2048, 0, ""},
      {2000, 2048, -1, "Downloaded: 2.00 KB\n"},
  };
  FakeClock clock;
  std::ostringstream out;
  DownloadProgressLogger logger(&out, &clock);
  for (const auto& s : steps) {
    clock.now += std::chrono::milliseconds(s.advance_ms);
    // Empties the buffer before each call, so that a step is compared with its own output alone
    // and a silent step shows as "".
    out.str("");
    logger.Log(s.obtained, s.total);
    EXPECT_EQ(out.str(), s.line) << s.obtained;
  }
}

// A data directory, a hub on loopback serving small "models", the release API, and the
// table with sizes of a few KiB.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.models = StandardModels(hub_.Url(), "acme");
    // Gives each model its own length, from 4096 for tiny to 4107 for large-v3-turbo. Tests can
    // then serve whole bodies cheaply, and a body meant for another model would have the wrong
    // size.
    for (std::size_t i = 0; i < env_.models.size(); ++i) env_.models[i].size = 4096 + static_cast<std::int64_t>(i);
    env_.models_root = (fs::path(data_.path()) / "models").string();
    // Model files don't go here: they lie under models_root, in the folder that ModelDir names.
    // This folder is the one that setup creates and verification looks for.
    env_.models_dir = (fs::path(data_.path()) / "models" / "whisper").string();
    env_.lib_dir = (fs::path(data_.path()) / "libraries" / "whisper").string();
    env_.hub = hub_.Url();
    env_.release_url = release_.Url("/repos/acme/sonavox/releases/tags/v1.0");
    // The probe address is the hub's own host and port, so the network counts as present while the
    // fake hub runs. A test simulates being offline by changing only this field.
    env_.download = {.probe_address = hub_.host() + ":" + std::to_string(hub_.port()), .hub = hub_.Url()};
    env_.clock = &clock_;
    env_.out = &out_;
    env_.in = &in_;
    // The real built shim serves as the library, and the expected digest is computed from the same
    // bytes, so the tests stay valid when the shim is rebuilt.
    shim_bytes_ = ReadFile(speechlib::testing::BuiltShim());
    env_.library_sha256 = Sha256Hex(shim_bytes_);
  }
  // Builds from env_ as it is at the time of the call. Tests that need a different digest or probe
  // address change a copy of env_ and construct the Setup themselves, which leaves the fixture's
  // values alone.
  SpeechSetup Make() const { return SpeechSetup(env_); }
  fs::path ModelDir() const { return fs::path(env_.models_root) / "acme" / "whisper.cpp"; }
  fs::path ModelFile(const std::string& name) const { return ModelDir() / ("ggml-" + name + ".bin"); }
  // Throws on an unknown name, so a typing error in a test fails loudly. Code that may pass a name
  // outside the table has to ask Find first.
  const WhisperModel& Row(const std::string& name) const {
    for (const auto& m : env_.models) {
      if (m.name == name) return m;
    }
    throw std::logic_error("no row " + name);
  }
  void ServeModel(const std::string& name, std::vector<Reply> replies) {
    hub_.Script("GET", "/acme/whisper.cpp/resolve/main/ggml-" + name + ".bin", std::move(replies));
  }
  // Has exactly the length the table gives, which is what makes the file count as downloaded.
  // Changing its length by one byte turns it into a partial model.
  std::string Body(const std::string& name) const { return std::string(static_cast<std::size_t>(Row(name).size), 'm'); }
  // The argument is spliced into the body as it stands, so it must be a complete JSON list,
  // brackets included. The status can be set apart from the body, which lets a well-formed release
  // arrive with a 500.
  void ServeRelease(const std::string& assets_json, int status = 200) {
    release_.Script("GET", "/repos/acme/sonavox/releases/tags/v1.0",
                    {Reply{.status = status, .body = R"({"tag_name":"v1.0","assets":)" + assets_json + "}"}});
  }
  // The size is that of the shim whatever the name or path, so it is right only for assets that
  // really serve the shim. The doubled braces are how fmt writes literal ones.
  std::string Asset(const std::string& name, const std::string& path) const {
    return fmt::format(R"({{"name":"{}","browser_download_url":"{}","size":{}}})", name, release_.Url(path),
                       shim_bytes_.size());
  }
  std::vector<std::string> GetPaths(const testkit::FakeServer& s) const {
    std::vector<std::string> out;
    for (const auto& r : s.Requests()) {
      if (r.method == "GET") out.push_back(r.path);
    }
    return out;
  }

  testkit::TempDir data_{"data"};
  testkit::FakeServer hub_;
  testkit::FakeServer release_;
  FakeClock clock_;
  std::ostringstream out_;
  std::istringstream in_;
  Environment env_;
  std::string shim_bytes_;
};

TEST_F(SetupTest, ModelHelpersFollowTheTable) {
  SpeechSetup s = Make();
  // Lookups are case-sensitive: "Base" is as unknown as "huge". GetModelPath gives the folder and
  // GetModelFilePath the file inside it, and both refuse names that the table lacks.
  EXPECT_EQ(s.GetModelPath("huge").error().message(), "unknown model: huge");
  EXPECT_EQ(s.GetModelFilePath("Base").error().message(), "unknown model: Base");
  EXPECT_EQ(s.GetModelPath("base").value_or(""), ModelDir().string());
  EXPECT_EQ(s.GetModelFilePath("large-v3-turbo").value_or(""), ModelFile("large-v3-turbo").string());

  struct Case {
    const char* name;
    std::int64_t delta;  // size against the table; INT64_MIN: no file
    bool downloaded;
  };
  // The size must match exactly. For base, 4098 bytes count as downloaded, while 4097 and 4099
  // don't. "nope" gets a file too, and still isn't downloaded because no row knows it.
  const Case cases[] = {
      {"base", 0, true},   {"base", -1, false}, {"base", 1, false},
      {"tiny", INT64_MIN, false}, {"nope", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.delta));
    fs::remove_all(ModelDir());
    // INT64_MIN marks "no file" and has to be caught before it is added to a size. A name without
    // a row has no table size, so its file is given 10 bytes.
    if (c.delta != INT64_MIN) {
      const std::int64_t size = (Make().Find(c.name) ? Row(c.name).size : 10) + c.delta;
      WriteFile(ModelDir() / fmt::format("ggml-{}.bin", c.name), std::string(static_cast<std::size_t>(size), 'x'));
    }
    EXPECT_EQ(s.IsModelDownloaded(c.name), c.downloaded);
  }
}

TEST_F(SetupTest, ListsTheModelFilesTheTableKnows) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // "name/" is a folder
    std::vector<std::string> listed;
  };
  // Listing goes by file name, unlike IsModelDownloaded: a one-byte large-v3 is listed. In the
  // second case "foo" has no row, "ggml-.bin" has an empty name, the .txt has the wrong ending and
  // small is a folder. The expected order puts base before tiny.en, which is not the table's
  // order. A missing folder gives an empty list, not an error.
  const Case cases[] = {
      {"no models folder", {}, {}},
      {"folders and other names are ignored",
       {"ggml-foo.bin", "ggml-base.txt", "ggml-small.bin/", "ggml-base.bin", "ggml-tiny.en.bin", "ggml-.bin"},
       {"base", "tiny.en"}},
      {"any size counts", {"ggml-large-v3.bin"}, {"large-v3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(env_.models_root);
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(ModelDir() / f.substr(0, f.size() - 1));
      } else {
        WriteFile(ModelDir() / f, "x");
      }
    }
    auto names = Make().ListDownloadedModels();
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, c.listed);
  }
  // The models folder without the hub folder.
  fs::remove_all(env_.models_root);
  fs::create_directories(env_.models_root);
  EXPECT_THAT(Make().ListDownloadedModels().value(), IsEmpty());
}

TEST_F(SetupTest, AWholeModelIsNotFetchedAgain) {
  WriteFile(ModelFile("base"), Body("base"));
  int calls = 0;
  // The file already has the table's size, so the call succeeds before any request is made and the
  // progress callback isn't run even once.
  ASSERT_TRUE(Make().DownloadModelWithProgress(base::Ctx::Background(), "base", [&](auto, auto) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(hub_.Requests().empty());
}

TEST_F(SetupTest, AShortModelIsFetchedAgainFromTheStart) {
  // One byte short, so the file doesn't count as downloaded. The empty Range header checked below
  // shows that the 4097 bytes on disk are not resumed from, and the last progress call must report
  // the full size for both numbers.
  WriteFile(ModelFile("base"), Body("base").substr(1));
  ServeModel("base", {Reply{.content_type = "application/octet-stream", .body = Body("base")}});
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ASSERT_TRUE(Make().DownloadModelWithProgress(base::Ctx::Background(), "base",
                                               [&](auto n, auto t) { calls.emplace_back(n, t); }));
  EXPECT_EQ(ReadFile(ModelFile("base")), Body("base"));
  for (const auto& r : hub_.Requests()) EXPECT_EQ(r.Header("Range"), "") << r.method;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(Row("base").size, Row("base").size));
  EXPECT_TRUE(Make().IsModelDownloaded("base"));
  EXPECT_FALSE(fs::exists(ModelFile("base").string() + ".tmp"));
}

TEST_F(SetupTest, AFailedModelDownloadLeavesNoFile) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool offline;
    std::string error;
  };
  // Sends 2000 of tiny's 4096 bytes in two pieces and then drops the connection, so the failure
  // comes after data has already arrived.
  Reply dropped{.content_type = "application/octet-stream",
                .pieces = {{std::string(1000, 'm')}, {std::string(1000, 'm')}},
                .end = testkit::BodyEnd::kDrop};
  // Errors are compared by their beginning, which leaves the transport's own wording free. The
  // empty body is a special case: the transfer itself is no failure, so its message lacks the
  // "failed to download model" prefix.
  const Case cases[] = {
      {"no network", {Reply{.body = "x"}}, true, "failed to download model: download: no network available"},
      {"dropped mid-body", {dropped}, false, "failed to download model: download: failed to download: "},
      {"nothing transferred", {Reply{.body = ""}}, false, "download completed but no data was transferred"},
      {"not found", {Reply{.status = 404, .body = "no"}}, false, "failed to download model: download: failed to download: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeModel("tiny", c.replies);
    Environment env = env_;
    if (c.offline) env.download.probe_address = ClosedPort();
    auto st = SpeechSetup(env).DownloadModelWithProgress(base::Ctx::Background(), "tiny", nullptr);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error));
    // Neither the final name nor the .tmp name may remain. The loop doesn't clean the folder
    // between cases, so a leftover from one case would also disturb the next.
    EXPECT_FALSE(fs::exists(ModelFile("tiny")));
    EXPECT_FALSE(fs::exists(ModelFile("tiny").string() + ".tmp"));
  }
  EXPECT_EQ(Make().DownloadModelWithProgress(base::Ctx::Background(), "huge", nullptr).error().message(),
            "unknown model: huge");
}

TEST_F(SetupTest, TheLibraryIsKeptOnlyWhenItsDigestMatches) {
  const std::string lib = (fs::path(env_.lib_dir) / speechlib::kLibraryName).string();
  release_.Script("GET", "/assets/lib.so", {Reply{.content_type = "application/octet-stream", .body = shim_bytes_}});
  struct Case {
    const char* name;
    std::string release;  // the "assets" list, or a whole body when it does not start with '['
    int status;
    std::string digest;
    std::string existing;  // the library file before the step; empty: none
    std::string error;     // empty: success
    bool kept;
  };
  // The asset is picked by its name, not its position: the one that fits comes second, after a
  // .dll that must be passed over.
  const std::string good = "[" + Asset("other.dll", "/x") + "," + Asset("sonavox-fallback.so", "/assets/lib.so") + "]";
  // The digest decides what stays. A download that doesn't match is refused, stale bytes already
  // in place are replaced by a matching download, and without a configured digest the step fails
  // even though the release and the asset are good.
  const Case cases[] = {
      {"asset found", good, 200, env_.library_sha256, "", "", true},
      {"no asset for linux", "[" + Asset("sonavox-fallback.dll", "/assets/lib.so") + "]", 200, env_.library_sha256,
       "", "no library found for platform linux (looking for sonavox-fallback.so)", false},
      {"status 500", good, 500, env_.library_sha256, "", "failed to get latest release: github API returned status 500",
       false},
      {"not JSON", "not json", 200, env_.library_sha256, "", "failed to get latest release: failed to decode release info: ",
       false},
      {"digest differs", good, 200, std::string(64, 'a'), "",
       "failed to download library: download: failed to download: checksum mismatch", false},
      {"an existing file that fails is replaced", good, 200, env_.library_sha256, "stale bytes", "", true},
      {"no digest configured", good, 200, "", "", "no speech library digest is configured", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(env_.lib_dir);
    fs::create_directories(env_.lib_dir);
    if (!c.existing.empty()) WriteFile(lib, c.existing);
    // A text starting with '[' is wrapped into a release body. Anything else is sent unchanged,
    // which is how the "not json" case reaches the decoder.
    if (c.release.starts_with('[')) {
      ServeRelease(c.release, c.status);
    } else {
      release_.Script("GET", "/repos/acme/sonavox/releases/tags/v1.0", {Reply{.status = c.status, .body = c.release}});
    }
    Environment env = env_;
    env.library_sha256 = c.digest;
    auto st = SpeechSetup(env).DownloadWhisperLibrary(base::Ctx::Background(), env_.lib_dir);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error));
    }
    EXPECT_EQ(fs::exists(lib) && ReadFile(lib) == shim_bytes_, c.kept);
    // The check above is also false for a file with wrong bytes. This one makes sure that a
    // refused download leaves no file at all under the library's name.
    if (c.existing.empty()) {
      EXPECT_EQ(fs::exists(lib), c.kept);
    }
    // Nothing is left under another name beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(env_.lib_dir)) names.push_back(e.path().filename().string());
    EXPECT_LE(names.size(), 1u);
  }
}

TEST_F(SetupTest, AnExistingLibraryThatPassesIsKept) {
  const std::string lib = (fs::path(env_.lib_dir) / speechlib::kLibraryName).string();
  WriteFile(lib, shim_bytes_);
  ASSERT_TRUE(Make().DownloadWhisperLibrary(base::Ctx::Background(), env_.lib_dir));
  EXPECT_THAT(out_.str(), HasSubstr("  ✓ Library already exists: sonavox-fallback.so\n"));
  // A file whose digest matches ends the step before the release server is asked, so a repeated
  // setup needs no release lookup.
  EXPECT_TRUE(release_.Requests().empty());
}

TEST_F(SetupTest, ModelAnswersPickTheModelsToFetch) {
  // All models are already present, so each chosen one only prints "already downloaded" and no hub
  // replies are needed. The printed lines then show just which models were picked.
  for (const auto& m : env_.models) WriteFile(ModelFile(m.name), Body(m.name));
  struct Case {
    const char* answer;
    bool interactive, auto_select;
    std::vector<std::string> lines;  // what follows the question
  };
  // Numbers count from 1, so "1,3,3" means tiny and base, with the repeated 3 counted once:
  // "Downloading 2 models". With twelve rows, 0 and 13 are out of range. Bad entries are warned
  // about one by one and don't fail the step. When nobody is asked, auto_select decides between
  // one suggested model and none.
  const Case cases[] = {
      {"all\n", true, false, {"  Downloading 12 models...", "  ✓ tiny already downloaded", "  ✓ tiny.en already downloaded"}},
      {"1,3,3\n", true, false, {"  Downloading 2 models...", "  ✓ tiny already downloaded", "  ✓ base already downloaded"}},
      {"0, 13, x\n", true, false,
       {"  Warning: Invalid model number '0'", "  Warning: Invalid model number '13'",
        "  Warning: Invalid model number 'x'", "  No models to download"}},
      {"\n", true, false, {"  No models to download"}},
      {"", false, true, {"  Auto-selected optimal model: small.en", "  Downloading 1 models...", "  ✓ small.en already downloaded"}},
      {"", false, false, {"  No models to download"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    out_.str("");
    // Reading the previous answer may have left the stream at end of file, and str() doesn't reset
    // those flags. Without clear() the next answer could not be read.
    in_.clear();
    in_.str(c.answer);
    ASSERT_TRUE(Make().DownloadRequiredModels(base::Ctx::Background(),
                                              {.models_dir = env_.models_dir, .lib_dir = env_.lib_dir,
                                               .auto_select = c.auto_select, .interactive = c.interactive}));
    std::string text = out_.str();
    if (c.interactive) {
      EXPECT_THAT(text, HasSubstr("    1. tiny                 (4.00 KB) - Tiny model - fastest, lowest quality, multilingual\n"));
      const std::string question = "\n  Enter model numbers to download (comma-separated, or 'all'): ";
      ASSERT_NE(text.find(question), std::string::npos);
      text = text.substr(text.find(question) + question.size());
    } else {
      // Without a question, only the heading has to be cut off. The search starts at index 1 so
      // that a newline at the very beginning isn't taken for the end of the heading.
      text = text.substr(text.find("\n", 1) + 1);
    }
    std::vector<std::string> lines;
    std::istringstream split(text);
    // Stops after as many lines as the case expects, so "all" is checked by its first three lines
    // and later output is ignored.
    for (std::string l; std::getline(split, l) && lines.size() < c.lines.size();) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
  }
  // Unknown names on the list are told and skipped.
  out_.str("");
  ASSERT_TRUE(Make().DownloadRequiredModels(base::Ctx::Background(), {.download_models = {"huge", "base"}}));
  EXPECT_THAT(out_.str(), HasSubstr("  ✗ Unknown model: huge\n  ✓ base already downloaded\n"));
}

TEST_F(SetupTest, VerificationFailsOnlyOnAMissingFolder) {
  // The folders are checked in order, models before library, and each is created only after its
  // error has been seen. A missing library or an empty model list gives a warning and still
  // succeeds.
  SetupOptions o{.models_dir = env_.models_dir, .lib_dir = env_.lib_dir};
  EXPECT_EQ(Make().VerifySetup(o).error().message(), "models directory does not exist: " + env_.models_dir);
  fs::create_directories(env_.models_dir);
  EXPECT_EQ(Make().VerifySetup(o).error().message(), "library directory does not exist: " + env_.lib_dir);
  fs::create_directories(env_.lib_dir);
  out_.str("");
  ASSERT_TRUE(Make().VerifySetup(o));
  EXPECT_THAT(out_.str(), HasSubstr("  ⚠ Library not found: " + env_.lib_dir + "/sonavox-fallback.so\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  ⚠ No models downloaded yet\n"));
  // One byte is enough for "Library found", and five bytes are enough for base to be listed. The
  // size printed is the table's 4098 bytes, shown as "4.00 KB"; the file's own size would read "5
  // B".
  WriteFile(fs::path(env_.lib_dir) / speechlib::kLibraryName, "x");
  WriteFile(ModelFile("base"), "short");
  out_.str("");
  ASSERT_TRUE(Make().VerifySetup(o));
  EXPECT_THAT(out_.str(), HasSubstr("  ✓ Library found: " + env_.lib_dir + "/sonavox-fallback.so\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  ✓ Found 1 downloaded models\n    - base (4.00 KB)\n"));
}

TEST_F(SetupTest, QuickSetupInstallsTheLibraryAndTheModel) {
  ServeRelease("[" + Asset("sonavox-fallback.so", "/assets/lib.so") + "]");
  release_.Script("GET", "/assets/lib.so", {Reply{.content_type = "application/octet-stream", .body = shim_bytes_}});
  ServeModel("tiny", {Reply{.content_type = "application/octet-stream", .body = Body("tiny")}});
  ASSERT_TRUE(Make().QuickSetup(base::Ctx::Background(), "tiny"));
  std::string text = out_.str();
  // Replaces until the text is no longer found, so the replacement must not contain what it
  // replaces, or the loop would not end.
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  };
  replace(data_.path().string(), "$DATA");
  replace(release_.Url(), "$RELEASE");
  // The temporary path, the server's port and the shim's size vary between runs or builds, so they
  // become placeholders. The size is replaced both as a plain byte count and in HumanSize form.
  replace(std::to_string(shim_bytes_.size()) + " B", "$SIZE");
  replace(HumanSize(static_cast<std::int64_t>(shim_bytes_.size())), "$SIZE");
  // Fixes the whole output, with the order of the four steps: directories, library, models,
  // verification. The folders must come first because the later steps write into them or check
  // them. Each download shows a single progress line, the one at 100%.
  const std::string golden = R"(=== Whisper Setup (speech library release: $RELEASE/repos/acme/sonavox/releases/tags/v1.0) ===

Step 1: Creating directories...
  ✓ Created: $DATA/models/whisper
  ✓ Created: $DATA/libraries/whisper

Step 2: Downloading whisper library...
  Latest release: v1.0
  Downloading sonavox-fallback.so ($SIZE)...
Download progress: $SIZE / $SIZE (100.0%)
  ✓ Downloaded sonavox-fallback.so

Step 3: Downloading models...
  Downloading 1 models...
  Downloading tiny (Tiny model - fastest, lowest quality, multilingual)...
Download progress: 4.00 KB / 4.00 KB (100.0%)
  ✓ Downloaded tiny

Step 4: Verifying setup...
  ✓ Models directory exists
  ✓ Library directory exists
  ✓ Library found: $DATA/libraries/whisper/sonavox-fallback.so
  ✓ Found 1 downloaded models
    - tiny (4.00 KB)

=== Setup Complete! ===
Models directory: $DATA/models/whisper
Library directory: $DATA/libraries/whisper
)";
  EXPECT_EQ(text, golden);
  EXPECT_TRUE(Make().IsModelDownloaded("tiny"));
}

TEST_F(SetupTest, SetupWrapsEachStepsFailure) {
  // The models folder's place is taken by a file.
  WriteFile(env_.models_dir, "x");
  auto st = Make().SetupWhisper(base::Ctx::Background(), Make().DefaultSetupOptions());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("failed to setup directories: failed to create directory " + env_.models_dir + ": "));
  fs::remove(env_.models_dir);
  ServeRelease("[]");
  st = Make().QuickSetup(base::Ctx::Background(), "tiny");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to download whisper library: no library found for platform linux (looking for sonavox-fallback.so)");
}

TEST(VerifyLibraryFileTest, ComparesTheDigest) {
  testkit::TempDir dir("lib");
  const std::string path = (dir.path() / "lib.so").string();
  WriteFile(path, "bytes");
  EXPECT_TRUE(VerifyLibraryFile(path, Sha256Hex("bytes")));
  // Hex digits compare without regard to case, so a digest configured in capitals is accepted. A
  // wrong digest and an absent one give different errors, which lets callers tell a bad file from
  // a lacking setting. A missing file is a failure too.
  EXPECT_TRUE(VerifyLibraryFile(path, Upper(Sha256Hex("bytes"))));
  EXPECT_TRUE(VerifyLibraryFile(path, std::string(64, '0')).error().Is(kErrLibraryChecksum));
  EXPECT_TRUE(VerifyLibraryFile(path, "").error().Is(kErrNoLibraryDigest));
  EXPECT_FALSE(VerifyLibraryFile((dir.path() / "none").string(), Sha256Hex("bytes")));
}

}  // namespace
}  // namespace pelto::whisperapp
