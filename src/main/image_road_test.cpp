// The page's image road through the real bridge: start-up's own database and service
// list over a temporary data folder, the image service over an engine that finds a model
// file, the Gemini generator on a loopback fake, and a scripted title model.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/context.h"
#include "base/encoding.h"
#include "builtin/settings.h"
#include "database/service.h"
#include "image/service.h"
#include "main/internal/startup.h"
#include "main/testing/page.h"
#include "orvane/testing/scripted_model.h"
#include "paths/paths.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::main {
namespace {

namespace fs = std::filesystem;

// One CreateImage call is followed to its end: the title event, the batch row reaching success,
// the asset path in that row and the bytes served for it.
TEST(ImageRoadTest, ThePageDrawsAnImageAndTheFileServerServesIt) {
  testkit::TempDir dir{"image-road"};
  // The PNG signature followed by plain text, which is enough to compare the served file byte for
  // byte.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "road image";
  testkit::FakeServer gemini;
  base::Json parts = base::Json::array(
      {base::Json{{"inlineData", {{"mimeType", "image/png"}, {"data", base::Base64Encode(png)}}}}});
  // The page asks for the model "gemini" below, while the request is expected on the path of
  // gemini-2.5-flash-image.
  gemini.Script("POST", "/v1beta/models/gemini-2.5-flash-image:generateContent",
                {testkit::Reply{.body = base::Dump(base::Json{
                                    {"candidates", base::Json::array({base::Json{{"content", {{"parts", parts}}}}})}})}});
  // The settings are shared by the process, so the current ones are kept here for the last line to
  // put back.
  auto previous = builtin::Current();
  builtin::Install(builtin::Settings::FromJson(
      {{"gemini_base_url", gemini.Url("/")}, {"gemini_api_keys", base::Json::array({"road-key"})}}));

  fs::create_directories(dir.path() / "data");
  // The base is set before Models() is asked for and before the context opens its database, so
  // both use the temporary folder.
  paths::SetBase((dir.path() / "data").string());
  fs::create_directories(paths::Models());
  std::ofstream(fs::path(paths::Models()) / "sd-turbo.gguf") << "weights";
  auto ctx = app::NewContext();
  ASSERT_TRUE(ctx->InitDatabase());
  // The topic that the call below names as generationTopicId, and the one whose title the event
  // reports.
  ASSERT_TRUE(ctx->db->Queries().CreateGenerationTopic(base::Ctx::Background(), {.ID = "g1", .CreatedAt = 1, .UpdatedAt = 1}));

  {
    // The services hold pointers into the context, such as its tasks. The inner block makes d end
    // before ctx does.
    Desktop d;
    // Start-up's image step, without the engine's background installation.
    d.image_engine = stablediffusion::NewEngine(
        stablediffusion::EngineOptions{.models_path = paths::Models(), .settings = ctx->settings_ptr()});
    d.images = std::make_unique<image::Service>(d.image_engine, ctx->db, image::ServiceOptions{.tasks = &ctx->tasks});
    // Keeps the wait before the title short.
    d.chat_options.title_delay = std::chrono::milliseconds(1);
    shell::AppOptions options;
    // Port 0 lets the system pick a free port; the real one is read from Url() after the start.
    options.address = "127.0.0.1:0";
    options.headless = true;
    d.app = CreateDesktopApp(*ctx, d, std::move(options));
    RegisterAgentServices(*d.app, *ctx, d);
    ASSERT_TRUE(d.topics);
    auto title_model = std::make_shared<orvane::testing::ScriptedModel>();
    title_model->AddResponse(orvane::Response{.content = {orvane::TextContent{.text = "Road Fox"}}});
    // Registering the agent services fills d.topics, so the model can be set only after that. It
    // is in place before the page can make a call.
    d.topics->SetTitleModel(title_model);
    ASSERT_TRUE(d.app->Start());
    const std::string url = d.app->Url();
    // Listening starts before the call, so the title event cannot pass unseen.
    auto events = testing::PageEvents(url);

    auto reply = testing::Call(url, "pelto/image.Service.CreateImage",
                               R"([{"generationTopicId":"g1","provider":"google","model":"gemini","imageNum":1,)"
                               R"("params":{"prompt":"a fox on a road","width":1024,"height":1024}}])");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The body is checked as well as the status, so an error carried in a 200 reply does not slip
    // through.
    EXPECT_EQ(reply.body.find("\"error\""), std::string::npos) << reply.body;

    EXPECT_EQ(testing::NextPayload(*events, "generation:topic:updated"),
              (base::Json{{"topic_id", "g1"}, {"title", "Road Fox"}}));

    // The page follows the batch by reading its rows.
    base::Json row;
    // Reads the row every 20 ms for up to 30 seconds. The loop ends on any state other than
    // pending or processing, a failure included, and the assertion after it then prints the row.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto rows = base::ParseJson(
          testing::Call(url, "pelto/database/generated.Queries.ListGenerationBatchesWithGenerations", R"(["g1"])").body);
      ASSERT_TRUE(rows);
      const base::Json& list = (*rows)["result"];
      ASSERT_TRUE(list.is_array() && list.size() == 1u) << base::Dump(*rows);
      row = list[0];
      const base::Json state = row["taskState"]["String"];
      if (state != "processing" && state != "pending") break;
    }
    ASSERT_EQ(row["taskState"]["String"], "success") << base::Dump(row);
    const std::string batch = row["batchId"].get<std::string>();
    // The file name is built from the batch id and the image's index; the only image has index 0.
    const std::string path = "/files/uploads/gen_" + batch + "_0.png";
    EXPECT_NE(row["asset"]["String"].get<std::string>().find(path), std::string::npos) << base::Dump(row);

    // stoi stops at the first character that is not a digit, so what follows the port does no
    // harm. The 7 below is the length of "#token=".
    const int port = std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()));
    const std::string token = url.substr(url.find("#token=") + 7);
    // The token travels in a cookie whose name contains the port.
    auto file = shell::testing::RawRequest(
        port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: pelto_files_{}={}\r\n"
                          "Connection: close\r\n\r\n",
                          path, port, port, token));
    EXPECT_EQ(file.status, 200) << file.head;
    EXPECT_EQ(file.body, png);
    // A single request shows that the image was asked for once and that the title did not come
    // from this server.
    ASSERT_EQ(gemini.Requests().size(), 1u);
    EXPECT_EQ(gemini.Requests()[0].Header("x-goog-api-key"), "road-key");
    // The app goes first, while the other members of d and the context are still alive.
    d.app.reset();
  }
  builtin::Install(*previous);
}

}  // namespace
}  // namespace pelto::main
