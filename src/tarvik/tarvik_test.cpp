/*
 * Runs real downloads against scripted fake servers and checks the three things a caller can see:
 * the local file, the Response and the requests the server received. Fetch builds the request,
 * lets a test adjust it and starts the copy, which goes on in the background. Tests therefore call
 * Err() first, since it waits for the end, and only then read the file or the final counters. The
 * few checks made before Err() look at a transfer the server is deliberately holding open. Whether
 * the destination exists beforehand decides the path taken: an existing file leads to a HEAD
 * probe, a new one straight to GET.
 */
#include "tarvik/tarvik.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/fake_server.h"
#include "testkit/forwarding_fs.h"
#include "testkit/temp_dir.h"

namespace pelto::tarvik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::BodyEnd;
using testkit::BodyPiece;
using testkit::Reply;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Reduces the server's request log to its methods in order. The log covers the server's whole
// life, so a test checks it before making further fetches or starts a fresh server.
std::vector<std::string> Methods(const testkit::FakeServer& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) out.push_back(r.method);
  return out;
}

// Every byte is different, so a piece written at the wrong offset or written twice shows up in a
// plain comparison.
const std::string kBody = "0123456789abcdefghij";  // 20 bytes

// A file server that answers HEAD like GET without a body, accepting ranges.
void ServeFile(testkit::FakeServer& fake, const std::string& path, const std::string& body,
               std::vector<std::pair<std::string, std::string>> extra = {}) {
  // Both methods get the same headers and body, so the length learned from the probe agrees with
  // what GET delivers. GET answers 200 here; a test that resumes scripts a 206 itself.
  auto headers = extra;
  headers.emplace_back("Accept-Ranges", "bytes");
  fake.Script("HEAD", path, {Reply{.status = 200, .headers = headers, .content_type = "application/octet-stream", .body = body}});
  fake.Script("GET", path, {Reply{.status = 200, .headers = headers, .content_type = "application/octet-stream", .body = body}});
}

// Starts a download and returns while the body may still be arriving. The adjust callback runs
// after NewRequest has filled in the defaults and before Do, so it can override any field.
std::shared_ptr<Response> Fetch(const std::string& dst, const std::string& url,
                                const std::function<void(Request&)>& adjust = {},
                                const base::FileSystem* files = nullptr) {
  auto req = NewRequest(dst, url);
  // A fatal ASSERT cannot be used in a function that returns a value, so execution continues to
  // the dereference below. Pass only URLs that NewRequest accepts; the invalid case calls
  // NewRequest directly.
  EXPECT_TRUE(req) << req.error().message();
  if (adjust) adjust(*req);
  Client client = NewClient();
  // The client holds a bare pointer, so the file system has to outlive the copy. Tests declare it
  // before the response: locals are destroyed in reverse order, and the response's destructor
  // waits for the copy thread.
  client.file_system = files;
  return client.Do(std::move(*req));
}

TEST(Download, NamesTheFileInAFolderFromTheReply) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  ServeFile(fake, "/files/model.gguf", kBody);
  fake.Script("GET", "/dl", {Reply{.headers = {{"Content-Disposition", R"(attachment; filename="../named.bin")"}}, .body = kBody}});
  // The path ends in a slash and the reply carries no Content-Disposition, so neither source
  // yields a name.
  fake.Script("GET", "/dir/", {Reply{.body = kBody}});

  // The query string must not become part of the name: "model.gguf?x=1" is stored as "model.gguf".
  auto by_path = Fetch(dir.string(), fake.Url("/files/model.gguf?x=1"));
  ASSERT_TRUE(by_path->Err()) << by_path->Err().error().message();
  EXPECT_EQ(by_path->filename, (dir / "model.gguf").string());
  EXPECT_EQ(Read(dir / "model.gguf"), kBody);

  // The header's name wins, and only its last element is used.
  auto by_header = Fetch(dir.string(), fake.Url("/dl"));
  ASSERT_TRUE(by_header->Err()) << by_header->Err().error().message();
  EXPECT_EQ(by_header->filename, (dir / "named.bin").string());

  auto nameless = Fetch(dir.string(), fake.Url("/dir/"));
  ASSERT_FALSE(nameless->Err());
  EXPECT_EQ(nameless->Err().error().message(), "no filename could be determined");
}

TEST(Download, MissingPathIsTheFileWithItsParentsCreated) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  ServeFile(fake, "/m.gguf", kBody);
  // Neither "a" nor "b" exists yet, so success also shows that several levels of parents are
  // created.
  auto dst = dir / "a" / "b" / "out.bin";
  auto resp = Fetch(dst.string(), fake.Url("/m.gguf"));
  ASSERT_TRUE(resp->Err()) << resp->Err().error().message();
  EXPECT_EQ(Read(dst), kBody);
  EXPECT_EQ(resp->Size(), 20);
  EXPECT_EQ(resp->BytesComplete(), 20);
  EXPECT_DOUBLE_EQ(resp->Progress(), 1.0);
  EXPECT_FALSE(resp->did_resume);
  EXPECT_THAT(Methods(fake), ElementsAre("GET")) << "no probe for a file that does not exist yet";
}

TEST(Download, LocalFileAgainstTheServersLength) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  ServeFile(fake, "/m", kBody);

  // Complete already: nothing is downloaded.
  Write(dir / "complete", kBody);
  auto complete = Fetch((dir / "complete").string(), fake.Url("/m"));
  ASSERT_TRUE(complete->Err()) << complete->Err().error().message();
  EXPECT_TRUE(complete->did_resume);
  EXPECT_EQ(complete->BytesComplete(), 20);
  EXPECT_THAT(Methods(fake), ElementsAre("HEAD"));

  // 25 local bytes against 20 on the server: no range could complete this file, so it is an error
  // rather than a resume or a rewrite.
  Write(dir / "larger", kBody + "extra");
  auto larger = Fetch((dir / "larger").string(), fake.Url("/m"));
  ASSERT_FALSE(larger->Err());
  EXPECT_EQ(larger->Err().error().message(), "bad content length");
  EXPECT_TRUE(larger->Err().error().Is(kErrBadLength));

  // One byte would otherwise count as a partial file; skip_existing ends the download whatever the
  // file's size.
  Write(dir / "exists", "x");
  auto skip = Fetch((dir / "exists").string(), fake.Url("/m"), [](Request& r) { r.skip_existing = true; });
  ASSERT_FALSE(skip->Err());
  EXPECT_EQ(skip->Err().error().message(), "file exists");
}

TEST(Download, ResumesAPartialFileWithARange) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("HEAD", "/m", {Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = kBody}});
  // The server cuts the 206 answer to the range asked for.
  fake.Script("GET", "/m", {Reply{.status = 206, .headers = {{"Accept-Ranges", "bytes"}}, .body = kBody}});
  // With 8 of 20 bytes present the client asks for "bytes=8-" and receives 12, so the total and
  // BytesComplete both end at 8 + 12 = 20.
  Write(dir / "part", kBody.substr(0, 8));
  auto resp = Fetch((dir / "part").string(), fake.Url("/m"));
  ASSERT_TRUE(resp->Err()) << resp->Err().error().message();
  EXPECT_EQ(Read(dir / "part"), kBody);
  EXPECT_TRUE(resp->did_resume);
  EXPECT_TRUE(resp->can_resume);
  EXPECT_EQ(resp->Size(), 20);
  EXPECT_EQ(resp->BytesComplete(), 20);
  // Request 0 is the HEAD probe, request 1 the GET that carries the range.
  EXPECT_EQ(fake.Requests().at(1).Header("Range"), "bytes=8-");
  // Only this run's 12 bytes count toward the rate.
  double secs = std::chrono::duration<double>(resp->Duration()).count();
  // Counting the 8 resumed bytes would give 20 / secs and fail. The tolerance is relative, one
  // millionth of the expected rate, because the duration differs from run to run.
  EXPECT_NEAR(resp->BytesPerSecond(), 12 / secs, 1e-6 * (12 / secs));
}

TEST(Download, ServerWithoutRangesRewritesTheFile) {
  testkit::TempDir dir{"tarvik"};
  struct Case {
    std::string name;
    Reply head;
    Reply get;
  };
  const std::vector<Case> cases{
      {"probe without Accept-Ranges", Reply{.body = kBody}, Reply{.body = kBody}},
      {"probe refused", Reply{.status = 405}, Reply{.body = kBody}},
      // Advertises ranges, then ignores the Range header and sends the whole file.
      {"range answered with 200", Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = kBody},
       Reply{.body = kBody}},
  };
  for (const auto& c : cases) {
    // The test server would cut a body to the range itself; these servers ignore ranges.
    testkit::FakeServer fake([](httplib::Server& s) {
      s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // Clearing the parsed ranges before routing makes the library send the body whole. The
        // Range header itself stays in the request, as it would with a server that ignores it.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Unhandled passes the request on to the normal routes, so the scripted replies still
        // answer it.
        return httplib::Server::HandlerResponse::Unhandled;
      });
    });
    fake.Script("HEAD", "/m", {c.head});
    fake.Script("GET", "/m", {c.get});
    // These 7 bytes do not match the start of the body, so keeping them as a prefix or appending
    // after them would show in the content. The file is written anew for each case because the
    // previous one replaced it.
    Write(dir / "part", "PARTIAL");
    auto resp = Fetch((dir / "part").string(), fake.Url("/m"));
    ASSERT_TRUE(resp->Err()) << c.name << ": " << resp->Err().error().message();
    EXPECT_EQ(Read(dir / "part"), kBody) << c.name;
    EXPECT_FALSE(resp->did_resume) << c.name;
    EXPECT_EQ(resp->BytesComplete(), 20) << c.name;
    // A probe answered with 405 does not end the download; the GET is still sent.
    EXPECT_THAT(Methods(fake), ElementsAre("HEAD", "GET")) << c.name;
  }
}

TEST(Download, StatusAgentAndTimes) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("GET", "/missing", {Reply{.status = 404, .body = "nope"}});
  fake.Script("GET", "/dated", {Reply{.headers = {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}, .body = kBody}});
  fake.Script("GET", "/baddate", {Reply{.headers = {{"Last-Modified", "yesterday"}}, .body = kBody}});

  auto missing = Fetch((dir / "missing").string(), fake.Url("/missing"));
  ASSERT_FALSE(missing->Err());
  EXPECT_EQ(missing->Err().error().message(), "server returned 404 Not Found");
  ASSERT_NE(missing->Err().error().As<StatusCodeError>(), nullptr);
  EXPECT_EQ(missing->Err().error().As<StatusCodeError>()->code, 404);

  auto dated = Fetch((dir / "dated").string(), fake.Url("/dated"));
  ASSERT_TRUE(dated->Err()) << dated->Err().error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dated").c_str(), &st), 0);
  // The Last-Modified value in Unix seconds: midnight UTC of that day is 1445385600, and 07:28
  // adds 26880.
  EXPECT_EQ(st.st_mtime, 1445412480);

  auto own_agent = Fetch((dir / "agent").string(), fake.Url("/dated"),
                         [](Request& r) { r.http_request.headers.Set("User-Agent", "mine/1"); });
  ASSERT_TRUE(own_agent->Err());
  auto requests = fake.Requests();
  // None of these destinations existed, so no probes are in the log: index 0 is the 404, 1 the
  // first dated file and 2 the one with its own agent.
  EXPECT_EQ(requests.at(1).Header("User-Agent"), "tarvik");
  EXPECT_EQ(requests.at(2).Header("User-Agent"), "mine/1");

  // The body is stored whole before the bad date fails the download.
  auto bad = Fetch((dir / "bad").string(), fake.Url("/baddate"));
  ASSERT_FALSE(bad->Err());
  EXPECT_THAT(bad->Err().error().message(), ::testing::StartsWith("failed to parse Last-Modified header 'yesterday': "));
  EXPECT_EQ(Read(dir / "bad"), kBody);
}

TEST(Download, BodyWithoutLengthHasNoSizeUntilTheEnd) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("GET", "/chunked",
              {Reply{.pieces = {{.bytes = "abcd"}, {.bytes = "efgh", .delay = std::chrono::milliseconds(300)}}}});
  auto resp = Fetch((dir / "c").string(), fake.Url("/chunked"));
  // The second piece comes 300 ms after the first, which keeps the body open while these two
  // values are read. They must come before Err(), which would wait until the size is known.
  EXPECT_EQ(resp->Size(), -1);
  EXPECT_EQ(resp->Progress(), 0);
  ASSERT_TRUE(resp->Err()) << resp->Err().error().message();
  EXPECT_EQ(resp->Size(), 8);
  EXPECT_EQ(Read(dir / "c"), "abcdefgh");
}

TEST(Download, CredentialsStayWithTheirHost) {
  testkit::TempDir dir{"tarvik"};
  // A second loopback address makes this a different host, not just another port on the same one.
  testkit::FakeServer other(testkit::FakeServer::Options{.host = "127.0.0.2"});
  other.Script("HEAD", "/blob", {Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = kBody}});
  other.Script("GET", "/blob", {Reply{.status = 206, .body = kBody}});
  testkit::FakeServer hub;
  // Only the probe is scripted here. The GET has to go straight to the address the redirect led
  // to, otherwise it would find no reply.
  hub.Script("HEAD", "/m", {testkit::Redirect(other.Url("/blob"))});
  Write(dir / "part", kBody.substr(0, 5));

  auto resp = Fetch((dir / "part").string(), hub.Url("/m"),
                    [](Request& r) { r.http_request.headers.Set("Authorization", "Bearer secret"); });
  ASSERT_TRUE(resp->Err()) << resp->Err().error().message();
  EXPECT_EQ(Read(dir / "part"), kBody);
  EXPECT_EQ(hub.Requests().at(0).Header("Authorization"), "Bearer secret");
  auto seen = other.Requests();
  // The redirected HEAD and the ranged GET. The loop below covers both, so the header must be
  // dropped while following the redirect as well as afterwards.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].Header("Range"), "bytes=5-");
  for (const auto& r : seen) EXPECT_EQ(r.Header("Authorization"), "") << r.method;
}

TEST(Download, DroppedBodyLeavesAPartialFileTheNextRunResumes) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("GET", "/m", {Reply{.pieces = {{.bytes = kBody.substr(0, 10)}}, .end = BodyEnd::kDrop}});
  auto dropped = Fetch((dir / "f").string(), fake.Url("/m"));
  ASSERT_FALSE(dropped->Err());
  EXPECT_EQ(Read(dir / "f"), kBody.substr(0, 10));

  // The file now exists with 10 bytes, so this run probes first and needs a HEAD reply, unlike the
  // run before.
  fake.Script("HEAD", "/m", {Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = kBody}});
  fake.Script("GET", "/m", {Reply{.status = 206, .body = kBody}});
  auto resumed = Fetch((dir / "f").string(), fake.Url("/m"));
  ASSERT_TRUE(resumed->Err()) << resumed->Err().error().message();
  EXPECT_EQ(Read(dir / "f"), kBody);
}

// The disk fills up mid-transfer: the download fails with the write's error and keeps the
// bytes that fitted, which the next run resumes from.
TEST(Download, AFullDiskKeepsThePartForTheNextRun) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("GET", "/m", {Reply{.body = kBody}});
  testkit::FillingDisk disk(8);
  const std::string path = (dir / "f").string();
  auto full = Fetch(path, fake.Url("/m"), {}, &disk);
  ASSERT_FALSE(full->Err());
  EXPECT_EQ(full->Err().error().message(), "write " + path + ": No space left on device");
  EXPECT_EQ(Read(path), kBody.substr(0, 8));

  ServeFile(fake, "/m", kBody);
  fake.Script("GET", "/m", {Reply{.status = 206, .body = kBody}});
  // No file system is passed this time, so the remaining 12 bytes go to the machine's own disk
  // without the 8-byte limit.
  auto resumed = Fetch(path, fake.Url("/m"));
  ASSERT_TRUE(resumed->Err()) << resumed->Err().error().message();
  EXPECT_TRUE(resumed->did_resume);
  EXPECT_EQ(fake.Requests().back().Header("Range"), "bytes=8-");
  EXPECT_EQ(Read(path), kBody);
}

TEST(Download, AFolderThatCannotBeMadeFailsWithItsError) {
  class NoFolders final : public testkit::ForwardingFileSystem {
   public:
    base::Status MkdirAll(const std::string& p, mode_t) const override {
      return base::Fail(base::FsFailure("mkdir", p, EACCES));
    }
  } no_folders;
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("GET", "/m", {Reply{.body = kBody}});
  const auto folder = (dir / "models").string();
  auto resp = Fetch(folder + "/m.gguf", fake.Url("/m"), {}, &no_folders);
  ASSERT_FALSE(resp->Err());
  // The path in the message is the parent folder, not the destination file, since that is what
  // could not be made.
  EXPECT_EQ(resp->Err().error().message(), "error creating destination directory: mkdir " + folder + ": Permission denied");
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Download, StallAndCancellationEndTheDownload) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("GET", "/stall", {Reply{.pieces = {{.bytes = "abc"}}, .end = BodyEnd::kStall}});

  auto req = NewRequest((dir / "s").string(), fake.Url("/stall"));
  // Built without Fetch, which uses the default options and would wait out the 60-second limit.
  auto stalled = NewClient({.stall_limit = std::chrono::seconds(1)}).Do(std::move(*req));
  ASSERT_FALSE(stalled->Err());

  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  // WithContext returns a changed copy, so the result has to be assigned back to the request.
  auto cancelled = Fetch((dir / "c").string(), fake.Url("/stall"), [&](Request& r) { r = r.WithContext(ctx); });
  while (cancelled->BytesComplete() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // All 3 bytes have arrived and the server now holds the connection open, so cancel() below is
  // sure to meet a running copy.
  EXPECT_FALSE(cancelled->IsComplete());
  cancel();
  ASSERT_FALSE(cancelled->Err());
  EXPECT_TRUE(cancelled->Err().error().Is(base::kErrCanceled)) << cancelled->Err().error().message();
  EXPECT_EQ(Read(dir / "c"), "abc");
}

TEST(Download, ChecksumAndMemory) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("GET", "/m", {Reply{.body = kBody}});
  // Returns raw digest bytes, the form SetChecksum compares, not hexadecimal text.
  auto digest = [](std::string_view s) {
    auto h = NewSHA256();
    h->Write(s);
    return h->Sum();
  };

  auto good = Fetch((dir / "good").string(), fake.Url("/m"),
                    [&](Request& r) { r.SetChecksum(NewSHA256(), digest(kBody), true); });
  EXPECT_TRUE(good->Err());
  // A hash accumulates what it is given, so each request gets a new one. The digest of other
  // content forces the mismatch, and delete_on_error is what makes the file disappear.
  auto bad = Fetch((dir / "bad").string(), fake.Url("/m"),
                   [&](Request& r) { r.SetChecksum(NewSHA256(), digest("other"), true); });
  ASSERT_FALSE(bad->Err());
  EXPECT_EQ(bad->Err().error().message(), "checksum mismatch");
  EXPECT_FALSE(fs::exists(dir / "bad"));

  auto memory = Fetch("", fake.Url("/m"), [](Request& r) { r.no_store = true; });
  ASSERT_TRUE(memory->Err()) << memory->Err().error().message();
  EXPECT_EQ(memory->Bytes(), kBody);
}

// Counts what passes, in the chunks the copy hands it.
class CountingLimiter final : public RateLimiter {
 public:
  base::Status WaitN(const base::Ctx&, int64_t n) override {
    // The copy calls this from its own thread. The test reads the list without the lock only after
    // Err() has returned, when no more calls come.
    std::lock_guard lock(mu);
    waits.push_back(n);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<int64_t> waits;
};

TEST(Download, HooksAndRateLimiter) {
  testkit::TempDir dir{"tarvik"};
  testkit::FakeServer fake;
  fake.Script("GET", "/m", {Reply{.body = kBody}});
  std::vector<std::string> calls;
  auto limiter = std::make_shared<CountingLimiter>();
  auto resp = Fetch((dir / "f").string(), fake.Url("/m"), [&](Request& r) {
    // Caps a chunk at 8 bytes, so 20 bytes could pass as 8, 8 and 4. The network may split them
    // further, so the test checks only the upper bound and the sum.
    r.buffer_size = 8;
    r.rate_limiter = limiter;
    r.before_copy = [&](Response& got) {
      calls.push_back("before " + std::to_string(got.BytesComplete()));
      return base::Ok();
    };
    r.after_copy = [&](Response& got) {
      calls.push_back("after " + std::to_string(got.BytesComplete()));
      return base::Ok();
    };
  });
  ASSERT_TRUE(resp->Err()) << resp->Err().error().message();
  EXPECT_THAT(calls, ElementsAre("before 0", "after 20"));
  int64_t passed = 0;
  for (int64_t n : limiter->waits) {
    EXPECT_LE(n, 8) << "metered in buffer-sized chunks";
    passed += n;
  }
  EXPECT_EQ(passed, 20);

  auto refused = Fetch((dir / "g").string(), fake.Url("/m"), [](Request& r) {
    // An error from before_copy ends the download and reaches the caller unchanged, with no prefix
    // added.
    r.before_copy = [](Response&) { return base::Status(base::Fail("not now")); };
  });
  ASSERT_FALSE(refused->Err());
  EXPECT_EQ(refused->Err().error().message(), "not now");
}

TEST(Download, InvalidUrl) {
  auto req = NewRequest("x", "not a url");
  ASSERT_FALSE(req);
  EXPECT_THAT(req.error().message(), HasSubstr("invalid URL"));
}

}  // namespace
}  // namespace pelto::tarvik
