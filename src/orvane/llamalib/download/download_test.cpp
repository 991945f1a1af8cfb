/*
 * Tests how the llama.cpp runtime and model files are chosen, fetched, checked, unpacked and put
 * in place. The early tests cover the choice of a release asset, the settings and the lookup of
 * the latest version; the extraction tests then feed hand-made archives to the unpacker. The
 * install tests share a fixture whose fake server hands out release archives, and most of them
 * read back the bin folder and its version.json, since a failed install must leave the former one
 * as it was. A ReleaseSource carries what an install depends on: URLs, pin, digests, bundle,
 * limits, file system and load probe. Tests change its fields to reach each case.
 */
#include "orvane/llamalib/download/download.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builtin/settings.h"
#include "hardware/hardware.h"
#include "orvane/llamalib/testing/archive.h"
#include "orvane/llamalib/testing/models.h"
#include "tarvik/tarvik.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/forwarding_fs.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib::download {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ArchiveEntry;
using testkit::Reply;

// Reads in binary so that archive bytes come back unchanged and can be hashed or served. A missing
// file yields an empty string instead of an error, so comparing with non-empty text also proves
// that the file exists. Links are followed.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Turns the 32 digest bytes into 64 lower-case hex digits. The width of two matters: byte 0x0a
// must become "0a", as a lone "a" would shorten the text and shift what follows.
std::string Sha256Hex(const std::string& bytes) {
  auto h = tarvik::NewSHA256();
  h->Write(bytes);
  std::string out;
  for (unsigned char c : h->Sum()) out += fmt::format("{:02x}", c);
  return out;
}

// The same system can draw on two repositories: on Linux, Vulkan for amd64 comes from ggml-org
// while Vulkan for arm64 and both CUDA builds come from builder_repository. A combination without
// a build must give an error that says which one is missing, and a processor the system does not
// offer gives "unknown processor".
TEST(ReleaseAssets, ChoiceBySystemProcessorAndArchitecture) {
  ReleaseSource src{.download_url = "https://dl", .builder_repository = "builder/llama"};
  struct Case {
    std::string os, processor, arch, want;
  };
  for (const auto& c : std::vector<Case>{
           {"linux", "cpu", "amd64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-ubuntu-x64.tar.gz"},
           {"linux", "cpu", "arm64", "error: precompiled binaries for Linux ARM64 CPU are not available"},
           {"linux", "cuda", "amd64", "https://dl/builder/llama/releases/download/b1/llama-b1-bin-ubuntu-cuda-13-x64.tar.gz"},
           {"linux", "cuda", "arm64", "https://dl/builder/llama/releases/download/b1/llama-b1-bin-ubuntu-cuda-13-arm64.tar.gz"},
           {"linux", "vulkan", "amd64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-ubuntu-vulkan-x64.tar.gz"},
           {"linux", "vulkan", "arm64", "https://dl/builder/llama/releases/download/b1/llama-b1-bin-ubuntu-vulkan-arm64.tar.gz"},
           {"linux", "metal", "amd64", "error: unknown processor"},
           {"darwin", "metal", "arm64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-macos-arm64.tar.gz"},
           {"darwin", "cpu", "arm64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-macos-arm64.tar.gz"},
           {"darwin", "cpu", "amd64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-macos-x64.tar.gz"},
           {"darwin", "metal", "amd64", "error: precompiled binaries for macOS non-ARM64 CPU/Metal are not available"},
           {"darwin", "cuda", "arm64", "error: unknown processor"},
           {"darwin", "vulkan", "amd64", "error: unknown processor"},
           {"windows", "cpu", "amd64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-win-cpu-x64.zip"},
           {"windows", "cpu", "arm64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-win-cpu-arm64.zip"},
           {"windows", "cuda", "amd64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-win-cuda-13.1-x64.zip"},
           {"windows", "cuda", "arm64", "error: precompiled binaries for Windows ARM64 CUDA are not available"},
           {"windows", "vulkan", "amd64", "https://dl/ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-win-vulkan-x64.zip"},
           {"windows", "vulkan", "arm64", "error: precompiled binaries for Windows ARM64 Vulkan are not available"},
           {"windows", "metal", "amd64", "error: unknown processor"},
       }) {
    auto got = GetDownloadLocationAndFilename(src, c.os, c.processor, c.arch, "b1");
    // Folds success and failure into one string, so a row can expect either a full URL or "error:
    // " plus the message. A row that wrongly succeeds then shows the URL it got.
    std::string text = got ? got->location + "/" + got->asset : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << c.os << "/" << c.processor << "/" << c.arch;
  }
  // CUDA on Windows needs a second archive besides the main one. Its name carries the CUDA version
  // but no release tag, so "b1" does not appear in it.
  auto cuda = GetDownloadLocationAndFilename(src, "windows", "cuda", "amd64", "b1");
  EXPECT_EQ(cuda->prerequisite, "cudart-llama-bin-win-cuda-13.1-x64.zip");
}

// The line starts with a carriage return and the erase-line sequence, so each report overwrites
// the one before. Sizes are cut to whole MiB: 3 * 1048576 + 5 bytes show as 3. A total of 0 means
// unknown and drops the "of" part. Only the finished line ends in a newline. The speed 0.125 lies
// exactly between two hundredths and prints as 0.12.
TEST(ReleaseAssets, ProgressLine) {
  EXPECT_EQ(ProgressLine("u", 3 * 1048576 + 5, 0, false, 1.5), "\r\x1b[Kdownloading u... 3 MiB (1.50 MiB/s)");
  EXPECT_EQ(ProgressLine("u", 1048576, 10 * 1048576, true, 0.125),
            "\r\x1b[Kdownloading u... 1 MiB of 10 MiB (0.12 MiB/s)\n");
}

// Settings are tidied on the way in: blanks around the tag and the slash at the end of the API URL
// go, and a digest is stored in lower case. A digest entry must read name=64 hex digits, and
// others are dropped without failing the rest.
TEST(ReleaseAssets, SettingsPinTheRelease) {
  auto src = SourceFromSettings(builtin::Settings::FromJson(
      {{"llama_cpp_release_tag", " b9999 "},
       {"llama_cpp_release_api_url", "http://api.local/"},
       {"llama_cpp_release_digests",
        base::Json::array({"a.tar.gz=" + std::string(64, 'A'), "broken", "b.zip=xyz", "c.zip=" + std::string(64, 'g')})}}));
  EXPECT_EQ(src.pinned_tag, "b9999");
  EXPECT_EQ(src.api_url, "http://api.local");
  // Of four entries one survives: "broken" has no equals sign, "xyz" is too short, and the last
  // has the right length but "g" is no hex digit.
  EXPECT_EQ(src.digests.size(), 1u);
  EXPECT_EQ(src.digests.at("a.tar.gz"), std::string(64, 'a'));
}

TEST(LatestRelease, AskedWithTheApiHeadersAndRetried) {
  testkit::FakeServer api;
  const std::string path = "/repos/ggml-org/llama.cpp/releases/latest";
  // The replies are handed out in order. The direct call below takes the 403, which leaves the
  // good reply for the next caller.
  api.Script("GET", path, {Reply{.status = 403, .body = "rate limited"}, Reply{.body = R"({"tag_name":"b7000","x":1})"}});
  // The short retry wait keeps the test quick, as the failing lookup further down waits between
  // its attempts.
  ReleaseSource src{.api_url = api.Url(), .retry_wait = std::chrono::milliseconds(10)};

  // GetLatestVersion asks once and reports status and body. Had it retried, it would have received
  // the second reply and succeeded.
  auto first = GetLatestVersion(base::Ctx::Background(), src);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "received status code 403 from GitHub API: rate limited");
  auto second = LlamaLatestVersion(base::Ctx::Background(), src);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "b7000");
  EXPECT_EQ(api.Requests().at(0).Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(api.Requests().at(0).Header("X-GitHub-Api-Version"), "2022-11-28");

  api.Script("GET", path, {Reply{.status = 403, .body = "no"}});
  auto failed = LlamaLatestVersion(base::Ctx::Background(), src);
  ASSERT_FALSE(failed);
  // After its last attempt the retrying lookup gives a general message; the 403 and its body are
  // not passed on to the caller.
  EXPECT_EQ(failed.error().message(), "unable to fetch latest version");
  // Two requests came from the calls above, one each, so the failing lookup made 5 - 2 = 3
  // attempts before it gave up.
  EXPECT_EQ(api.Requests().size(), 5u);
}

// Unlike GetLatestVersion, this call looks at the body alone. A 500 with a valid document still
// yields its tag, a document without tag_name yields an empty tag and no error, and only a body
// that is not JSON fails. Callers therefore have to deal with an empty tag themselves.
TEST(LatestRelease, VersionDocumentDecodedWhateverTheStatus) {
  testkit::FakeServer api;
  const std::string path = "/repos/ggml-org/llama.cpp/releases/latest";
  ReleaseSource src{.api_url = api.Url()};
  api.Script("GET", path, {Reply{.status = 500, .body = R"({"tag_name":"b42"})"}});
  EXPECT_EQ(DownloadVersionFile(base::Ctx::Background(), src)->tag_name, "b42");
  api.Script("GET", path, {Reply{.body = R"({"name":"x"})"}});
  EXPECT_EQ(DownloadVersionFile(base::Ctx::Background(), src)->tag_name, "");
  api.Script("GET", path, {Reply{.body = "<html>"}});
  auto garbage = DownloadVersionFile(base::Ctx::Background(), src);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), StartsWith("error decoding llama.cpp version document: invalid JSON"));
}

// Fixes the order of the checks: architecture, system, processor, version, whether a build exists,
// and last whether a digest is pinned. The source holds no digests, so even the fully valid last
// row must stop before the network.
TEST(ReleaseGet, NamesAreCheckedBeforeAnythingIsFetched) {
  testkit::FakeServer dl;
  testkit::TempDir dir{"release"};
  ReleaseSource src{.download_url = dl.Url()};
  struct Case {
    std::string arch, os, processor, tag, want;
  };
  // The first row has every name wrong and must report the architecture. The rows after it put
  // right one more name at a time, so each shows which check comes next. A version needs the form
  // "b1"; "v1" and an empty one are refused.
  for (const auto& c : std::vector<Case>{{"x86", "plan9", "npu", "v1", "unknown architecture"},
                                         {"amd64", "plan9", "npu", "v1", "unknown OS"},
                                         {"amd64", "linux", "npu", "v1", "unknown processor"},
                                         {"amd64", "linux", "cpu", "v1", "invalid version"},
                                         {"amd64", "linux", "cpu", "", "invalid version"},
                                         {"arm64", "linux", "cpu", "b1", "precompiled binaries for Linux ARM64 CPU are not available"},
                                         {"amd64", "linux", "cpu", "b1", "no SHA-256 digest is pinned for llama-b1-bin-ubuntu-x64.tar.gz"}}) {
    auto got = GetWithContext(base::Ctx::Background(), src, c.arch, c.os, c.processor, nullptr, c.tag, dir.string());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Checked once for all rows: a request sent by any of them would still be recorded here.
  EXPECT_TRUE(dl.Requests().empty());
}

// Writes an archive from a list of entries and unpacks it into the folder out() of a temporary
// directory. Since out() is a subfolder, files that land beside it can still be found by the test.
class ExtractTest : public ::testing::Test {
 protected:
  // WriteArchive learns the format only from the file name, so kind must be a suffix such as
  // ".zip". The limits travel in a ReleaseSource, whose other fields stay at their defaults. A
  // failed write is noted with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  base::Status Extract(const std::vector<ArchiveEntry>& entries, const std::string& kind = ".tar.gz",
                       ReleaseSource limits = {}) {
    auto file = dir_ / ("a" + kind);
    auto ok = testing::WriteArchive(file, entries);
    EXPECT_TRUE(ok) << ok.error().message();
    return ExtractArchive(file.string(), out().string(), limits);
  }
  fs::path out() const { return dir_ / "out"; }
  testkit::TempDir dir_{"extract"};
};

// The first path element is the release's own folder and is dropped: "top/sub/file.txt" lands as
// "sub/file.txt". A name with just one element, such as "whole.txt", has nothing to drop and is
// kept.
TEST_F(ExtractTest, FirstElementDroppedAndEscapesSkipped) {
  fs::create_directories(out());
  auto ok = Extract({
      {.name = "top/", .kind = ArchiveEntry::kDir, .mode = 0755},
      {.name = "top/sub/file.txt", .content = "deep", .mode = 04777},
      {.name = "whole.txt", .content = "kept whole"},
      {.name = "top/../../escape.txt", .content = "no"},
      {.name = "top//etc/abs.txt", .content = "no"},
      {.name = "top/inside", .kind = ArchiveEntry::kSymlink, .link = "sub/file.txt"},
      {.name = "top/sub/up", .kind = ArchiveEntry::kSymlink, .link = "../whole.txt"},
      {.name = "top/out1", .kind = ArchiveEntry::kSymlink, .link = "../outside"},
      {.name = "top/out2", .kind = ArchiveEntry::kSymlink, .link = "/etc/passwd"},
      {.name = "top/inside", .kind = ArchiveEntry::kSymlink, .link = "whole.txt"},  // exists: passed over
      {.name = "top/hard", .kind = ArchiveEntry::kHardlink, .link = "top/sub/file.txt"},
      {.name = "top/hard-out", .kind = ArchiveEntry::kHardlink, .link = "top/../../etc/passwd"},
      {.name = "top/fifo", .kind = ArchiveEntry::kFifo},
  });
  // Entries that are left out do not make the extraction fail; the remaining ones are still
  // unpacked.
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Read(out() / "sub/file.txt"), "deep");
  // The entry asked for 04777. What arrives is 0755: the set-user-ID bit is gone, and so is the
  // write permission for group and others.
  EXPECT_EQ(fs::status(out() / "sub/file.txt").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(Read(out() / "whole.txt"), "kept whole");
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  // Dropping "top" from "top//etc/abs.txt" leaves an absolute path. It is skipped, not rebuilt
  // below the destination, so no etc folder may appear there.
  EXPECT_FALSE(fs::exists(out() / "etc"));
  // The archive names "inside" twice with different targets. The first link wins, and the second
  // neither replaces it nor fails.
  EXPECT_EQ(fs::read_symlink(out() / "inside"), "sub/file.txt");
  // A link's target counts from the folder the link is in: "../whole.txt" seen from out/sub is
  // out/whole.txt, which is inside, so two dots alone are no reason to refuse a link.
  EXPECT_EQ(Read(out() / "sub/up"), "kept whole");
  // symlink_status looks at the link itself. A plain exists() would follow it and report false for
  // a link to a missing target, hiding that the link had been made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "out1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "out2")));
  // A hard link names its target by archive path, so the first element is dropped from the target
  // as well: "top/sub/file.txt" means out/sub/file.txt.
  EXPECT_EQ(Read(out() / "hard"), "deep");
  EXPECT_FALSE(fs::exists(out() / "hard-out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "fifo")));
}

// Links that each look inside by their text, chained so that the last entry would land
// two folders above the destination: nothing may be written outside it.
TEST_F(ExtractTest, ChainedLinksWriteNothingOutside) {
  // The destination lies three levels down, so two folders above it is still inside the temporary
  // directory, where the walk below can see a stray file.
  const fs::path deep_out = dir_ / "p" / "q" / "out";
  fs::create_directories(deep_out);
  auto file = dir_ / "chain.tar.gz";
  // If every entry were followed, "a" would be the destination itself, "a/x" would create x
  // pointing to p/q, "x/z" would create z in p/q pointing to p, and deep.txt would land in p. Each
  // target taken by its text alone seems to stay inside.
  ASSERT_TRUE(testing::WriteArchive(file, {
                                              {.name = "top/a", .kind = ArchiveEntry::kSymlink, .link = "."},
                                              {.name = "top/a/x", .kind = ArchiveEntry::kSymlink, .link = ".."},
                                              {.name = "top/x/z", .kind = ArchiveEntry::kSymlink, .link = ".."},
                                              {.name = "top/x/z/deep.txt", .content = "escaped"},
                                          }));
  testkit::LogCapture log;
  auto ok = ExtractArchive(file.string(), deep_out.string(), {});
  ASSERT_TRUE(ok) << ok.error().message();
  // Only two entries are reported. With "a/x" refused, x becomes an ordinary folder when "x/z" is
  // unpacked, and z then points no further than the destination. The last entry is refused because
  // its path runs through z.
  EXPECT_THAT(log.messages(),
              ElementsAre("⚠️  Archive entry left out: top/a/x (its path runs through a link or a file)",
                          "⚠️  Archive entry left out: top/x/z/deep.txt (its path runs through a link or a file)"));
  std::vector<std::string> outside;
  // The iterator does not enter linked folders by default, so the link z cannot lead the walk
  // round in circles.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    const auto rel = e.path().lexically_relative(deep_out);
    // A path relative to the destination that starts with ".." lies outside it: p gives "../..".
    // The destination itself gives "." and is not collected.
    if (rel.empty() || *rel.begin() == "..") outside.push_back(e.path().lexically_relative(dir_).string());
  }
  // Directory order is not defined, so the names are sorted before they are compared with a fixed
  // list.
  std::sort(outside.begin(), outside.end());
  EXPECT_THAT(outside, ElementsAre("chain.tar.gz", "p", "p/q")) << "nothing new beside or above the destination";
}

TEST_F(ExtractTest, ZipAndLimits) {
  fs::create_directories(out());
  ASSERT_TRUE(Extract({{.name = "release/", .kind = ArchiveEntry::kDir}, {.name = "release/llama.dll", .content = "MZ"}},
                      ".zip"));
  EXPECT_EQ(Read(out() / "llama.dll"), "MZ");

  // Both limits are tested just past the edge: three entries against a maximum of 2, and below
  // 1000 bytes against a maximum of 999. The byte limit counts unpacked data, since a thousand
  // equal letters compress to far less.
  auto too_many = Extract({{.name = "t/a"}, {.name = "t/b"}, {.name = "t/c"}}, ".tar.gz", {.max_entries = 2});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "archive holds more than 2 entries");
  auto too_big = Extract({{.name = "t/big", .content = std::string(1000, 'x')}}, ".tar.gz", {.max_unpacked_bytes = 999});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "archive unpacks to more than 999 bytes");

  // The stream is a temporary, destroyed at the end of the statement, so the text is on disk
  // before the next line reads it. The other one-line writes here rely on the same thing.
  std::ofstream(dir_ / "junk.tar.gz") << "this is not gzip";
  auto junk = ExtractArchive((dir_ / "junk.tar.gz").string(), out().string(), {});
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().message(), StartsWith("failed to create gzip reader: "));
}

// A release server for the pinned runtime: the archive of `top` under the tag.
class InstallTest : public ::testing::Test {
 protected:
  // libllama.so is a link to a versioned file, so a successful install also shows that links
  // survive unpacking. The library is plain text, which is enough as long as the source sets no
  // load_probe.
  void SetUp() override {
    ASSERT_TRUE(testing::WriteArchive(dir_ / "release.tar.gz",
                                      {{.name = "llama-b9999/", .kind = ArchiveEntry::kDir, .mode = 0755},
                                       {.name = "llama-b9999/libllama.v1.so", .content = "ELF library", .mode = 0755},
                                       {.name = "llama-b9999/libllama.so", .kind = ArchiveEntry::kSymlink,
                                        .link = "libllama.v1.so"}}));
    // The exact bytes are kept because the server sends them and the tests hash them; the two must
    // agree for the digest check to pass.
    archive_ = Read(dir_ / "release.tar.gz");
    Serve("b9999", archive_);
  }
  // The tag occurs twice, as the folder and within the file name. The path is the one chosen for
  // Linux, cpu and amd64, which ties the downloads to that platform.
  std::string AssetPath(const std::string& tag) {
    return fmt::format("/ggml-org/llama.cpp/releases/download/{}/llama-{}-bin-ubuntu-x64.tar.gz", tag, tag);
  }
  void Serve(const std::string& tag, const std::string& body) {
    dl_.Script("GET", AssetPath(tag), {Reply{.content_type = "application/gzip", .body = body}});
  }
  // The digest is filed under the asset's file name, not under the tag, so it has to be rebuilt
  // here exactly as the download names it. An empty tag means that nothing is pinned, which the
  // bundle tests use.
  ReleaseSource Source(const std::string& tag, const std::string& digest) {
    return {.download_url = dl_.Url(),
            .pinned_tag = tag,
            .digests = {{fmt::format("llama-{}-bin-ubuntu-x64.tar.gz", tag), digest}},
            .stall_limit = std::chrono::seconds(2)};
  }
  // The processor is fixed to "cpu" to match AssetPath. Upgrade is on by default, so a differing
  // tag leads to a replacement.
  base::Status Install(const ReleaseSource& src, bool upgrade = true) {
    return InstallLibraries(base::Ctx::Background(), src, bin().string(), "cpu", upgrade);
  }
  // The parent folder holds nothing but bin. Listing it therefore reveals a staging folder or a
  // partial archive that an install left behind.
  fs::path bin() const { return dir_ / ".llama-cpp" / "bin"; }

  testkit::TempDir dir_{"install"};
  testkit::FakeServer dl_;
  std::string archive_;
};

TEST_F(InstallTest, InstallsThePinnedReleaseAndRecordsItsTag) {
  ASSERT_TRUE(hardware::BuildOS() == "linux" && hardware::BuildArch() == "amd64") << "the fixture is a Linux x64 release";
  auto ok = Install(Source("b9999", Sha256Hex(archive_)));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"b9999"})");
  // Read follows the link to libllama.v1.so, so this checks the link and its target together.
  EXPECT_EQ(Read(bin() / "libllama.so"), "ELF library");
  EXPECT_EQ(fs::status(bin()).permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_FALSE(fs::exists(bin() / "llama-b9999-bin-ubuntu-x64.tar.gz")) << "the archive is removed";
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(bin().parent_path())) leftovers.push_back(e.path().filename().string());
  EXPECT_THAT(leftovers, ElementsAre("bin")) << "no staging folder stays behind";

  // Installed at the pinned tag: nothing is fetched again, with or without the upgrade flag.
  auto before = dl_.Requests().size();
  ASSERT_TRUE(Install(Source("b9999", Sha256Hex(archive_))));
  ASSERT_TRUE(Install(Source("b9999", Sha256Hex(archive_)), false));
  EXPECT_EQ(dl_.Requests().size(), before);
}

TEST_F(InstallTest, AWorkingInstallIsOnlyReplacedByAVerifiedOne) {
  ASSERT_TRUE(Install(Source("b9999", Sha256Hex(archive_))));

  // A new pin whose archive does not match its digest leaves the install as it was.
  Serve("b10000", archive_);
  // The archive itself is intact and served under the new tag, so the digest comparison is the
  // only thing that can stop this install.
  auto mismatch = Install(Source("b10000", std::string(64, '0')));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "error installing \"b10000\" of llama.cpp: error downloading llama.cpp: download failed: checksum mismatch");
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"b9999"})");
  EXPECT_EQ(Read(bin() / "libllama.so"), "ELF library");

  // A release without the library is refused too.
  ASSERT_TRUE(testing::WriteArchive(dir_ / "empty.tar.gz", {{.name = "llama-b10001/README", .content = "hi"}}));
  Serve("b10001", Read(dir_ / "empty.tar.gz"));
  // Here the digest does match. The refusal comes later, when the unpacked release turns out to
  // hold no library, and even then the old install must not have been touched.
  auto empty = Install(Source("b10001", Sha256Hex(Read(dir_ / "empty.tar.gz"))));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "error installing \"b10001\" of llama.cpp: the release holds no libllama.so");
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"b9999"})");

  // A verified one of another tag replaces it.
  ASSERT_TRUE(testing::WriteArchive(dir_ / "next.tar.gz", {{.name = "llama-b10002/libllama.so", .content = "next"}}));
  Serve("b10002", Read(dir_ / "next.tar.gz"));
  auto next = Install(Source("b10002", Sha256Hex(Read(dir_ / "next.tar.gz"))));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(Read(bin() / "libllama.so"), "next");
  // The new release has no versioned file. Its absence shows that the folder is swapped as a whole
  // and not unpacked over the old one.
  EXPECT_FALSE(fs::exists(bin() / "libllama.v1.so")) << "nothing of the old release stays";
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"b10002"})");
}

// The disk fills up while a new release arrives: the install fails with the write's error,
// the part of the archive goes, and the working install stays as it was.
TEST_F(InstallTest, AFullDiskLeavesTheWorkingInstall) {
  ASSERT_TRUE(Install(Source("b9999", Sha256Hex(archive_))));
  ASSERT_TRUE(testing::WriteArchive(dir_ / "next.tar.gz", {{.name = "llama-b10002/libllama.so", .content = "next"}}));
  const std::string next = Read(dir_ / "next.tar.gz");
  Serve("b10002", next);
  // Room for half the archive makes the write fail partway, after some bytes have arrived, so
  // there really is a partial file to remove.
  testkit::FillingDisk disk(static_cast<std::int64_t>(next.size() / 2));
  ReleaseSource source = Source("b10002", Sha256Hex(next));
  // The source only points to the disk, which must live until Install returns. The first install
  // above ran on the default file system and so was not affected.
  source.fs = &disk;
  auto full = Install(source);
  ASSERT_FALSE(full);
  // The message contains the path of the file being written, which differs from run to run. Only
  // the fixed start and end are compared.
  EXPECT_THAT(full.error().message(),
              ::testing::StartsWith("error installing \"b10002\" of llama.cpp: error downloading llama.cpp: download "
                                    "failed: write "));
  EXPECT_THAT(full.error().message(), ::testing::EndsWith("/llama-b10002-bin-ubuntu-x64.tar.gz: No space left on device"));
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"b9999"})");
  EXPECT_EQ(Read(bin() / "libllama.so"), "ELF library");
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(bin().parent_path())) leftovers.push_back(e.path().filename().string());
  EXPECT_THAT(leftovers, ElementsAre("bin")) << "no staging folder, no part of the archive";
}

TEST_F(InstallTest, MarkerWithoutLibraryIsNotAnInstall) {
  fs::create_directories(bin());
  std::ofstream(bin() / "version.json") << R"({"tag_name":"b9999"})";
  // The marker names the wanted tag and upgrade is off, so the marker alone would suggest there is
  // nothing to do. The missing library has to outweigh both.
  auto ok = Install(Source("b9999", Sha256Hex(archive_)), false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Read(bin() / "libllama.so"), "ELF library");
  // One request is the archive itself: with a pinned tag, no lookup of the latest version is made.
  EXPECT_EQ(dl_.Requests().size(), 1u);
}

TEST_F(InstallTest, AnUnreadableMarkerIsRepairedAndNothingPinnedOrBundledInstallsNothing) {
  fs::create_directories(bin());
  std::ofstream(bin() / "version.json") << "garbage";
  std::ofstream(bin() / "libllama.so") << "lib";
  testkit::LogCapture log;
  auto repaired = Install(Source("b9999", Sha256Hex(archive_)));
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"b9999"})");
  EXPECT_EQ(Read(bin() / "libllama.so"), "ELF library");
  // With an unreadable marker the old tag cannot be named, so the log speaks of an unknown
  // version. The library was present, which makes this a replacement.
  EXPECT_THAT(log.messages(), Contains("🔄 llama.cpp runtime of unknown version replaced by b9999"));

  log.Clear();
  auto unpinned = Install(Source("", ""));
  ASSERT_FALSE(unpinned);
  // The error is recognised by its identity, not its text, so callers can tell "nothing to
  // install" from a failed install.
  EXPECT_TRUE(unpinned.error().Is(kErrNoPinnedRelease));
  EXPECT_THAT(log.messages(), ElementsAre("llama.cpp runtime left out: no release is pinned (setting llama_cpp_release_tag)"));
}

// The runtime libraries scripts/setup fetched stand in a bundle folder; without a pin they
// are installed as links, and a pin wins over them.
TEST_F(InstallTest, TheBundleIsInstalledWithoutAPinAndKeptCurrent) {
  const fs::path bundle = dir_ / "bundle";
  fs::create_directories(bundle);
  // The names cover each linking rule: two versioned files that need a plain name, two that keep
  // theirs, and libllama-common.so, which gets no link.
  for (const char* name : {"libllama.v0.9.0.so", "libggml.v0.9.0.so", "libggml-base.so", "libggml-cpu-x64.so",
                           "libllama-common.so"}) {
    std::ofstream(bundle / name) << name;
  }
  ReleaseSource source = Source("", "");
  source.bundle_dir = bundle.string();
  source.bundle_tag = "bundle-abc1234";

  testkit::LogCapture log;
  ASSERT_TRUE(Install(source));
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"bundle-abc1234"})");
  // A map sorts by link name, so the order in which the folder is listed does not matter.
  // version.json is a regular file and is filtered out below.
  std::map<std::string, std::string> links;
  for (const auto& e : fs::directory_iterator(bin())) {
    if (fs::is_symlink(e.symlink_status())) links[e.path().filename().string()] = fs::read_symlink(e.path()).string();
  }
  // The version part is removed from the link name: libggml.v0.9.0.so is reached through
  // libggml.so. Targets are full paths into the bundle, so the bundle must stay where it is for
  // the runtime to keep working.
  EXPECT_EQ(links, (std::map<std::string, std::string>{{"libggml-base.so", (bundle / "libggml-base.so").string()},
                                                        {"libggml-cpu-x64.so", (bundle / "libggml-cpu-x64.so").string()},
                                                        {"libggml.so", (bundle / "libggml.v0.9.0.so").string()},
                                                        {"libllama.so", (bundle / "libllama.v0.9.0.so").string()}}));
  EXPECT_TRUE(dl_.Requests().empty()) << "nothing is downloaded";
  EXPECT_THAT(log.messages(), Contains(StartsWith("🔧 llama.cpp runtime in ")));

  // Current: left alone.
  log.Clear();
  ASSERT_TRUE(Install(source));
  EXPECT_THAT(log.messages(), Contains("✅ llama.cpp runtime bundle-abc1234 is current"));

  // A new bundle replaces it, and both versions are logged.
  source.bundle_tag = "bundle-def5678";
  log.Clear();
  // Only the tag has changed, not the folder or its files, so the tag alone triggers the
  // replacement.
  ASSERT_TRUE(Install(source));
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"bundle-def5678"})");
  EXPECT_THAT(log.messages(), Contains("🔄 llama.cpp runtime bundle-abc1234 replaced by bundle-def5678"));

  // Links that lead nowhere (the checkout moved) are no runtime: repaired from the bundle
  // where it now stands, although the tag is the same.
  fs::rename(bundle, dir_ / "moved");
  source.bundle_dir = (dir_ / "moved").string();
  log.Clear();
  ASSERT_TRUE(Install(source));
  // Moving the folder broke the old links while version.json still named the right tag. The new
  // target shows that the links were made afresh and not accepted because of the tag.
  EXPECT_EQ(fs::read_symlink(bin() / "libllama.so"), dir_ / "moved" / "libllama.v0.9.0.so");
  EXPECT_THAT(log.messages(), Contains(StartsWith("🔧 llama.cpp runtime in ")));

  // A bundle that is gone installs nothing, and the runtime in place stays.
  source.bundle_dir = (dir_ / "gone").string();
  source.bundle_tag = "bundle-0000000";
  ASSERT_FALSE(Install(source));
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"bundle-def5678"})");

  // A pinned release wins over the bundle.
  ASSERT_TRUE(Install(Source("b9999", Sha256Hex(archive_))));
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"b9999"})");
  EXPECT_EQ(Read(bin() / "libllama.so"), "ELF library");
}

// The bundle's install fails at the file system: a link that cannot be made, a disk that
// is full when version.json is written. Each fails with its cause, and the working
// install stays as it was, with no staging folder beside it.
TEST_F(InstallTest, ABundleThatCannotBeLinkedOrWrittenLeavesTheWorkingInstall) {
  // Refuses to make links and passes all other operations on, so the failure comes at the first
  // link and nowhere earlier.
  class NoLinks : public testkit::ForwardingFileSystem {
   public:
    base::Status Symlink(const std::string&, const std::string& p) const override {
      return base::Fail(base::FsFailure("symlink", p, EPERM));
    }
  };
  const fs::path bundle = dir_ / "bundle";
  fs::create_directories(bundle);
  for (const char* name : {"libllama.v0.9.0.so", "libggml.v0.9.0.so", "libggml-base.so"}) std::ofstream(bundle / name) << name;
  ReleaseSource source = Source("", "");
  source.bundle_dir = bundle.string();
  source.bundle_tag = "bundle-abc1234";
  // Puts a working runtime in place using the default file system, so the failing installs below
  // have something to preserve.
  ASSERT_TRUE(Install(source));

  NoLinks no_links;
  // With no room at all, the first written byte fails. Making links passes, which is why this case
  // gets as far as version.json while the other one stops earlier.
  testkit::FillingDisk full(0);
  struct Case {
    std::string name;
    const base::FileSystem* fs;
    std::string error_start;
    std::string error_end;
  };
  const std::vector<Case> cases = {
      {"a link that cannot be made", &no_links, "error installing the bundled llama.cpp: symlink ",
       ": Operation not permitted"},
      {"a full disk", &full, "error creating version file: error writing version info: write ",
       "/version.json: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseSource next = source;
    // A different tag is needed: with the old one the runtime would count as current and the
    // failing file system would not be put to use.
    next.bundle_tag = "bundle-def5678";
    next.fs = c.fs;
    auto failed = Install(next);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), AllOf(StartsWith(c.error_start), EndsWith(c.error_end)));
    EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"bundle-abc1234"})");
    EXPECT_EQ(fs::read_symlink(bin() / "libllama.so"), bundle / "libllama.v0.9.0.so");
    std::vector<std::string> leftovers;
    for (const auto& e : fs::directory_iterator(bin().parent_path())) leftovers.push_back(e.path().filename().string());
    EXPECT_THAT(leftovers, ElementsAre("bin")) << "no staging folder stays behind";
  }
}

// Whether a folder is a runtime is decided by loading it, in the probe's own process:
// files that are all in place may still not load.
TEST_F(InstallTest, ARuntimeIsSwappedInOnlyOnceItLoadsAndOneThatStopsLoadingIsReinstalled) {
  const fs::path real = testing::RuntimeLibraryDir();
  // A complete bundle whose libllama is no library.
  const fs::path broken = dir_ / "broken-bundle";
  fs::create_directories(broken);
  for (const auto& e : fs::directory_iterator(real)) {
    // Every file but libllama is linked to the real one, so a failed load can only be due to the
    // text file written below.
    if (e.path().filename() != "libllama.v0.9.0.so") fs::create_symlink(e.path(), broken / e.path().filename());
  }
  std::ofstream(broken / "libllama.v0.9.0.so") << "not a library";
  // Lists the folder anew on each call, so it can be used after any step, but only once an install
  // has created the folder.
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin().parent_path())) names.push_back(e.path().filename().string());
    return names;
  };

  ReleaseSource source = Source("", "");
  // Setting a probe program is what turns the load test on. The other install tests leave it out,
  // which is why their text files pass as libraries.
  source.load_probe = PELTO_LLAMA_PROBE_PROGRAM;
  source.bundle_dir = real.string();
  source.bundle_tag = "bundle-good";
  testkit::LogCapture log;
  auto first = Install(source);
  ASSERT_TRUE(first) << first.error().message();
  log.Clear();
  ASSERT_TRUE(Install(source));
  EXPECT_THAT(log.messages(), Contains("✅ llama.cpp runtime bundle-good is current"));

  // A new runtime that does not load is refused and the one in place stays, for the
  // bundle and for a pinned release alike (the fixture release's library is text).
  source.bundle_dir = broken.string();
  source.bundle_tag = "bundle-broken";
  auto refused = Install(source);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("error installing the bundled llama.cpp: the runtime in "));
  EXPECT_THAT(refused.error().message(), HasSubstr("does not load: "));
  // The error names libllama.so, the link the loader was given, and not the versioned file behind
  // it.
  EXPECT_THAT(refused.error().message(), HasSubstr("libllama.so: error loading library: "));
  ReleaseSource pinned = Source("b9999", Sha256Hex(archive_));
  pinned.load_probe = PELTO_LLAMA_PROBE_PROGRAM;
  auto release = Install(pinned);
  ASSERT_FALSE(release);
  EXPECT_THAT(release.error().message(), StartsWith("error installing \"b9999\" of llama.cpp: the runtime in "));
  EXPECT_EQ(Read(bin() / "version.json"), R"({"tag_name":"bundle-good"})");
  EXPECT_EQ(fs::read_symlink(bin() / "libllama.so"), real / "libllama.v0.9.0.so");
  EXPECT_THAT(leftovers(), ElementsAre("bin")) << "no staging folder stays behind";

  // The installed runtime at the wanted tag, its library overwritten: every file is in
  // place, but it no longer loads, so it is installed again and then loads.
  source.bundle_dir = real.string();
  source.bundle_tag = "bundle-good";
  // The link has to go first. Opening it for writing would follow it and overwrite the real
  // library in the shared runtime folder.
  fs::remove(bin() / "libllama.so");
  std::ofstream(bin() / "libllama.so") << "truncated";
  // Confirms that the damage is noticed before the repair is tested; otherwise the install below
  // could pass without having repaired anything.
  ASSERT_FALSE(TestLoad(base::Ctx::Background(), source, bin().string()));
  log.Clear();
  auto repaired = Install(source);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_THAT(log.messages(), Contains(AllOf(StartsWith("🔧 llama.cpp runtime bundle-good in "),
                                             HasSubstr(" does not load ("), EndsWith("): installing bundle-good"))));
  EXPECT_EQ(fs::read_symlink(bin() / "libllama.so"), real / "libllama.v0.9.0.so");
  auto loads = TestLoad(base::Ctx::Background(), source, bin().string());
  EXPECT_TRUE(loads) << loads.error().message();

  // A folder without a cpu back end loads its libraries but cannot run a model.
  const fs::path no_cpu = dir_ / "no-cpu";
  fs::create_directories(no_cpu);
  // The links in bin are read and their targets used again, so these three libraries are the real
  // ones. Left out is the cpu back end, so loading succeeds and the count of registered back ends
  // is what fails.
  for (const char* name : {"libggml.so", "libggml-base.so", "libllama.so"}) {
    fs::create_symlink(fs::read_symlink(bin() / name), no_cpu / name);
  }
  auto cpu = TestLoad(base::Ctx::Background(), source, no_cpu.string());
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error().message(), fmt::format("the runtime in {} does not load: no CPU back end found in {} "
                                               "(0 back ends registered)",
                                               no_cpu.string(), no_cpu.string()));
}

TEST(ModelDownload, StoredAtThePathAndResumed) {
  testkit::TempDir dir{"model"};
  testkit::FakeServer hub;
  // Four bytes plus a hundred make 104, the total expected in the last report.
  const std::string model = "GGUF" + std::string(100, 'm');
  hub.Script("HEAD", "/o/r/resolve/main/m.gguf", {Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = model}});
  hub.Script("GET", "/o/r/resolve/main/m.gguf", {Reply{.status = 206, .body = model}});
  auto dst = dir / "m.gguf.tmp";
  // The first 40 bytes are already there, so 64 are still to come. The file matches the model only
  // if those are appended at the right place.
  std::ofstream(dst) << model.substr(0, 40);
  std::vector<std::pair<int64_t, bool>> reports;
  auto ok = GetModelWithProgress(base::Ctx::Background(), hub.Url("/o/r/resolve/main/m.gguf"), dst.string(),
                                 [&](std::string_view, int64_t done, int64_t, bool finished, double) {
                                   reports.emplace_back(done, finished);
                                 });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Read(dst), model);
  // Request 0 is the HEAD that learns whether ranges are accepted, and request 1 is the GET. The
  // range starts at 40 because bytes are counted from 0 and 0 to 39 are on disk.
  EXPECT_EQ(hub.Requests().at(1).Header("Range"), "bytes=40-");
  // How many reports come in between depends on how the data arrives, so only the first and the
  // last are fixed.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), std::make_pair(int64_t{40}, false)) << "a resumed download reports at once";
  EXPECT_EQ(reports.back(), std::make_pair(int64_t{104}, true));

  hub.Script("GET", "/missing", {Reply{.status = 403, .body = "denied"}});
  // A null progress callback is allowed. The error gives the status but not the body, so "denied"
  // does not appear in it.
  auto denied = GetModelWithProgress(base::Ctx::Background(), hub.Url("/missing"), (dir / "x").string(), nullptr);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "download failed: server returned 403 Forbidden");
}

}  // namespace
}  // namespace pelto::orvane::llamalib::download
