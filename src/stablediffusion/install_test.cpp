/*
 * Runs the engine's release lookup, asset choice, unpacking, checksum check and installation
 * against scripted HTTP servers and temporary folders. Most tests are tables of cases: a case sets
 * up replies or files, builds an engine from the fixture's options, calls one method and compares
 * the result or error text. Side effects are checked as well, namely the requests a server saw,
 * the log lines, and the names, modes and contents of files. The fixture's servers, clock, log and
 * pinned digests are shared within one test, so replies and digests are put in place before the
 * call that needs them, and the log is cleared where older lines would confuse a check.
 */
#include <sys/stat.h>
#include <utime.h>

#include "base/process.h"
#include "base/text.h"
#include "stablediffusion/testing/engine_fixture.h"

namespace pelto::stablediffusion {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::Reply;

// The path asked when no tag is pinned. A pinned tag goes to the releases/tags/ path instead,
// which the tests build by hand.
constexpr std::string_view kLatest = "/repos/sd-owner/stable-diffusion.cpp/releases/latest";

// Carries a field named "extra" that kCached lacks, so comparing the two shows that the cache is
// written from the parsed release and is no copy of the reply body.
const char* kRelease = R"({"tag_name":"v1","name":"n","body":"b","assets":[{"name":"a.zip","browser_download_url":"http://x/a.zip","size":3}],"html_url":"u","extra":1})";

// The exact bytes expected in the cache file: two-space indent, this key order and no newline at
// the end. The cache age test also writes it to disk as a ready-made cache, so it has to stay
// readable by the engine too.
const char* kCached = R"({
  "tag_name": "v1",
  "name": "n",
  "body": "b",
  "assets": [
    {
      "name": "a.zip",
      "browser_download_url": "http://x/a.zip",
      "size": 3
    }
  ],
  "html_url": "u"
})";

// Adds nothing to the fixture; it gives the lookup tests a suite name of their own.
class ReleaseLookup : public EngineTest {};

// Each case has its own server, clock and metadata folder. With a shared folder, the cache file
// written by the "200" case would answer the cases after it without a request.
TEST_F(ReleaseLookup, AnswersRetriesAndFallsBackAsTheStatusSays) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    // Empty asks for the latest release; otherwise the tag ends the request path, as in
    // ".../releases/tags/v1".
    std::string pinned = {};
    std::string want;  // the tag, or "error: " + the error's start
    // Counts attempts, the retry included: "500 then 200" needs 2.
    size_t requests;
    // The pauses between attempts, so a case with two requests has one wait of 30 seconds and a
    // case with one request has none.
    std::vector<base::Duration> waits;
    bool cached;
  };
  // Breaks off in the middle of the JSON, so the failure is one of reading the body and not of the
  // status. Its expected error stops after the colon because the rest is the connection's own
  // message.
  const Reply dropped{.pieces = {{.bytes = R"({"tag_name":)"}}, .end = testkit::BodyEnd::kDrop};
  for (const auto& c : std::vector<Case>{
           {"200", {Reply{.body = kRelease}}, {}, "v1", 1, {}, true},
           {"empty tag",
            {Reply{.body = R"({"tag_name":""})"}},
            {},
            "error: failed after 2 attempts: no version found in release data",
            2,
            {30s},
            false},
           {"403", {Reply{.status = 403, .body = "slow down"}}, {}, "master-398-2f0bd31", 1, {}, true},
           {"404", {Reply{.status = 404, .body = "nf"}}, {}, "error: failed to fetch latest release: status 404, body: nf", 1, {},
            false},
           {"500 twice",
            {Reply{.status = 500, .body = "boom"}},
            {},
            "error: failed after 2 attempts: failed to fetch latest release: status 500, body: boom",
            2,
            {30s},
            false},
           {"500 then 200", {Reply{.status = 500, .body = "boom"}, Reply{.body = kRelease}}, {}, "v1", 2, {30s}, true},
           {"dropped", {dropped}, {}, "error: failed after 2 attempts: failed to fetch latest release: ", 2, {30s}, false},
           {"not JSON",
            {Reply{.body = "<html>"}},
            {},
            "error: failed after 2 attempts: failed to parse JSON response: invalid JSON",
            2,
            {30s},
            false},
           {"pinned tag", {Reply{.body = kRelease}}, "v1", "v1", 1, {}, true},
       }) {
    // Names the case in a failure message, since the checks below are the same lines for the whole
    // table.
    SCOPED_TRACE(c.name);
    testkit::TempDir dir{"lookup"};
    testkit::FakeServer api;
    FakeTime time;
    const std::string path =
        c.pinned.empty() ? std::string(kLatest) : "/repos/sd-owner/stable-diffusion.cpp/releases/tags/" + c.pinned;
    // Cases such as "500 twice" and "not JSON" script one reply but expect two requests, so they
    // rest on the fake server giving its only reply again.
    api.Script("GET", path, c.replies);
    auto options = Options();
    options.metadata_path = (dir / "meta").string();
    options.api_url = api.Url();
    options.download_url = "http://dl";
    options.pinned_tag = c.pinned;
    options.time = &time;
    auto engine = NewEngine(options);
    auto got = engine->GetLatestRelease(base::Ctx::Background());
    // Folds the tag and the error into one string, so a single column of the table covers both
    // outcomes.
    std::string text = got ? got->Version : "error: " + got.error().message();
    EXPECT_THAT(text, StartsWith(c.want));
    ASSERT_EQ(api.Requests().size(), c.requests);
    // The retry has to repeat the path and headers of the first attempt, so the check runs over
    // the whole list and not just its first request.
    for (const auto& r : api.Requests()) {
      EXPECT_EQ(r.path, path);
      EXPECT_EQ(r.Header("User-Agent"), "Pelto-Agent/1.0");
      EXPECT_EQ(r.Header("Accept"), "application/vnd.github.v3+json");
    }
    // The waits are read from the fake clock. A 403 and a 404 expect none: the first falls back to
    // the built-in release at once, the second is final.
    EXPECT_EQ(time.waits(), c.waits);
    const auto cache = dir / "meta" / "release-cache.json";
    // A cache file is expected after a fetched release and after the 403 fallback. The error cases
    // must leave none, or a later lookup could be answered by a failed one.
    EXPECT_EQ(fs::exists(cache), c.cached);
    if (c.cached) {
      EXPECT_EQ(Mode(cache), 0644u);
    }
    // The 403 case also leaves a cache, but one holding the fallback release, so the byte
    // comparison is kept to the cases that yield "v1".
    if (c.cached && got && got->Version == "v1") {
      EXPECT_EQ(Read(cache), kCached);
    }
  }
}

// A 403 does not surface as an error: the lookup succeeds with a release built into the engine,
// and the log is the place where the API's own message is kept.
TEST_F(ReleaseLookup, RateLimitGivesTheBuiltInReleaseAndCachesIt) {
  api_.Script("GET", std::string(kLatest), {Reply{.status = 403, .body = "API rate limit"}});
  auto engine = Engine();
  auto got = engine->GetLatestRelease(base::Ctx::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "Stable Diffusion CPP - Master Build");
  EXPECT_EQ(got->Body, "Fallback release used when GitHub API is rate limited");
  EXPECT_EQ(got->URL, "");
  // Fatal on a mismatch, because the checks below index into the list.
  ASSERT_EQ(got->Assets.size(), 10u);
  EXPECT_EQ(got->Assets[2].Name, "cudart-sd-bin-win-cu12-x64.zip");
  EXPECT_EQ(got->Assets[2].Size, 428867584);
  // The link starts with the fake download server's address, so the built-in assets follow the
  // configured download host. The tag "master-398-2f0bd31" names the folder, while the file name
  // carries just its last part, "2f0bd31".
  EXPECT_EQ(got->Assets[1].BrowserDownloadURL,
            downloads_.Url("/sd-owner/stable-diffusion.cpp/releases/download/master-398-2f0bd31/"
                           "sd-master-2f0bd31-bin-Linux-Ubuntu-24.04-x86_64.zip"));
  EXPECT_THAT(log_.messages(), Contains("GitHub API failed: GitHub API rate limit exceeded: API rate limit"));
  EXPECT_THAT(log_.messages(), Contains("Fallback release created with 10 assets"));
  // Cached for the next lookup, which asks nobody.
  auto again = engine->GetLatestRelease(base::Ctx::Background());
  // This success can't come from a fresh reply, as the script holds nothing but the 403 and the
  // request count below stays at one.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Version, "master-398-2f0bd31");
  EXPECT_EQ(api_.Requests().size(), 1u);
}

// Age is judged by the cache file's modification time against the engine's clock. A pinned tag
// must also equal the cached version, or the cache is passed over however new it is.
TEST_F(ReleaseLookup, CacheCountsForAnHourAndOnlyForThePinnedTag) {
  fs::create_directories(metadata());
  const auto cache = metadata() / "release-cache.json";
  std::ofstream(cache) << kCached;
  api_.Script("GET", std::string(kLatest), {Reply{.body = R"({"tag_name":"v2"})"}});
  api_.Script("GET", "/repos/sd-owner/stable-diffusion.cpp/releases/tags/v7", {Reply{.body = R"({"tag_name":"v7"})"}});
  // Sets the fake clock to the present and dates the file back from that same moment, so the
  // difference is the age asked for. File times set this way hold whole seconds, which is why the
  // cases stay a full minute away from the one-hour limit.
  auto age = [&](std::chrono::minutes minutes) {
    const auto now = std::chrono::system_clock::now();
    time_.Set(now);
    const auto written = std::chrono::system_clock::to_time_t(now - minutes);
    struct utimbuf times {.actime = written, .modtime = written};
    // A fatal assertion returns from the function it stands in, here the lambda and not the test,
    // and it needs that function to return void.
    ASSERT_EQ(::utime(cache.c_str(), &times), 0);
  };
  struct Case {
    std::chrono::minutes age;
    std::string pinned;
    std::string want;
  };
  // The server offers "v2" as latest and "v7" under its tag, while the cache holds "v1", so the
  // version names its source. At 59 minutes "v1" comes from the cache and at 61 minutes "v2" is
  // fetched. Pinning "v7" skips a cache one minute old, and pinning "v1" accepts one.
  for (const auto& c : std::vector<Case>{{59min, "", "v1"}, {61min, "", "v2"}, {1min, "v7", "v7"}, {59min, "v1", "v1"}}) {
    SCOPED_TRACE(fmt::format("{} min, pinned {}", c.age.count(), c.pinned));
    // Written anew because a fetch in the previous case replaces the cache. It has to come before
    // age(), since writing resets the modification time; the temporary stream closes the file at
    // the end of this statement.
    std::ofstream(cache) << kCached;
    age(c.age);
    auto options = Options();
    options.pinned_tag = c.pinned;
    // A new engine for each case leaves the file as the one thing that could carry a release over
    // from an earlier lookup.
    auto got = NewEngine(options)->GetLatestRelease(base::Ctx::Background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Version, c.want);
  }
}

// The patterns look like regular expressions but are not matched as such: the text between the
// ".*" marks is cut into pieces, and each piece has to occur somewhere in the name. An empty
// pattern has no pieces and so matches anything.
TEST(AssetChoice, PatternsMatchPiecesInAnyOrderIgnoringCase) {
  struct Case {
    std::string name, pattern;
    bool want;
  };
  // For "sd-aba.zip" both "aba" and "ab" are found in the same letters, so a match doesn't use up
  // text. "sd-wix64.zip" holds "x64" but not "win" and fails. "sd-linux-amd64.zip" fails for want
  // of "x86_64", so names of that kind need a pattern of their own.
  for (const auto& c : std::vector<Case>{
           {"SD-BIN-WIN-AVX2-X64.zip", ".*win.*avx2.*x64", true},
           {"sd-x64-avx2-win.zip", ".*win.*avx2.*x64", true},  // any order
           {"sd-bin-win-avx512-x64.zip", ".*win.*avx.*x64", true},
           {"sd-bin-win-noavx-x64.zip", ".*win.*avx.*x64", true},  // "noavx" holds "avx"
           {"sd-bin-win-noavx-x64.zip", ".*win.*noavx.*x64", true},
           {"sd-bin-win-avx-x64.zip", ".*win.*noavx.*x64", false},
           {"sd-winx64.zip", ".*win.*x64", true},
           {"sd-wix64.zip", ".*win.*x64", false},
           {"sd-aba.zip", ".*aba.*ab", true},  // overlapping pieces
           {"sd-linux-amd64.zip", ".*linux.*x86_64", false},
           {"anything", "", true},
       }) {
    EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.want) << c.name << " ~ " << c.pattern;
  }
}

// Uses the built-in release as a realistic asset list. The table is passed as an argument, so the
// Windows choice can be checked on the Linux platform the tests run as.
TEST_F(EngineTest, AssetChoiceNeverTakesTheCudaRuntimeArchive) {
  const auto release = FallbackRelease("http://dl", "o");
  auto windows = SelectBestAsset(release.Assets, AssetTable::kWindows);
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->Name, "sd-master-2f0bd31-bin-win-cuda12-x64.zip");
  auto linux = SelectBestAsset(release.Assets, AssetTable::kLinux);
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->Name, "sd-master-2f0bd31-bin-Linux-Ubuntu-24.04-x86_64.zip");
  EXPECT_THAT(log_.messages(), Contains("Trying 2 patterns for Linux asset selection:"));
  EXPECT_THAT(log_.messages(),
              Contains("SUCCESS: Matched pattern '.*linux.*x86_64' with asset "
                       "'sd-master-2f0bd31-bin-Linux-Ubuntu-24.04-x86_64.zip'"));
  // Left as the sole candidate, the archive is still refused, so it is ruled out and not merely
  // ranked below the others.
  std::vector<Asset> runtime_only = {{.Name = "cudart-sd-bin-win-cu12-x64.zip"}};
  EXPECT_FALSE(SelectBestAsset(runtime_only, AssetTable::kWindows));
  // This name has no "x86_64" in it, so the match has to come from the other of the two Linux
  // patterns.
  std::vector<Asset> amd64 = {{.Name = "sd-linux-amd64.tar.gz"}};
  EXPECT_EQ(SelectBestAsset(amd64, AssetTable::kLinux)->Name, "sd-linux-amd64.tar.gz");

  // Drops the lines of the choices above, so that the search below finds the messages of this
  // download.
  log_.Clear();
  Release mac{.Version = "v1", .Assets = {{.Name = "sd-macos-arm64.zip"}, {.Name = "sd-win-x64.zip"}}};
  auto none = Engine()->DownloadBestAsset(base::Ctx::Background(), mac, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no compatible binary found for platform linux/amd64");
  EXPECT_THAT(log_.messages(), Contains("ERROR: No patterns matched any available assets for Linux"));
  auto messages = log_.messages();
  // Locates the error line and compares everything logged after it. The asset list must therefore
  // come last, in the release's order, with no further line behind it.
  auto at = std::find(messages.begin(), messages.end(), "ERROR: No compatible binary found for platform linux/amd64");
  ASSERT_NE(at, messages.end());
  EXPECT_THAT(std::vector<std::string>(at + 1, messages.end()),
              ElementsAre("Available assets:", "  - sd-macos-arm64.zip", "  - sd-win-x64.zip"));
  // A release without assets gets an error of its own that names the version, distinct from one
  // whose assets don't fit.
  auto empty = Engine()->DownloadBestAsset(base::Ctx::Background(), Release{.Version = "v3"}, nullptr);
  EXPECT_EQ(empty.error().message(), "no assets found in release v3");
}

// Folders in front are ignored and the base name decides. "sd-cli" counts as a program, while
// "lib/libsd.so" does not although it contains "sd".
TEST(ProgramName, TheTestOnEntryNames) {
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"bin/sd.exe", true}, {"sd.exe", true}, {"bin/sd", true}, {"sd", true}, {"build/bin/sd", true},
           {"stable-diffusion.dll", false}, {"README.md", false}, {"sd-cli", true}, {"lib/libsd.so", false}}) {
    EXPECT_EQ(IsProgramEntry(name), want) << name;
  }
}

// Calls ExtractBinary directly, without a download or checksum, on archives built entry by entry.
class Unpacking : public EngineTest {
 protected:
  // Empties the target folder first, so that a listing afterwards shows this call's files alone.
  // The ending of name selects the archive format, which is how the tests switch between zip and
  // tar.
  base::Status Extract(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    fs::remove_all(out());
    fs::create_directories(out());
    Archive(name, entries);
    return engine_->ExtractBinary((dir_ / "archives" / name).string(), out().string());
  }
  // Two folders down, so an escape has somewhere to land.
  fs::path out() const { return dir_ / "p" / "q" / "staging"; }
  // Lists what lies under "p" but not in the staging folder, as sorted paths from the temporary
  // folder. "p/q" itself is in the list, since it is the parent of staging, so even an extraction
  // that stays inside yields that entry.
  std::vector<std::string> Outside() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "p")) {
      const auto rel = e.path().lexically_relative(out());
      // Seen from staging, "p/sd" is "../../sd" and "p/q" is "..", so both are kept. Staging
      // itself is "." and a file in it is just its name, so those are left out.
      if (rel.empty() || *rel.begin() == "..") found.push_back(e.path().lexically_relative(dir_.path()).string());
    }
    // Directory iteration has no fixed order, and the caller compares the list element by element.
    std::sort(found.begin(), found.end());
    return found;
  }
  // Initialised after the base fixture is constructed, so Engine() can use the fixture's members.
  std::shared_ptr<StableDiffusion> engine_ = Engine();
};

// From a zip, the program is found under any of these folders and written as "sd", even when the
// entry is "sd.exe". Libraries lose their folders too, and the read-me and the folder entry leave
// no trace.
TEST_F(Unpacking, ProgramAndLibrariesComeOutFlat) {
  for (const std::string program : {"bin/sd.exe", "sd", "bin/sd", "build/bin/sd"}) {
    SCOPED_TRACE(program);
    // The modes 0600 and 0777 are chosen to differ from those expected below, so a mode copied
    // from the archive would show.
    auto ok = Extract("r.zip", {{.name = "build/", .kind = ArchiveEntry::kDir},
                                {.name = program, .content = "PROGRAM", .mode = 0600},
                                {.name = "build/lib/x86/libstable-diffusion.so", .content = "ELF", .mode = 0777},
                                {.name = "build/ggml.dll", .content = "MZ"},
                                {.name = "build/README.md", .content = "read me"}});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_THAT(Entries(out()), ElementsAre("ggml.dll", "libstable-diffusion.so", "sd"));
    EXPECT_EQ(Read(out() / "sd"), "PROGRAM");
    // Modes follow the kind of file: the program becomes 0755 so that it can be run, a library
    // 0644.
    EXPECT_EQ(Mode(out() / "sd"), 0755u);
    EXPECT_EQ(Mode(out() / "libstable-diffusion.so"), 0644u);
  }
  // The line names the file's place in the program folder although it was written to the staging
  // folder, so the log shows where the file ends up after an installation.
  EXPECT_THAT(log_.messages(), Contains(fmt::format("Extracted libstable-diffusion.so from "
                                                    "build/lib/x86/libstable-diffusion.so to {}",
                                                    (bin() / "libstable-diffusion.so").string())));

  // A tar archive gives its first program entry and nothing else.
  for (const std::string name : {"r.tar.gz", "r.tgz", "r.gz"}) {
    SCOPED_TRACE(name);
    // Unlike in a zip, the library is passed over here, and the second program doesn't overwrite
    // the first. A plain ".gz" ending is read as a compressed tar as well.
    auto ok = Extract(name, {{.name = "build/bin/sd", .content = "FIRST"},
                             {.name = "build/lib/libsd.so", .content = "ELF"},
                             {.name = "other/sd", .content = "SECOND"}});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_THAT(Entries(out()), ElementsAre("sd"));
    EXPECT_EQ(Read(out() / "sd"), "FIRST");
  }
}

TEST_F(Unpacking, ArchivesWithoutAProgramOrOfAnotherKindFail) {
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string want;
  };
  // Holds a library but no program, so with a known format the extraction gets as far as finding
  // nothing to run.
  const std::vector<ArchiveEntry> libs_only = {{.name = "lib/libsd.so", .content = "ELF"}, {.name = "README.md"}};
  // The ending is compared with its case, so ".ZIP" is refused. Just the last part counts, so
  // "r.tar.xz" is reported as ".xz", and "release" has no ending, which leaves nothing after the
  // colon.
  for (const auto& c : std::vector<Case>{
           {"r.zip", libs_only, "sd binary not found in zip archive"},
           {"r.tar.gz", libs_only, "sd binary not found in archive"},
           {"r.ZIP", libs_only, "unsupported archive format: .ZIP"},
           {"release", libs_only, "unsupported archive format: "},
           {"r.tar.xz", libs_only, "unsupported archive format: .xz"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Extract(c.name, c.entries);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A tar header by hand, for what no archiver writes: a declared size longer than the
// data that follows.
std::string TarHeader(const std::string& name, size_t size) {
  // One tar header block is 512 bytes. Starting from zeros ends each shorter text field with a NUL
  // without further work.
  std::string h(512, '\0');
  std::copy(name.begin(), name.end(), h.begin());
  // Copies value to offset at. The width shows the room of the field to the reader and is not
  // checked, so a value has to fit by itself.
  auto put = [&](size_t at, size_t width, std::string value) { std::copy(value.begin(), value.end(), h.begin() + at); (void)width; };
  put(100, 8, "0000644");
  put(108, 8, "0000000");
  put(116, 8, "0000000");
  // Sizes are stored as octal text of eleven digits, so 4096 becomes "00000010000".
  put(124, 12, fmt::format("{:011o}", size));
  put(136, 12, "00000000000");
  // The type flag for a regular file. With another kind, the entry would be left out before its
  // data was read.
  h[156] = '0';
  put(257, 6, "ustar");
  put(263, 2, "00");
  // The checksum is taken with its own eight bytes counted as spaces, so this comes after the
  // other fields are set and before the sum.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  // Bytes are added as unsigned values; a signed char would subtract for those above 127.
  for (unsigned char c : h) sum += c;
  put(148, 8, fmt::format("{:06o}", sum));
  // The field ends as six octal digits, a NUL and a space, the space being left over from the fill
  // above.
  h[154] = '\0';
  return h;
}

// Whatever path an entry carries, just its base name is used, directly in the target folder. The
// later parts cover links, the entry limit and a tar that ends too early.
TEST_F(Unpacking, HostileEntriesNeverLeaveTheFolder) {
  fs::create_directories(out());
  // Stands where a link to "../../sd" points when it is followed from the staging folder, so a
  // write through such a link would change its text.
  std::ofstream(dir_ / "p" / "sd") << "untouched";
  auto ok = Extract("r.tar.gz", {{.name = "../sd", .content = "climbed"},
                                 {.name = "top/evil", .kind = ArchiveEntry::kSymlink, .link = "/p/sd"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Read(out() / "sd"), "climbed") << "only its base name counts";
  EXPECT_EQ(Read(dir_ / "p" / "sd"), "untouched");

  // An absolute path and one that climbs and turns back are both cut to their last part, giving
  // "sd" and "libsd.so".
  ok = Extract("r.zip", {{.name = "/abs/bin/sd", .content = "absolute"},
                         {.name = "../../lib/../libsd.so", .content = "ELF"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT(Entries(out()), ElementsAre("libsd.so", "sd"));

  // Links and other kinds are never written, even under a program's name.
  for (const auto& link : std::vector<ArchiveEntry>{
           {.name = "bin/sd", .kind = ArchiveEntry::kSymlink, .link = "../../sd"},
           {.name = "bin/sd", .kind = ArchiveEntry::kHardlink, .link = "data/x"},
           {.name = "bin/sd", .kind = ArchiveEntry::kFifo}}) {
    // The plain entry comes first so that the hard link has something to point to. Since the link
    // is left out, the archive counts as one without a program.
    auto got = Extract("l.tar.gz", {{.name = "data/x", .content = "x"}, link});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "sd binary not found in archive");
    EXPECT_THAT(Entries(out()), IsEmpty());
  }
  EXPECT_THAT(log_.messages(), Contains("⚠️  Archive entry left out: bin/sd (not a regular file)"));

  // Too many entries.
  auto options = Options();
  // The archive below has four entries with the program last. The first three would not be
  // extracted, yet they count towards the limit.
  options.max_entries = 3;
  auto capped = NewEngine(options);
  Archive("many.zip", {{.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "sd"}});
  auto many = capped->ExtractBinary((dir_ / "archives" / "many.zip").string(), out().string());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "archive holds more than 3 entries");

  // A declared size longer than the data: the read fails, and nothing is left outside.
  std::string tar = TarHeader("bin/sd", 4096) + std::string(100, 'x');
  // The header promises 4096 bytes and 100 follow. The tar is written as it stands and then
  // compressed in a separate step, as ExtractBinary picks the format by the ".gz" ending.
  const auto raw = dir_ / "archives" / "lie.tar";
  std::ofstream(raw, std::ios::binary) << tar;
  const auto gz = dir_ / "archives" / "lie.tar.gz";
  // Runs the gzip program, so the machine running the tests must have it.
  auto zipped = base::RunProcess(base::Ctx::Background(),
                                 {.args = {"gzip", "-c", raw.string()}, .output = base::ProcessOutput::File(gz.string())});
  ASSERT_TRUE(zipped && zipped->Succeeded()) << (zipped ? zipped->error_output : zipped.error().message());
  auto lie = engine_->ExtractBinary(gz.string(), out().string());
  ASSERT_FALSE(lie);
  EXPECT_THAT(lie.error().message(), StartsWith("failed to write file: "));
  // Exactly the parent of staging and the file planted at the start; a further entry would mean
  // that one of the extractions above wrote outside.
  EXPECT_THAT(Outside(), ElementsAre("p/q", "p/sd"));
}

// Two separate questions: whether a program is there, answered by the file alone, and which
// version it is, answered by the metadata record.
TEST_F(EngineTest, InstalledProgramAndItsRecord) {
  auto engine = Engine();
  EXPECT_FALSE(engine->IsStableDiffusionInstalled()) << "no program";
  fs::create_directories(bin());
  // Written without execute permission and with no record beside it, and still counted as
  // installed.
  std::ofstream(bin() / "sd") << "PROGRAM";
  EXPECT_TRUE(engine->IsStableDiffusionInstalled());

  struct Case {
    // Empty means that no record file exists, which differs from a file that can't be parsed.
    std::string record;
    std::string version;
    std::string line;
  };
  fs::create_directories(metadata());
  const std::string program = (bin() / "sd").string();
  // The path goes into raw JSON text below, so it is escaped first; the helper supplies the quotes
  // too, as the text around it has none.
  std::string quoted;
  base::AppendJsonString(quoted, program);
  // A record is believed if it names this program's path; a missing, broken or foreign one gives
  // an empty version and a log line. In the last case the time is logged as the record reads,
  // 05:06:07, with the fraction and the offset dropped.
  for (const auto& c : std::vector<Case>{
           {"", "", "Failed to read metadata file: open "},
           {"{not json", "", "Failed to parse metadata file: "},
           {R"({"version":"v1","binary_path":"/elsewhere/sd"})", "", "Binary path mismatch in metadata, ignoring"},
           {R"({"version":"v1","asset_name":"a.zip","installed_at":"2026-03-04T05:06:07.25+01:00","binary_path":)" +
                quoted + "}",
            "v1", "Loaded version from metadata: v1 (installed at 2026-03-04 05:06:07)"},
       }) {
    SCOPED_TRACE(c.record);
    // Removes the previous case's record, which the case without one would otherwise read.
    fs::remove(metadata() / "installed-version.json");
    if (!c.record.empty()) std::ofstream(metadata() / "installed-version.json") << c.record;
    log_.Clear();
    EXPECT_EQ(engine->LoadVersionMetadata(), c.version);
    ASSERT_FALSE(log_.messages().empty());
    EXPECT_THAT(log_.messages().back(), StartsWith(c.line));
  }
}

// The list has one digest and file name per line, split at blanks, and the name has to match as a
// whole.
TEST_F(EngineTest, VerifyChecksumAgainstAList) {
  auto engine = Engine();
  const auto file = dir_ / "file.bin";
  std::ofstream(file) << "content";
  const std::string digest = Sha256Hex("content");
  const auto list = dir_ / "checksums.txt";
  struct Case {
    std::string list;
    std::string want;  // "" for success
  };
  const std::string other(64, 'a');
  // The first line with the right name decides: in the second case a wrong digest comes before the
  // right one, and the result is a mismatch. The length limit of 65536 bytes holds for lines about
  // other things too, so 65000 characters pass while 70000 end the reading before the matching
  // line is reached.
  for (const auto& c : std::vector<Case>{
           {"  " + digest + "  file.bin  \n", ""},
           {"zzz other.bin\n" + other + " file.bin\n" + digest + " file.bin\n",
            "checksum mismatch: expected " + other + ", got " + digest},
           {digest + " another.bin\n", "checksum not found for file.bin"},
           {"file.bin\n" + digest + " file.bin", ""},  // a single field is passed over; no final newline
           {std::string(65000, 'x') + "\n" + digest + " file.bin\n", ""},
           {std::string(70000, 'x') + "\n" + digest + " file.bin\n", "failed to read checksums file: line longer than 65536 bytes"},
       }) {
    // Shortened because two of the lists are tens of thousands of characters long.
    SCOPED_TRACE(c.list.substr(0, 80));
    std::ofstream(list, std::ios::trunc) << c.list;
    auto got = engine->VerifyChecksum(file.string(), list.string(), "file.bin");
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
  }
  // The list still holds the overlong line of the last case, so getting this message also shows
  // that the file is opened before the list is read.
  auto missing = engine->VerifyChecksum((dir_ / "none").string(), list.string(), "file.bin");
  EXPECT_THAT(missing.error().message(), StartsWith("failed to open file for checksum: "));
  auto no_list = engine->VerifyChecksum(file.string(), (dir_ / "none").string(), "file.bin");
  EXPECT_THAT(no_list.error().message(), StartsWith("failed to open checksums file: "));
}

class Installation : public EngineTest {};

// Follows one installation from the lookup to a running program: download, checksum, unpacking,
// the move into the program folder and the version record.
TEST_F(Installation, InstallsACheckedArchiveThatRuns) {
  const auto bytes = PinnedArchive();
  ServeRelease("v42", std::string(kLinuxAsset), bytes);
  // The 250 milliseconds give the recorded time a fraction, checked below as ".25" with the
  // trailing zero dropped.
  time_.Set(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'780'000'000'250)));
  auto engine = Engine();
  auto ok = engine->DownloadRelease(base::Ctx::Background(), nullptr);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT(Entries(bin()), ElementsAre("libstable-diffusion.so", "sd")) << "the archive is gone";
  EXPECT_EQ(Mode(bin() / "sd"), 0755u);
  EXPECT_EQ(Mode(bin() / "libstable-diffusion.so"), 0644u);
  EXPECT_TRUE(engine->IsStableDiffusionInstalled());
  // The staging folder is made beside the program folder, so a leftover would show up in this
  // listing.
  EXPECT_THAT(Entries(bin().parent_path()), ElementsAre("bin", "metadata")) << "no staging folder stays";

  const std::string record = Read(metadata() / "installed-version.json");
  auto json = base::ParseJson(record);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  // Collects the keys as they stand, since their order is part of the check. It needs a JSON type
  // that keeps the order of the text; a sorted one would put "asset_name" first.
  for (const auto& [k, v] : json->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("version", "asset_name", "installed_at", "binary_path"));
  EXPECT_EQ((*json)["version"], "v42");
  EXPECT_EQ((*json)["asset_name"], std::string(kLinuxAsset));
  EXPECT_EQ((*json)["installed_at"], base::FormatRfc3339Local(time_.Now()));
  EXPECT_THAT((*json)["installed_at"].get<std::string>(), HasSubstr(".25"));
  EXPECT_EQ((*json)["binary_path"], (bin() / "sd").string());
  EXPECT_THAT(record, StartsWith("{\n  \"version\": \"v42\",\n"));
  EXPECT_EQ(Mode(metadata() / "installed-version.json"), 0644u);

  // The program runs with its own folder first on both paths.
  const auto seen = dir_ / "env.txt";
  // The packed program writes the two search paths it was given to the file named by its argument,
  // one on each line.
  auto ran = engine->Executor().Run(base::Ctx::Background(), engine->ProgramPath(), {seen.string()});
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string env = Read(seen);
  // The colon shows that the inherited value follows the program's folder. The second line is
  // checked without one, so nothing needs to follow there.
  EXPECT_THAT(env, StartsWith(bin().string() + ":"));
  EXPECT_THAT(env, HasSubstr("\n" + bin().string()));
}

// The release is handed over directly, so no lookup takes part and each refusal comes from the
// checks around the download.
TEST_F(Installation, RefusesWhatIsNotPinnedAndLeavesNothingInstalled) {
  struct Case {
    std::string name;
    std::string asset;
    // Fills the emptied digest map; it gets the archive's bytes so that a case can pin their true
    // digest.
    std::function<void(std::map<std::string, std::string>&, const std::string& bytes)> pin;
    std::string want;
    size_t downloads;  // requests to the download host
  };
  // In the first case the digest is right but stands under another name. In the last one the asset
  // is pinned under its exact name, so the folder in that name is the sole reason left to refuse
  // it.
  for (const auto& c : std::vector<Case>{
           {"no digest for the asset", std::string(kLinuxAsset),
            [](auto& d, const std::string& bytes) { d["other-linux-x86_64.zip"] = Sha256Hex(bytes); },
            "no SHA-256 digest is pinned for " + std::string(kLinuxAsset), 0},
           {"wrong digest", std::string(kLinuxAsset), [](auto& d, const std::string&) { d[std::string(kLinuxAsset)] = std::string(64, 'b'); },
            "failed to download asset: download failed: checksum mismatch", 1},
           {"a name with a folder", "x/sd-linux-x86_64.zip",
            [](auto& d, const std::string& bytes) { d["x/sd-linux-x86_64.zip"] = Sha256Hex(bytes); },
            "asset name \"x/sd-linux-x86_64.zip\" is no plain file name", 0},
       }) {
    SCOPED_TRACE(c.name);
    // A server for each case, so that its request count starts at zero.
    testkit::FakeServer downloads{testkit::FakeServer::Options{.host = "127.0.0.2"}};
    const auto bytes = Archive("a.zip", {{.name = "sd", .content = "PROGRAM"}});
    base::Json release = {{"tag_name", "v1"},
                          {"assets", base::Json::array({{{"name", c.asset},
                                                         {"browser_download_url", downloads.Url("/dl/a.zip")},
                                                         {"size", bytes.size()}}})}};
    downloads.Script("HEAD", "/dl/a.zip", {Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = bytes}});
    downloads.Script("GET", "/dl/a.zip", {Reply{.body = bytes}});
    Release r;
    ASSERT_TRUE(base::FromJson(release, r));
    auto options = Options();
    // Drops the fixture's own pins, which could otherwise let the first case through.
    options.digests.clear();
    c.pin(options.digests, bytes);
    // The folder is made here because a refusal may come before the engine creates it, and the
    // listing below needs it to exist.
    fs::remove_all(bin());
    fs::create_directories(bin());
    auto got = NewEngine(options)->DownloadBestAsset(base::Ctx::Background(), r, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_THAT(Entries(bin()), IsEmpty()) << "nothing in the program folder, the archive removed";
    // Zero shows that the asset was refused before the download host was contacted. The wrong
    // digest can't be noticed until the bytes have arrived, hence one request.
    EXPECT_EQ(downloads.Requests().size(), c.downloads);
  }

  // An archive without a program: the archive removed, no library in the program folder.
  const auto libs = Archive(std::string(kLinuxAsset), {{.name = "lib/libsd.so", .content = "ELF"}});
  // Pins the true digest, so the archive passes the checksum and the failure comes from unpacking.
  digests_[std::string(kLinuxAsset)] = Sha256Hex(libs);
  ServeRelease("v1", std::string(kLinuxAsset), libs);
  fs::remove_all(bin());
  auto engine = Engine();
  auto got = engine->DownloadRelease(base::Ctx::Background(), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to extract binary: sd binary not found in zip archive");
  // The library could be unpacked from a zip, yet it must not show up here: files reach the
  // program folder after the whole extraction has succeeded.
  EXPECT_THAT(Entries(bin()), IsEmpty());
  EXPECT_THAT(Entries(bin().parent_path()), Not(Contains(StartsWith(".bin-staging-"))));
  EXPECT_FALSE(engine->IsStableDiffusionInstalled());
}

TEST_F(Installation, ADroppedDownloadResumesOnTheNextRun) {
  const auto bytes = PinnedArchive();
  ServeRelease("v1", std::string(kLinuxAsset), bytes);
  const std::string path = "/dl/" + std::string(kLinuxAsset);
  // Also the offset at which the resume starts. Offsets count from zero, so with 500 bytes on disk
  // the range asked for is "bytes=500-".
  const size_t half = bytes.size() / 2;
  // The first reply sends half of the archive and drops the connection; the second answers the
  // request for the rest.
  downloads_.Script("GET", path,
                    {Reply{.pieces = {{.bytes = bytes.substr(0, half)}}, .end = testkit::BodyEnd::kDrop},
                     // The fake serves the asked range of the whole body.
                     Reply{.status = 206, .body = bytes}});
  auto engine = Engine();
  auto first = engine->DownloadRelease(base::Ctx::Background(), nullptr);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), StartsWith("failed to download asset: download failed: "));
  // A broken download stays in the program folder under the asset's own name, in contrast to a
  // checksum mismatch, which removes it.
  EXPECT_EQ(Read(bin() / std::string(kLinuxAsset)), bytes.substr(0, half)) << "kept for the resume";
  EXPECT_FALSE(engine->IsStableDiffusionInstalled());

  auto second = engine->DownloadRelease(base::Ctx::Background(), nullptr);
  // The archive must pass the pinned digest, so success means that the two halves were joined
  // without a gap or an overlap.
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(downloads_.Requests().back().Header("Range"), fmt::format("bytes={}-", half));
  EXPECT_THAT(Entries(bin()), ElementsAre("libstable-diffusion.so", "sd"));
  EXPECT_THAT(log_.messages(), Contains(StartsWith(fmt::format("Resuming download from {} bytes (", half))));
}

}  // namespace
}  // namespace pelto::stablediffusion
