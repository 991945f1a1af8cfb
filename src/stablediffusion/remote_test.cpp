/*
 * Runs the remote image generators against a scripted local HTTP server and checks both ends of
 * each exchange: the request that arrived, and the file or error that came out. Settings builds a
 * JSON object that points both services at the fake server, Values turns it into the shared
 * settings value, and the generators are built from that value or from explicit arguments. A reply
 * has to be scripted before Generate is called, because the request goes out during that call. The
 * table tests that check the output file share one path across their cases, so they delete it
 * before each case.
 */
#include "stablediffusion/remote.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "builtin/settings.h"
#include "net/http.h"
#include "stablediffusion/engine.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::stablediffusion {
namespace {

using base::Json;
using testkit::BodyEnd;
using testkit::BodyPiece;
using testkit::FakeServer;
using testkit::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kGeminiPath[] = "/v1beta/models/gemini-2.5-flash-image:generateContent";
// The lengths are spelled out because the second literal starts with a NUL byte: built from a
// plain C string it would be empty. 8 + 15 gives 23 bytes, the number GeminiReplies expects in the
// log. The NUL and the 0xff also show up any step that treats the image as text.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\1\2image-bytes\xff", 15);

// "acct" is the part before the colon in the "acct:token" credential, or the first constructor
// argument where a test builds CloudflareGenerator directly.
std::string CfPath(const std::string& model) { return "/accounts/acct/ai/run/" + model; }

// The settings value of one test: the generators draw their credentials and endpoints
// from it at every call.
std::shared_ptr<const builtin::Settings> Values(const Json& file) {
  return std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(file));
}

// An empty credential becomes an empty list, not a list holding an empty string, so the service
// looks unconfigured. The Gemini base URL ends in a slash and the Cloudflare one does not; the
// path checks below therefore also prove that joining neither doubles nor drops a slash.
Json Settings(const FakeServer& fake, const std::string& cf_credential, const std::string& gemini_key,
              const std::string& cf_timeout = "") {
  Json s{{"cloudflare_ai_base_url", fake.Url("")}, {"gemini_base_url", fake.Url("/")}};
  s["cloudflare_api_keys"] = cf_credential.empty() ? Json::array() : Json::array({cf_credential});
  s["gemini_api_keys"] = gemini_key.empty() ? Json::array() : Json::array({gemini_key});
  // The key is left out when no limit is given, so the other tests run with the setting absent
  // instead of set to an empty text.
  if (!cf_timeout.empty()) s["cloudflare_ai_timeout_seconds"] = cf_timeout;
  return s;
}

// The image travels as base64 text at candidates[0].content.parts[0].inlineData.data, so a test
// that gets the raw bytes back in the file has also checked the decoding.
Reply GeminiImage(const std::string& bytes) {
  Json parts = Json::array({Json{{"inlineData", {{"mimeType", "image/png"}, {"data", base::Base64Encode(bytes)}}}}});
  return Reply{.body = base::Dump(Json{{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}})};
}

// A missing file reads as an empty string, so a comparison with kPng fails normally. Binary mode
// keeps the line endings inside kPng unchanged.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so folder and log start empty there. The cases of
// one table share them, and have to clear what an earlier case left.
class RemoteTest : public ::testing::Test {
 protected:
  // With an empty model the choice is left to the generator: the routing table shows Gemini being
  // taken when it has a key, and kDefaultCloudflareModel otherwise.
  RemoteRequest Request(std::string model = "") {
    return RemoteRequest{.prompt = "a red fox", .output_path = Out().string(), .model = std::move(model)};
  }
  std::filesystem::path Out() const { return dir_.path() / "out.png"; }

  testkit::TempDir dir_{"remote"};
  testkit::LogCapture log_;
  base::Ctx ctx_ = base::Ctx::Background();
};

TEST(CalculateAspectRatio, ChoosesTheListedRangeOrSquare) {
  struct Case {
    std::int64_t w, h;
    std::string given, want;
  };
  // The ratio is width / height, and a value in no range gives "1:1". 1024/1792 is 0.571 and
  // counts as 9:16, while 690/1000 falls in the gap between 2:3 (still matched at 0.68) and 3:4
  // (matched at 0.72). At the upper end 2.35 is still 21:9 and 2.36 is not. A zero or negative
  // side also gives "1:1". A ratio given by the caller wins over the size and is returned
  // unchanged, even "7:3", which no size here produces.
  const Case cases[] = {
      {1024, 1792, "", "9:16"},  {1792, 1024, "", "1:1"},   // 1.75 lies outside "16:9"
      {1024, 1024, "", "1:1"},   {950, 1000, "", "1:1"},    {1050, 1000, "", "1:1"},
      {650, 1000, "", "2:3"},    {680, 1000, "", "2:3"},    {1480, 1000, "", "3:2"},
      {1520, 1000, "", "3:2"},   {720, 1000, "", "3:4"},    {760, 1000, "", "3:4"},
      {1320, 1000, "", "4:3"},   {1360, 1000, "", "4:3"},   {770, 1000, "", "4:5"},
      {790, 1000, "", "4:5"},    {1270, 1000, "", "5:4"},   {1290, 1000, "", "5:4"},
      {560, 1000, "", "9:16"},   {580, 1000, "", "9:16"},   {1760, 1000, "", "16:9"},
      {1790, 1000, "", "16:9"},  {2320, 1000, "", "21:9"},  {2350, 1000, "", "21:9"},
      {2360, 1000, "", "1:1"},   {690, 1000, "", "1:1"},    {0, 1024, "", "1:1"},
      {1024, 0, "", "1:1"},      {-1024, -1024, "", "1:1"}, {-16, 9, "", "1:1"},
      {1024, 1792, "21:9", "21:9"}, {0, 0, "7:3", "7:3"},
  };
  for (const auto& c : cases) {
    RemoteRequest r{.width = c.w, .height = c.h, .aspect_ratio = c.given};
    EXPECT_EQ(CalculateAspectRatio(r), c.want) << c.w << "x" << c.h << " given " << c.given;
  }
}

// Which service a request reaches, by model id and the configured credentials.
TEST_F(RemoteTest, RoutesByModelAndCredentials) {
  struct Case {
    std::string model, gemini_key, cf_credential;
    std::string want_path;   // the request the fake received, or empty
    std::string want_error;  // else the exact error
  };
  // A Gemini model goes to Gemini when there is a key, and otherwise to Cloudflare under the same
  // id. Other named models need Cloudflare even if a Gemini key exists. A Cloudflare credential
  // counts only with exactly one colon: "acct" and "a:b:c" act like no credential. The error text
  // depends on the request: an empty model gives "no remote generators available", a named one
  // gives "no suitable generator".
  const Case cases[] = {
      {"", "g-key", "acct:token", kGeminiPath, ""},
      {"gemini-2.5-flash", "g-key", "acct:token", kGeminiPath, ""},
      {"gemini-2.5-flash-image", "g-key", "", kGeminiPath, ""},
      {"", "", "acct:token", CfPath(std::string(kDefaultCloudflareModel)), ""},
      {"gemini-2.5-flash", "", "acct:token", CfPath("gemini-2.5-flash"), ""},
      {"", "", "", "", "no remote generators available"},
      {"", "", "acct", "", "no remote generators available"},
      {"", "", "acct:token:x", "", "no remote generators available"},
      {"@cf/x/y", "g-key", "acct:token", CfPath("@cf/x/y"), ""},
      {"@cf/x/y", "g-key", "acct", "", "no suitable generator available for model: @cf/x/y"},
      {"@cf/x/y", "g-key", "", "", "no suitable generator available for model: @cf/x/y"},
      {"other-model", "g-key", "acct:token", CfPath("other-model"), ""},
      {"other-model", "g-key", "a:b:c", "", "no suitable generator available for model: other-model"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request count below limited to that case.
    FakeServer fake;
    fake.Script("POST", kGeminiPath, {GeminiImage(kPng)});
    // Every Cloudflare path in the table is scripted, not just the expected one, so a wrongly
    // routed request still gets an image and the failure shows up as a clear path mismatch.
    for (std::string m : {std::string(kDefaultCloudflareModel), std::string("gemini-2.5-flash"),
                          std::string("@cf/x/y"), std::string("other-model")}) {
      fake.Script("POST", CfPath(m), {Reply{.content_type = "image/png", .body = kPng}});
    }
    const auto settings = Values(Settings(fake, c.cf_credential, c.gemini_key));
    // A file left by the previous case holds the same bytes and would let the content check pass
    // with nothing written.
    std::filesystem::remove(Out());
    UnifiedGenerator gen(GeminiGenerator(settings), NewCloudflareGenerator(*settings));
    auto st = gen.Generate(ctx_, Request(c.model));
    const std::string label = "model '" + c.model + "' key '" + c.gemini_key + "' cf '" + c.cf_credential + "'";
    auto requests = fake.Requests();
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << label << ": " << st.error().message();
      // This has to be an ASSERT, since the next line reads requests[0].
      ASSERT_EQ(requests.size(), 1u) << label;
      EXPECT_EQ(requests[0].path, c.want_path) << label;
      EXPECT_EQ(ReadFile(Out()), kPng) << label;
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().message(), c.want_error) << label;
      // The refusal has to come before any network traffic, not from a reply.
      EXPECT_TRUE(requests.empty()) << label;
    }
  }
  // No credential is ever written to the log.
  for (const auto& line : log_.lines()) {
    // log_ is not cleared between cases, so this covers the whole table. It looks for the bare
    // substring: a log message that merely contains the word "token" fails here as well.
    EXPECT_THAT(line, ::testing::Not(HasSubstr("token"))) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("g-key"))) << line;
  }
}

// Cloudflare is configured and scripted to succeed, so a fallback would show three times: as a
// success, as a second request and as an output file. Having a Gemini key settles the choice of
// service; the outcome of the call does not reopen it.
TEST_F(RemoteTest, FailedGeminiCallNeverFallsBackToCloudflare) {
  FakeServer fake;
  fake.Script("POST", kGeminiPath, {Reply{.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"}});
  fake.Script("POST", CfPath(std::string(kDefaultCloudflareModel)), {Reply{.content_type = "image/png", .body = kPng}});
  const auto settings = Values(Settings(fake, "acct:token", "g-key"));
  auto st = UnifiedGenerator(GeminiGenerator(settings), NewCloudflareGenerator(*settings)).Generate(ctx_, Request());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("gemini API generation failed: "));
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].path, kGeminiPath);
  EXPECT_FALSE(std::filesystem::exists(Out()));
}

// The body is compared as exact text, so the order of the fields and the absence of unset ones are
// part of the check.
TEST_F(RemoteTest, WorkersAiRequestCarriesOnlyTheSentFields) {
  struct Case {
    std::string name;
    RemoteRequest extra;
    std::string want_body;
  };
  // An optional field is sent when it is set, whatever its value: a width of -5 goes out unchanged
  // and a seed of 0 is not mistaken for unset. steps travels under the name "num_steps". The last
  // row sets fields that the request type carries but this service is never sent.
  const Case cases[] = {
      {"prompt alone", {}, R"({"prompt":"a red fox"})"},
      {"size", {.width = 512, .height = 768}, R"({"prompt":"a red fox","width":512,"height":768})"},
      {"negative width", {.width = -5}, R"({"prompt":"a red fox","width":-5})"},
      {"steps", {.steps = 4}, R"({"prompt":"a red fox","num_steps":4})"},
      {"seed 0 is present", {.seed = 0}, R"({"prompt":"a red fox","seed":0})"},
      {"never the carried fields",
       {.negative_prompt = "blurry", .image_url = "http://x/i.png", .image_urls = {"u"}, .size = "1024x1024",
        .aspect_ratio = "16:9", .cfg = 7, .strength = 0.5, .quality = "hd", .sampler_name = "euler",
        .scheduler = "karras", .output_format = "png"},
       R"({"prompt":"a red fox"})"},
  };
  for (const auto& c : cases) {
    FakeServer fake;
    fake.Script("POST", CfPath("@cf/m/n"), {Reply{.content_type = "image/png", .body = kPng}});
    // The case's fields are copied first and the common ones set afterwards; the other way round,
    // the empty prompt and path in extra would overwrite them.
    RemoteRequest r = c.extra;
    r.prompt = "a red fox";
    r.output_path = Out().string();
    r.model = "@cf/m/n";
    // Account and token are separate arguments here: the first has to appear in the path, the
    // second in the authorization header.
    CloudflareGenerator gen("acct", "tok-1", fake.Url(""), std::chrono::seconds(30));
    ASSERT_TRUE(gen.Generate(ctx_, r)) << c.name;
    auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].Header("authorization"), "Bearer tok-1") << c.name;
    EXPECT_EQ(requests[0].body, c.want_body) << c.name;
  }
}

TEST_F(RemoteTest, WorkersAiReplies) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want_error;  // empty: the file holds want_file
    bool want_file = false;  // whether any output file exists after a failure
  };
  const std::string half = kPng.substr(0, 10);
  // The content type decides how a successful reply is read. Image and octet-stream bodies are
  // saved as they are, while a JSON body is an error naming its JSON type, even when it says
  // "success":true; an empty one is "none". The slow stream sends the 23 bytes as 3 + 9 + 11 and
  // must yield the same file. For an error status the message comes from the "errors" list, or
  // from the plain body without its trailing newline.
  const Case cases[] = {
      {"png bytes", Reply{.content_type = "image/png", .body = kPng}, ""},
      {"slow stream",
       Reply{.content_type = "application/octet-stream",
             .pieces = {{kPng.substr(0, 3), std::chrono::milliseconds(20)}, {kPng.substr(3, 9)}, {kPng.substr(12),
                                                                                                  std::chrono::milliseconds(20)}}},
       ""},
      {"json object", Reply{.body = R"({"result":{"image":"abc"},"success":true})"},
       "unexpected response type from Cloudflare AI: object"},
      {"json array", Reply{.content_type = "application/json; charset=utf-8", .body = "[1]"},
       "unexpected response type from Cloudflare AI: array"},
      {"json number", Reply{.body = "12"}, "unexpected response type from Cloudflare AI: number"},
      {"json empty", Reply{.body = ""}, "unexpected response type from Cloudflare AI: none"},
      {"error status", Reply{.status = 401, .body = R"({"errors":[{"code":10000,"message":"Authentication error"}],"success":false})"},
       "failed to run workers AI: status 401: Authentication error"},
      {"error status, plain body", Reply{.status = 503, .content_type = "text/plain", .body = "overloaded\n"},
       "failed to run workers AI: status 503: overloaded"},
  };
  for (const auto& c : cases) {
    FakeServer fake;
    fake.Script("POST", CfPath(std::string(kDefaultCloudflareModel)), {c.reply});
    std::filesystem::remove(Out());
    CloudflareGenerator gen("acct", "tok", fake.Url(""), std::chrono::seconds(30));
    auto st = gen.Generate(ctx_, Request());
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(ReadFile(Out()), kPng) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want_error) << c.name;
      // A refused reply must not leave even an empty file behind, because its path would look like
      // a finished image.
      EXPECT_FALSE(std::filesystem::exists(Out())) << c.name;
    }
  }
}

// The reply starts as a normal image and the connection drops after 6 of 23 bytes, so the failure
// can only be noticed while the body is being read. Just the prefix is compared; the text after it
// describes the transport error.
TEST_F(RemoteTest, WorkersAiTransferDroppedMidway) {
  FakeServer fake;
  fake.Script("POST", CfPath(std::string(kDefaultCloudflareModel)),
              {Reply{.content_type = "image/png", .pieces = {{kPng.substr(0, 6)}}, .end = BodyEnd::kDrop}});
  auto st = CloudflareGenerator("acct", "tok", fake.Url(""), std::chrono::seconds(30)).Generate(ctx_, Request());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to run workers AI: "));
}

// A stalled call ends at the "cloudflare_ai_timeout_seconds" limit instead of keeping its
// image task alive.
TEST_F(RemoteTest, WorkersAiStallEndsAtTheLimit) {
  FakeServer fake;
  // The server sends 6 bytes and then goes quiet with the connection open, so the limit has to
  // cover reading the body as well as waiting for the reply to begin.
  fake.Script("POST", CfPath(std::string(kDefaultCloudflareModel)),
              {Reply{.content_type = "image/png", .pieces = {{kPng.substr(0, 6)}}, .end = BodyEnd::kStall}});
  // "0.3" shows that the setting accepts fractions of a second. The empty Gemini key sends the
  // request without a model to Cloudflare.
  const auto settings = Values(Settings(fake, "acct:token", "", "0.3"));
  auto st = UnifiedGenerator(GeminiGenerator(settings), NewCloudflareGenerator(*settings)).Generate(ctx_, Request());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to run workers AI: "));
  // The prefix is added by wrapping, and the wrapped error must still be recognisable as a
  // deadline, not just as text.
  EXPECT_TRUE(st.error().Is(base::kErrDeadlineExceeded)) << st.error().message();
}

TEST_F(RemoteTest, GeminiRequestLayout) {
  FakeServer fake;
  fake.Script("POST", kGeminiPath, {GeminiImage(kPng)});
  const auto settings = Values(Settings(fake, "", "g-key"));
  RemoteRequest r = Request("gemini-2.5-flash");
  // 1024/1792 is 0.571, which becomes "9:16" in the body below. The size itself is not sent, and
  // neither is the negative prompt.
  r.width = 1024;
  r.height = 1792;
  r.negative_prompt = "never sent";
  ASSERT_TRUE(GeminiGenerator(settings).Generate(ctx_, r));
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The key belongs in the header and must stay out of the query string, since URLs tend to end up
  // in logs.
  EXPECT_EQ(requests[0].Header("x-goog-api-key"), "g-key");
  EXPECT_EQ(requests[0].query.find("key="), std::string::npos);
  EXPECT_EQ(requests[0].body,
            R"({"contents":[{"role":"user","parts":[{"text":"a red fox"}]}],)"
            R"("generationConfig":{"imageConfig":{"aspectRatio":"9:16"}}})");
  EXPECT_EQ(ReadFile(Out()), kPng);
  struct stat st {};
  ASSERT_EQ(::stat(Out().c_str(), &st), 0);
  // Just the owner's read and write bits are checked, as the group and other bits can vary with
  // the umask.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(RemoteTest, GeminiReplies) {
  // A null content leaves the "content" key out altogether, which is how the "candidate without
  // content" case is made.
  auto candidate = [](Json content) {
    Json c = Json::object();
    if (!content.is_null()) c["content"] = std::move(content);
    return Reply{.body = base::Dump(Json{{"candidates", Json::array({c})}})};
  };
  Json inline_part{{"inlineData", {{"mimeType", "image/png"}, {"data", base::Base64Encode(kPng)}}}};
  // This image has different bytes from inline_part, so the first case proves that the first image
  // of a reply is the one saved.
  Json other_part{{"inlineData", {{"mimeType", "image/png"}, {"data", base::Base64Encode("second")}}}};
  struct Case {
    std::string name;
    Reply reply;
    std::string want_error;
    std::vector<std::string> want_logged{};
  };
  // Text parts are logged one by one and do not count as an image. A missing candidate list is
  // treated like an empty one, and an inlineData part with empty data like no image at all, so no
  // zero-length file is written.
  const Case cases[] = {
      {"text then inline data",
       candidate(Json{{"parts", Json::array({Json{{"text", "Here it is"}}, inline_part, other_part})}}), "",
       {"[Gemini] Response text: Here it is", "[Gemini] Received image data: 23 bytes"}},
      {"text only", candidate(Json{{"parts", Json::array({Json{{"text", "I cannot"}}, Json{{"text", "sorry"}}})}}),
       "no image data returned from Gemini API", {"[Gemini] Response text: I cannot", "[Gemini] Response text: sorry"}},
      {"no candidates", Reply{.body = R"({"candidates":[]})"}, "no candidates returned from Gemini API"},
      {"no candidates key", Reply{.body = R"({"usageMetadata":{}})"}, "no candidates returned from Gemini API"},
      {"candidate without content", candidate(Json()), "no image data returned from Gemini API"},
      {"empty data",
       candidate(Json{{"parts", Json::array({Json{{"inlineData", {{"mimeType", "image/png"}, {"data", ""}}}}})}}),
       "no image data returned from Gemini API"},
  };
  for (const auto& c : cases) {
    FakeServer fake;
    fake.Script("POST", kGeminiPath, {c.reply});
    const auto settings = Values(Settings(fake, "", "g-key"));
    std::filesystem::remove(Out());
    // Without this, a line logged by an earlier case could satisfy want_logged.
    log_.Clear();
    auto st = GeminiGenerator(settings).Generate(ctx_, Request());
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(ReadFile(Out()), kPng) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want_error) << c.name;
      EXPECT_FALSE(std::filesystem::exists(Out())) << c.name;
    }
    // The lines are taken once, so that begin() and end() below belong to the same container.
    const auto lines = log_.lines();
    for (const auto& want : c.want_logged) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }))
          << c.name << ": no log line " << want;
    }
  }
}

TEST_F(RemoteTest, GeminiWithoutKeyOrOverItsLimit) {
  FakeServer fake;
  // One byte and then silence: the reply has begun but never becomes complete JSON. The first two
  // calls below fail for lack of a key and never get this far.
  fake.Script("POST", kGeminiPath, {Reply{.pieces = {{"{"}}, .end = BodyEnd::kStall}});
  {
    const auto settings = Values(Settings(fake, "", ""));
    auto st = GeminiGenerator(settings).Generate(ctx_, Request());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no Gemini API key available");
    // Having no settings value at all is treated like having no key, not as a crash.
    auto without = GeminiGenerator(nullptr).Generate(ctx_, Request());
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().message(), "no Gemini API key available");
  }
  const auto settings = Values(Settings(fake, "", "g-key"));
  // Here the limit is a constructor argument, unlike the Cloudflare limit, which the stall test
  // above takes from the settings.
  auto st = GeminiGenerator(settings, std::chrono::milliseconds(300)).Generate(ctx_, Request());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("gemini API generation failed: "));
  EXPECT_TRUE(st.error().Is(base::kErrDeadlineExceeded)) << st.error().message();
}

TEST_F(RemoteTest, EngineEntryCopiesTheOptionsButNotTheModelPath) {
  FakeServer fake;
  fake.Script("POST", CfPath("@cf/a/b"), {Reply{.content_type = "image/png", .body = kPng}});
  const auto settings = Values(Settings(fake, "acct:token", ""));
  auto engine = NewEngine(EngineOptions{.models_path = dir_.path().string(), .settings = settings});
  // Width and Seed reach the body and the unset height stays out of it. ModelPath names a local
  // file and must not affect the remote call, where Model alone picks the path.
  auto st = engine->CreateImageWithOptions(GenerationOptions{
      .Prompt = "p", .ModelPath = "/models/x.gguf", .OutputPath = Out().string(), .Width = 64, .Seed = 9,
      .Model = "@cf/a/b"});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].body, R"({"prompt":"p","width":64,"seed":9})");
  EXPECT_EQ(ReadFile(Out()), kPng);
}

// The engine draws with the settings value it was given, never the process-wide one: an
// engine made without a value has no generator even when the process's settings hold
// credentials.
TEST_F(RemoteTest, EngineWithoutSettingsDrawsNothing) {
  // Both services are scripted to succeed, so an engine that picked up the process-wide settings
  // would return an image and leave a request on the server.
  FakeServer fake;
  fake.Script("POST", CfPath("@cf/a/b"), {Reply{.content_type = "image/png", .body = kPng}});
  fake.Script("POST", kGeminiPath, {GeminiImage(kPng)});
  const auto previous = builtin::Current();
  builtin::Install(builtin::Settings::FromJson(Settings(fake, "acct:token", "g-key")));
  auto engine = NewEngine(EngineOptions{.models_path = dir_.path().string()});
  auto cf = engine->CreateImageWithOptions(GenerationOptions{.Prompt = "p", .OutputPath = Out().string(), .Model = "@cf/a/b"});
  auto gemini = engine->CreateImageWithOptions(GenerationOptions{.Prompt = "p", .OutputPath = Out().string()});
  // The earlier settings go back before the first ASSERT, because a failing ASSERT leaves the
  // function at once and later tests would then run with these credentials installed.
  builtin::Install(*previous);
  ASSERT_FALSE(cf);
  EXPECT_EQ(cf.error().message(), "no suitable generator available for model: @cf/a/b");
  ASSERT_FALSE(gemini);
  EXPECT_EQ(gemini.error().message(), "no remote generators available");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(RemoteTest, CopyFile) {
  const auto src = dir_.path() / "src.png";
  {
    std::ofstream(src, std::ios::binary) << kPng;
  }
  // The old content has 39 bytes against 23 in kPng, so a copy that did not truncate the
  // destination would leave 16 old bytes at the end. The temporary stream closes at the end of the
  // statement, so the text is on disk before CopyFile runs.
  std::ofstream(dir_.path() / "dst.png", std::ios::binary) << "older and longer content than the image";
  ASSERT_TRUE(CopyFile(src.string(), (dir_.path() / "dst.png").string()));
  EXPECT_EQ(ReadFile(dir_.path() / "dst.png"), kPng);

  // The source has to be opened before the destination is created; otherwise a missing source
  // would leave an empty d2.png.
  auto missing = CopyFile((dir_.path() / "none.png").string(), (dir_.path() / "d2.png").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to open source file: "));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "d2.png"));

  // CopyFile does not create missing parent folders.
  auto uncreatable = CopyFile(src.string(), (dir_.path() / "no-such-dir" / "d.png").string());
  ASSERT_FALSE(uncreatable);
  EXPECT_THAT(uncreatable.error().message(), StartsWith("failed to create destination file: "));
}

}  // namespace
}  // namespace pelto::stablediffusion
