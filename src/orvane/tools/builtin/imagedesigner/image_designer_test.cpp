/*
 * Checks the image design tool from its JSON interface down to the files it writes. Most cases run
 * through a ToolRegistry, so input decoding and answer encoding are covered too, while the rest
 * call ImageDesignerService directly. A fake engine records what it is asked to draw, and a fixed
 * clock and counted ids make seeds, file names and image ids predictable enough to compare
 * exactly. Placeholder answers are recognised by their link, which ends in seed, width and height,
 * and by an empty image id. The last test drops the fake engine and lets the tool build its own,
 * with a local fake server in place of the remote generator.
 */
#include "orvane/tools/builtin/imagedesigner/image_designer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/encoding.h"
#include "builtin/settings.h"
#include "paths/paths.h"
#include "stablediffusion/engine.h"
#include "testkit/fake_server.h"
#include "unpack/testing/archive_writer.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::tools::builtin::imagedesigner {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

constexpr char kOrigin[] = "http://127.0.0.1:9";
// Deliberately uneven down to the last nanosecond, because DrawsEachPromptWithItsOptions expects
// this very number back as a seed.
constexpr std::int64_t kNowNs = 1'700'000'000'123'456'789;

class FixedClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override {
    // The cast must not lose digits: a wall time that counted microseconds would drop the final
    // 789 and the seed comparison would fail.
    return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(std::chrono::nanoseconds(kNowNs)));
  }
  // Time stands still for Now, but a sleep is still handed to the context.
  base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override { return ctx.Sleep(d); }
};

// Draws by writing `bytes` to the output path, unless told to fail or to write nothing
// for a given prompt. Keeps every request.
class FakeEngine final : public ImageEngine {
 public:
  bool IsStableDiffusionInstalled() override { return installed; }
  base::Result<std::vector<std::string>> CheckInstalledModels() override { return models; }
  base::Status CreateImageWithOptions(const base::Ctx&, const GenerationOptions& o) override {
    // Held until the method returns, so the file write is covered as well and draws run one after
    // another. The tests read `requests` without the lock, after the tool has answered.
    std::lock_guard lock(mu);
    // Recorded before the prompt is looked at, so a refused draw counts as a request too.
    requests.push_back(o);
    if (o.prompt == "fails") return base::Fail("remote generator refused");
    // Breaks the interface's promise that success means the file is there, which is how the tests
    // reach the tool's own check of the output path.
    if (o.prompt == "no file") return base::Ok();
    // An ofstream does not create missing folders, and the fixture makes only the models folder.
    // The output folder therefore has to be made by the tool before it calls the engine.
    std::ofstream(o.output_path, std::ios::binary) << bytes;
    return base::Ok();
  }

  bool installed = true;
  // The tool needs this list to be non-empty, but the file it draws with is found in the models
  // folder: the requests carry b.safetensors although the engine reports "model".
  base::Result<std::vector<std::string>> models = std::vector<std::string>{"model"};
  // The eight bytes of the PNG signature followed by six of text. The signature contains \r\n, so
  // the file has to be written in binary mode for the base64 comparison to hold on every platform.
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::mutex mu;
  std::vector<GenerationOptions> requests;
};

// GoogleTest builds a new fixture for each test, so the folder, the recorded requests and the id
// counter start afresh every time.
class ImageDesignerTest : public ::testing::Test {
 protected:
  ImageDesignerTest() {
    // Also creates models_ itself, which the streams below need. The folder's name sorts first, so
    // a search that forgot to tell folders from files would pick it.
    std::filesystem::create_directories(models_ / "0.gguf");  // a folder, skipped
    std::ofstream(models_ / "a.CKPT") << "x";                  // extensions match exactly
    std::ofstream(models_ / "a.txt") << "x";
    std::ofstream(models_ / "b.safetensors") << "x";
    std::ofstream(models_ / "c.pt") << "x";
  }

  // The options borrow from the fixture: the clock by address and the id counter through `this`. A
  // service made from them must not outlive the test, and two services made in one test continue
  // the same count. Ids keep their usual length up to the tenth image, since the counter fills a
  // single digit.
  ImageDesignerOptions Options() {
    return {.engine = engine_,
            .output_dir = (dir_ / "outputs" / "stable-diffusion").string(),
            .models_dir = models_.string(),
            .placeholder_origin = kOrigin,
            .clock = &clock_,
            .new_uuid = [this] { return fmt::format("00000000-0000-4000-8000-00000000000{}", next_uuid_++); }};
  }

  // Takes the whole way of a real call: register, look up by name, encode the input as JSON, run.
  // A failed Result is recorded as a test failure and replaced by an empty response, so the caller
  // can go on.
  ToolResponse Run(const Text2ImageInput& in) {
    ToolRegistry registry;
    EXPECT_TRUE(RegisterImageDesigner(registry, Options()));
    auto resp = registry.Get(kText2ImageTool)->Run(
        base::Ctx::Background(), ToolCall{.id = "i1", .name = kText2ImageTool, .input = base::ToJsonText(in)});
    EXPECT_TRUE(resp) << "the tool never fails the step";
    return resp ? *resp : ToolResponse{};
  }

  // For inputs that must succeed. If the answer cannot be decoded the list is empty, which is why
  // tests that index into it assert its size first.
  std::vector<DallEImageItem> Items(const Text2ImageInput& in) {
    ToolResponse resp = Run(in);
    EXPECT_FALSE(resp.is_error) << resp.content;
    auto items = base::FromJsonText<std::vector<DallEImageItem>>(resp.content);
    EXPECT_TRUE(items) << resp.content;
    return items ? *items : std::vector<DallEImageItem>{};
  }

  // Must stay declared before models_, whose initialiser uses it; members are initialised in the
  // order of their declaration.
  testkit::TempDir dir_{"imagedesigner"};
  std::filesystem::path models_ = dir_ / "models";
  // Shared with the service through Options, so a test can change the engine's behaviour
  // beforehand and read its requests afterwards.
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  FixedClock clock_;
  int next_uuid_ = 0;
};

// Lets a test compare a whole answer at once, including the number of images and their order.
std::vector<std::string> Links(const std::vector<DallEImageItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.preview_url);
  return out;
}

// Without an origin of its own the tool takes the one of the settings value it is given,
// not the process-wide one.
TEST_F(ImageDesignerTest, ThePlaceholderOriginComesFromTheGivenSettings) {
  engine_->installed = false;
  ImageDesignerOptions options = Options();
  // Options fills in an origin, and it has to be removed for the one in the settings to be used.
  options.placeholder_origin.reset();
  options.settings = std::make_shared<const ::pelto::builtin::Settings>(
      ::pelto::builtin::Settings::FromJson({{"placeholder_image_base_url", "http://127.0.0.1:7"}}));
  ImageDesignerService tool(std::move(options));
  EXPECT_EQ(Links(tool.Text2Image(base::Ctx::Background(), {"a"}, "", "", "", {})),
            std::vector<std::string>{"http://127.0.0.1:7/seed/0/1024/1024"});

  // With neither an origin nor settings the link is just the path, without a host.
  ImageDesignerOptions without = Options();
  without.placeholder_origin.reset();
  EXPECT_EQ(Links(ImageDesignerService(std::move(without)).Text2Image(base::Ctx::Background(), {"a"}, "", "", "", {})),
            std::vector<std::string>{"/seed/0/1024/1024"});
}

// The number in a placeholder link is the seed at the prompt's position, or the position itself
// when the seed list is too short. Seeds {7, 0} for four prompts give 7, 0, 2 and 3: zero and
// negative seeds count as given here, whereas a drawn image replaces them. Prompts after the
// fourth are dropped without an error.
TEST_F(ImageDesignerTest, PlaceholdersWithoutAnInstallation) {
  engine_->installed = false;
  const std::vector<std::string> four = {"a", "b", "c", "d"};
  struct Case {
    const char* name;
    Text2ImageInput in;
    std::vector<std::string> links;
  } cases[] = {
      {"no seeds: the prompt's index", {.prompts = four},
       {"http://127.0.0.1:9/seed/0/1024/1024", "http://127.0.0.1:9/seed/1/1024/1024",
        "http://127.0.0.1:9/seed/2/1024/1024", "http://127.0.0.1:9/seed/3/1024/1024"}},
      {"seeds 7 and 0 taken as given", {.prompts = four, .seeds = {7, 0}},
       {"http://127.0.0.1:9/seed/7/1024/1024", "http://127.0.0.1:9/seed/0/1024/1024",
        "http://127.0.0.1:9/seed/2/1024/1024", "http://127.0.0.1:9/seed/3/1024/1024"}},
      {"negative seed taken as given", {.prompts = {"a"}, .seeds = {-5}}, {"http://127.0.0.1:9/seed/-5/1024/1024"}},
      {"landscape", {.prompts = {"a"}, .size = "1792x1024"}, {"http://127.0.0.1:9/seed/0/1792/1024"}},
      {"portrait", {.prompts = {"a"}, .size = "1024x1792"}, {"http://127.0.0.1:9/seed/0/1024/1792"}},
      {"unknown size drawn square", {.prompts = {"a"}, .size = "512x512"}, {"http://127.0.0.1:9/seed/0/1024/1024"}},
      {"six prompts give four", {.prompts = {"a", "b", "c", "d", "e", "f"}},
       {"http://127.0.0.1:9/seed/0/1024/1024", "http://127.0.0.1:9/seed/1/1024/1024",
        "http://127.0.0.1:9/seed/2/1024/1024", "http://127.0.0.1:9/seed/3/1024/1024"}},
  };
  for (const auto& c : cases) {
    auto items = Items(c.in);
    EXPECT_EQ(Links(items), c.links) << c.name;
    for (const auto& item : items) EXPECT_EQ(item.image_id, "") << c.name;
  }
  // The requests of all cases add up in one engine, so this single check covers the whole table.
  EXPECT_TRUE(engine_->requests.empty());
}

TEST_F(ImageDesignerTest, PlaceholderAnswerKeepsTheDefaultsAndEscapes) {
  engine_->installed = false;
  testkit::LogCapture logs;
  // The size is not one of the known ones. The link falls back to 1024x1024, yet the answer
  // repeats "512x512" as it was asked for.
  ToolResponse resp = Run({.prompts = {"a <red> & blue fox"}, .size = "512x512"});
  EXPECT_FALSE(resp.is_error);
  EXPECT_EQ(resp.content,
            R"([{"prompt":"a \u003cred\u003e \u0026 blue fox","previewUrl":"http://127.0.0.1:9/seed/0/1024/1024",)"
            R"("quality":"standard","size":"512x512","style":"vivid"}])");
  // The whole log is compared, so an additional message fails the test. The prompt appears here
  // unescaped, unlike in the JSON.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "⚠️  Stable Diffusion not available, using placeholder images",
                                 "🎨 Generated placeholder for: a <red> & blue fox",
                                 "🖼️  Generated 1 images",
                             }));
}

TEST_F(ImageDesignerTest, NoPromptsIsTheOnlyRefusal) {
  // The refusal is a response with is_error set, not a failed Result, so the check inside Run
  // still passes.
  ToolResponse resp = Run({});
  EXPECT_TRUE(resp.is_error);
  EXPECT_EQ(resp.content, "at least one prompt is required");
}

// Drawing needs a non-empty model list from the engine and then a usable file in the models
// folder. The first two cases stop at the list and the third at the folder, which has a log
// message of its own.
TEST_F(ImageDesignerTest, WithoutAModelEveryImageIsAPlaceholder) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* logged;
  } cases[] = {
      {"engine lists no model", [&] { engine_->models = std::vector<std::string>{}; },
       "⚠️  Stable Diffusion not available, using placeholder images"},
      {"engine cannot list models", [&] { engine_->models = base::Fail("failed to read models directory: x"); },
       "⚠️  Stable Diffusion not available, using placeholder images"},
      {"no model file in the folder", [&] { std::filesystem::remove_all(models_); },
       "⚠️  No SD model found, using placeholder images"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a message from an earlier one cannot satisfy the check
    // below.
    testkit::LogCapture logs;
    // Only the engine's list is restored between cases. The folder removed by the last case stays
    // gone, so a case that needs a model file has to come before it.
    engine_->models = std::vector<std::string>{"model"};
    c.setup();
    // One seed for two prompts: the first link carries 9, the second falls back to its index, 1.
    auto items = Items({.prompts = {"a", "b"}, .seeds = {9}});
    EXPECT_EQ(Links(items), (std::vector<std::string>{"http://127.0.0.1:9/seed/9/1024/1024",
                                                      "http://127.0.0.1:9/seed/1/1024/1024"}))
        << c.name;
    EXPECT_THAT(logs.messages(), Contains(c.logged)) << c.name;
  }
  EXPECT_TRUE(engine_->requests.empty());
}

// In name order the search passes over 0.gguf (a folder), a.CKPT (wrong case) and a.txt (no model)
// and stops at b.safetensors. The same service sees the removals that follow, so the folder is
// read again on each call. A folder without a usable file and a missing folder give the same
// answer.
TEST_F(ImageDesignerTest, ChoosesTheFirstModelFileByName) {
  ImageDesignerService service(Options());
  EXPECT_EQ(service.GetFirstAvailableModel(), (models_ / "b.safetensors").string());
  std::filesystem::remove(models_ / "b.safetensors");
  EXPECT_EQ(service.GetFirstAvailableModel(), (models_ / "c.pt").string());
  std::filesystem::remove(models_ / "c.pt");
  EXPECT_EQ(service.GetFirstAvailableModel(), "");
  std::filesystem::remove_all(models_);
  EXPECT_EQ(service.GetFirstAvailableModel(), "");
}

TEST_F(ImageDesignerTest, DrawsEachPromptWithItsOptions) {
  testkit::LogCapture logs;
  auto items = Items({.prompts = {"a fox", "an owl", "a hare"}, .quality = "hd", .style = "natural",
                      .seeds = {0, 42, -1}});
  // Asserted rather than expected, since the loop below indexes three requests.
  ASSERT_EQ(engine_->requests.size(), 3u);
  const std::string out_dir = (dir_ / "outputs" / "stable-diffusion").string();
  // Seed 0 at index 0 becomes the clock's value, 42 is passed on, and -1 at index 2 becomes the
  // clock's value plus 2. Adding the index keeps images drawn at the same instant from sharing a
  // seed.
  const std::int64_t want_seeds[] = {kNowNs + 0, 42, kNowNs + 2};  // 0 and below: the time-based seed
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = engine_->requests[i];
    EXPECT_EQ(r.model_path, (models_ / "b.safetensors").string());
    // Ids are handed out in prompt order, and the id is both the file's name and the image id of
    // the answer.
    EXPECT_EQ(r.output_path, out_dir + "/00000000-0000-4000-8000-00000000000" + std::to_string(i) + ".png");
    // "hd" together with "natural" gives 30 steps and three extra words at the front of the
    // negative prompt. The defaults test shows 20 steps and the list without them.
    EXPECT_EQ(r.negative_prompt, "cartoon, anime, illustration, ugly, blurry, low quality, distorted");
    EXPECT_EQ(r.steps, 30);
    EXPECT_EQ(r.width, 1024);
    EXPECT_EQ(r.height, 1024);
    EXPECT_EQ(r.seed, want_seeds[i]) << i;
    EXPECT_EQ(r.size, "");
    EXPECT_EQ(r.quality, "");
    EXPECT_EQ(r.model, "");
  }
  EXPECT_EQ(engine_->requests[0].prompt, "a fox");

  // The preview holds the file's bytes themselves, so the answer can be shown without access to
  // the output folder.
  const std::string url = "data:image/png;base64," + base::Base64Encode(engine_->bytes);
  ASSERT_EQ(items.size(), 3u);
  // A drawn image has the imageId key that placeholders leave out.
  EXPECT_EQ(base::ToJsonText(items[0]),
            R"({"prompt":"a fox","previewUrl":")" + url +
                R"(","imageId":"00000000-0000-4000-8000-000000000000","quality":"hd","size":"1024x1024","style":"natural"})");
  EXPECT_EQ(items[2].image_id, "00000000-0000-4000-8000-000000000002");
  EXPECT_TRUE(std::filesystem::exists(out_dir + "/00000000-0000-4000-8000-000000000001.png"))
      << "drawn images stay in the output folder";
  EXPECT_THAT(logs.messages(), Contains("🎨 Using Stable Diffusion: b.safetensors"));
  // The log counts from one, so the prompt at index 1 is image 2 of 3.
  EXPECT_THAT(logs.messages(), Contains("🖼️  Generating image 2/3: an owl"));
  EXPECT_THAT(logs.messages(), Contains("✅ Generated image: 00000000-0000-4000-8000-000000000001"));
}

TEST_F(ImageDesignerTest, DefaultsAskForTwentyStepsAndThePlainNegativePrompt) {
  testkit::LogCapture logs;
  // Sixty characters are more than the log shows: it cuts the prompt to fifty and adds three dots.
  // The wide size checks that width and height reach the engine unswapped.
  auto items = Items({.prompts = {std::string(60, 'x')}, .size = "1792x1024"});
  ASSERT_EQ(engine_->requests.size(), 1u);
  EXPECT_EQ(engine_->requests[0].steps, 20);
  EXPECT_EQ(engine_->requests[0].negative_prompt, "ugly, blurry, low quality, distorted");
  EXPECT_EQ(engine_->requests[0].width, 1792);
  EXPECT_EQ(engine_->requests[0].height, 1024);
  ASSERT_EQ(items.size(), 1u);
  // The input set neither field; the answer names the values the tool filled in.
  EXPECT_EQ(items[0].quality, "standard");
  EXPECT_EQ(items[0].style, "vivid");
  EXPECT_THAT(logs.messages(), Contains("🖼️  Generating image 1/1: " + std::string(50, 'x') + "..."));
}

// A failing image becomes a placeholder numbered by its index, whatever seed it carried,
// and the others are still drawn.
TEST_F(ImageDesignerTest, FailedImagesBecomePlaceholders) {
  testkit::LogCapture logs;
  // The two middle prompts make the fake engine misbehave. Their seeds, 6 and 7, must not appear:
  // the links carry the indexes 1 and 2.
  auto items = Items({.prompts = {"a fox", "no file", "fails", "an owl"}, .seeds = {5, 6, 7, 8}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].image_id, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(items[1].preview_url, "http://127.0.0.1:9/seed/1/1024/1024");
  EXPECT_EQ(items[1].image_id, "");
  EXPECT_EQ(items[2].preview_url, "http://127.0.0.1:9/seed/2/1024/1024");
  // A failed draw still uses up its id, so the fourth image has the fourth id.
  EXPECT_EQ(items[3].image_id, "00000000-0000-4000-8000-000000000003");
  const std::string out_dir = (dir_ / "outputs" / "stable-diffusion").string();
  EXPECT_THAT(logs.messages(),
              Contains("⚠️  Output image not found: " + out_dir + "/00000000-0000-4000-8000-000000000001.png"));
  EXPECT_THAT(logs.messages(), Contains("⚠️  SD generation failed: remote generator refused"));
}

TEST_F(ImageDesignerTest, UnreadableOutputBecomesAPlaceholder) {
  // A folder where the image should be: it exists, but cannot be read as a file.
  std::filesystem::create_directories(dir_ / "outputs" / "stable-diffusion" /
                                      "00000000-0000-4000-8000-000000000000.png");
  testkit::LogCapture logs;
  engine_->bytes.clear();
  ImageDesignerService service(Options());
  // The first id handed out matches the folder's name. For this prompt the fake engine reports
  // success without touching the path, so the folder is still there when the tool tries to read
  // it.
  auto items = service.Text2Image(base::Ctx::Background(), {"no file"}, "", "", "", {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].preview_url, "http://127.0.0.1:9/seed/0/1024/1024");
  bool logged = false;
  // Only the start of the message is compared, because the rest depends on the read error.
  for (const auto& m : logs.messages()) logged |= m.starts_with("⚠️  Failed to read output image: ");
  EXPECT_TRUE(logged);
}

TEST_F(ImageDesignerTest, InfoMatchesTheCatalogue) {
  ToolRegistry registry;
  ASSERT_TRUE(RegisterImageDesigner(registry, Options()));
  auto tool = registry.Get(kText2ImageTool);
  ASSERT_NE(tool, nullptr);
  ToolInfo info = tool->Info();
  EXPECT_EQ(info.description,
            "Create images from text prompts using AI image generation. Generate up to 4 diverse images based on the "
            "description.");
  EXPECT_FALSE(info.parallel);
  // Compares the parameter schema as text, so a new, renamed or retyped input field shows up here.
  EXPECT_EQ(base::Dump(base::ToJson(info.parameters)),
            R"({"prompts":{"items":{"type":"string"},"type":"array"},"quality":{"type":"string"},)"
            R"("seeds":{"items":{"type":"integer"},"type":"array"},"size":{"type":"string"},"style":{"type":"string"}})");
  // Must hold before the optional is dereferenced below.
  ASSERT_TRUE(info.required);
  EXPECT_EQ(*info.required, std::vector<std::string>{"prompts"});
}

TEST(ImageEngineTest, TheDefaultEngineHasNoInstallationInAnEmptyDataFolder) {
  testkit::TempDir dir{"designer-empty"};
  // Set before the engine is made, so that its lookups go to the empty folder. The base belongs to
  // the process rather than to this test, and a test that relies on it sets its own.
  paths::SetBase((dir.path() / "data").string());
  auto engine = NewEngine(nullptr);
  EXPECT_FALSE(engine->IsStableDiffusionInstalled());
  auto models = engine->CheckInstalledModels();
  // A failure and an empty list are equally good: the designer answers with placeholders for both.
  EXPECT_TRUE(!models || models->empty());
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::imagedesigner

namespace pelto::orvane::tools::builtin::imagedesigner {
namespace {

// The tool's own engine is the image generation services' one: with the program unpacked
// from a release archive and a model file present it draws through the remote generators
// (here the Gemini fake); without a model it answers with placeholders.
TEST(ImageDesignerRealEngineTest, DrawsThroughTheRemoteGeneratorsWhenInstalled) {
  namespace fs = std::filesystem;
  testkit::TempDir dir{"designer-engine"};
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "designer";
  testkit::FakeServer gemini;
  // The nesting follows Gemini's reply: candidates, then content, then parts, with the image as
  // base64 in inlineData.
  base::Json parts = base::Json::array(
      {base::Json{{"inlineData", {{"mimeType", "image/png"}, {"data", base::Base64Encode(png)}}}}});
  gemini.Script("POST", "/v1beta/models/gemini-2.5-flash-image:generateContent",
                {testkit::Reply{.body = base::Dump(base::Json{
                                    {"candidates", base::Json::array({base::Json{{"content", {{"parts", parts}}}}})}})}});
  // The base URL leads the remote generator to the fake server instead of the public service.
  const auto settings = std::make_shared<const ::pelto::builtin::Settings>(::pelto::builtin::Settings::FromJson(
      {{"gemini_base_url", gemini.Url("/")}, {"gemini_api_keys", base::Json::array({"k"})}, {"placeholder_image_base_url", ""}}));
  // Has to come before the paths below are asked for, since they lie under this base.
  paths::SetBase((dir.path() / "data").string());

  // The program, unpacked from a release archive as the installation does.
  const auto archive = dir.path() / "sd-linux.zip";
  ASSERT_TRUE(unpack::testing::WriteArchive(archive, {{.name = "build/bin/sd", .content = "#!/bin/sh\n", .mode = 0755}}));
  // Used for unpacking alone. The tool under test makes an engine of its own, and the two meet
  // only through the files on disk.
  auto installer = stablediffusion::NewEngine(stablediffusion::OptionsFromSettings(settings));
  fs::create_directories(paths::StableDiffusionBin());
  auto extracted = installer->ExtractBinary(archive.string(), paths::StableDiffusionBin());
  ASSERT_TRUE(extracted) << extracted.error().message();
  fs::create_directories(paths::Models());
  // The content is no real model; the file has to exist under a known extension.
  std::ofstream(fs::path(paths::Models()) / "sd-turbo.gguf") << "weights";

  // No engine, models folder, clock or id source is given, so the tool uses its defaults. The
  // model must therefore lie in paths::Models().
  ImageDesignerService tool(ImageDesignerOptions{.output_dir = (dir.path() / "out").string(), .settings = settings});
  // Stops here if the installation was not recognised, instead of failing later on a placeholder
  // link.
  ASSERT_TRUE(tool.IsAvailable());
  auto items = tool.Text2Image(base::Ctx::Background(), {"a cat"}, "", "1024x1024", "", {});
  ASSERT_EQ(items.size(), 1u);
  // The bytes went from the server's reply through the output file into the preview, and must be
  // unchanged.
  EXPECT_EQ(items[0].preview_url, "data:image/png;base64," + base::Base64Encode(png));
  EXPECT_FALSE(items[0].image_id.empty());
  ASSERT_EQ(gemini.Requests().size(), 1u);

  // The program stays installed, so the second service differs from the first in the missing model
  // alone.
  fs::remove(fs::path(paths::Models()) / "sd-turbo.gguf");
  ImageDesignerService without_model(
      ImageDesignerOptions{.output_dir = (dir.path() / "out").string(), .settings = settings});
  auto placeholders = without_model.Text2Image(base::Ctx::Background(), {"a dog"}, "", "1024x1024", "", {});
  ASSERT_EQ(placeholders.size(), 1u);
  // With 0 as its position rfind looks at the start of the string only, so npos means that the
  // link is not a data URL.
  EXPECT_EQ(placeholders[0].preview_url.rfind("data:", 0), std::string::npos) << placeholders[0].preview_url;
  EXPECT_TRUE(placeholders[0].image_id.empty());
  // Still the one request from the first run: the placeholder was made without asking the server.
  EXPECT_EQ(gemini.Requests().size(), 1u);
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::imagedesigner
