/*
 * Runs real downloads against two local fake servers, one acting as the model hub and the other as
 * a foreign host. The fixture builds its options through OptionsFromSettings, so the settings'
 * names and the hub matching are exercised along with the transfer. Tests script the replies
 * first, then call Download and inspect the result, the file in the temporary folder and the
 * requests each server recorded.
 */
#include "tools/downloader/downloader.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "builtin/settings.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::tools::downloader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::Reply;

// A file that cannot be opened reads as empty text, so comparing with non-empty content also
// proves that the file exists.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A loopback port that nothing listens on.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the system pick a free one and getsockname reads it back. The
  // socket never listens and is closed before the address is used, so a connection there is
  // refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

struct Call {
  std::int64_t obtained, total;
  bool finished;
};

class DownloadTest : public ::testing::Test {
 protected:
  // The probe, hub and token as the settings name them.
  Options Opts() const {
    // The probe targets the hub server itself, so it succeeds without an outside network. The hub
    // is given as a full origin, which takes the scheme branch of the matching, and a single key
    // makes the random choice predictable.
    return OptionsFromSettings(std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(
        {{"download_probe_address", hub_.host() + ":" + std::to_string(hub_.port())},
         {"model_hub_domain", hub_.Url()},
         {"hf_api_keys", {"hub-secret"}}})));
  }
  std::string Dest(const char* name = "file.bin") const { return (fs::path(dir_.path()) / name).string(); }

  testkit::FakeServer hub_;
  // Another loopback address makes the host itself differ from the hub's, not just the port.
  testkit::FakeServer other_{testkit::FakeServer::Options{.host = "127.0.0.2"}};
  testkit::TempDir dir_{"dl"};
};

TEST_F(DownloadTest, TheHubTokenReachesTheHubHostOnly) {
  hub_.Script("GET", "/o/r/resolve/main/a.bin", {Reply{.body = "abc"}});
  // The first request goes to the hub with the token, and the redirect then leads to the other
  // server, where the token must be gone.
  hub_.Script("GET", "/moved", {testkit::Redirect(other_.Url("/b.bin"))});
  other_.Script("GET", "/b.bin", {Reply{.body = "defg"}});
  other_.Script("GET", "/c.bin", {Reply{.body = "hi"}});

  auto a = Download(base::Ctx::Background(), hub_.Url("/o/r/resolve/main/a.bin"), Dest("a"), nullptr, 1, Opts());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(*a);
  EXPECT_EQ(Read(Dest("a")), "abc");
  auto b = Download(base::Ctx::Background(), hub_.Url("/moved"), Dest("b"), nullptr, 1, Opts());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(Read(Dest("b")), "defg");
  // Here the other server is addressed directly, so the token must be withheld from the start
  // rather than dropped on a redirect.
  auto c = Download(base::Ctx::Background(), other_.Url("/c.bin"), Dest("c"), nullptr, 1, Opts());
  ASSERT_TRUE(c) << c.error().message();

  for (const auto& r : hub_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer hub-secret") << r.method << " " << r.path;
    EXPECT_EQ(r.Header("User-Agent"), "grab");
  }
  // The loop below would pass without checking anything if no request had arrived.
  ASSERT_FALSE(other_.Requests().empty());
  for (const auto& r : other_.Requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.method << " " << r.path;
}

TEST_F(DownloadTest, ProgressComesInStepsAndEndsFinished) {
  const std::string piece(64 * 1024, 'x');
  Reply reply{.content_type = "application/octet-stream"};
  // The pauses spread the body over several of Download's 100 ms ticks; sent in one go, it could
  // finish before a step was ever reported.
  for (int i = 0; i < 6; ++i) reply.pieces.push_back({piece, std::chrono::milliseconds(40)});
  hub_.Script("GET", "/big.bin", {reply});
  std::vector<Call> calls;
  std::mutex mu;
  auto progress = [&](std::string_view url, std::int64_t got, std::int64_t total, bool done, double) {
    std::lock_guard lock(mu);
    EXPECT_EQ(url, hub_.Url("/big.bin"));
    calls.push_back({got, total, done});
  };
  // Larger than one 64 KiB piece, so a single piece is not enough for a report: 65536 bytes fall
  // short of 102400, two pieces make 131072.
  const std::int64_t step = 100 * 1024;
  auto r = Download(base::Ctx::Background(), hub_.Url("/big.bin"), Dest(), progress, step, Opts());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(calls.empty());
  std::int64_t mark = 0;
  // The last call is left out because the finishing report comes whatever the distance from the
  // previous one. The mark follows the same rule as in Download: after a report at 131072, the
  // next needs at least 233472.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].finished);
    EXPECT_GE(calls[i].obtained - mark, step);
    mark = calls[i].obtained;
  }
  EXPECT_TRUE(calls.back().finished);
  EXPECT_EQ(calls.back().obtained, 6 * 64 * 1024);
  EXPECT_EQ(Read(Dest()).size(), 6u * 64 * 1024);
}

TEST_F(DownloadTest, FailuresKeepTheirTexts) {
  hub_.Script("GET", "/empty.bin", {Reply{.body = ""}});
  hub_.Script("GET", "/gone.bin", {Reply{.status = 404, .body = "no"}});

  Options offline = Opts();
  offline.probe_address = ClosedPort();
  auto no_net = Download(base::Ctx::Background(), hub_.Url("/empty.bin"), Dest(), nullptr, 1, offline);
  ASSERT_FALSE(no_net);
  EXPECT_EQ(no_net.error().message(), "download: no network available");
  EXPECT_TRUE(no_net.error().Is(kErrNoNetwork));
  // Proves that the failed probe stopped the download before any request. It has to be checked
  // before the later downloads fill the hub's record.
  EXPECT_TRUE(hub_.Requests().empty());

  // The probe passes with these options, so the error comes from building the request.
  auto bad_url = Download(base::Ctx::Background(), "", Dest(), nullptr, 1, Opts());
  ASSERT_FALSE(bad_url);
  EXPECT_THAT(bad_url.error().message(), ::testing::StartsWith("download: failed to create request: "));

  auto gone = Download(base::Ctx::Background(), hub_.Url("/gone.bin"), Dest("gone"), nullptr, 1, Opts());
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("download: failed to download: "));
  EXPECT_THAT(gone.error().message(), HasSubstr("404"));

  // No bytes is not a failure: the result holds a value, and that value is false.
  auto empty = Download(base::Ctx::Background(), hub_.Url("/empty.bin"), Dest("empty"), nullptr, 1, Opts());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(*empty);
}

TEST_F(DownloadTest, AFileWithAnotherDigestIsDeleted) {
  hub_.Script("GET", "/lib.so", {Reply{.body = "library bytes"}});
  Options opts = Opts();
  // Well-formed hex of SHA-256's length, 64 digits for 32 bytes, so the failure comes from
  // comparing digests and not from decoding.
  opts.sha256_hex = std::string(64, '0');
  auto r = Download(base::Ctx::Background(), hub_.Url("/lib.so"), Dest(), nullptr, 1, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(tarvik::kErrBadChecksum)) << r.error().message();
  EXPECT_FALSE(fs::exists(Dest()));
}

// Covers lower-casing, the removal of user part and query with the port kept, and the empty result
// for text without "://".
TEST(AuthorityTest, NamesTheHostAndPort) {
  EXPECT_EQ(Authority("https://Hub.Example/a/b"), "hub.example");
  EXPECT_EQ(Authority("http://u:p@127.0.0.1:8080?x"), "127.0.0.1:8080");
  EXPECT_EQ(Authority("no scheme"), "");
}

}  // namespace
}  // namespace pelto::tools::downloader
