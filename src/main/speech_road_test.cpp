// The road of speech input through the real bridge: the page starts and stops a
// recording (the real ffmpeg on its test source, slowed to real time as a microphone
// is) and hands the file to the transcription service, which reads it with the fake
// speech library and a model fetched from a fake hub.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "app/context.h"
#include "audio_recorder/audio_recorder.h"
#include "base/encoding.h"
#include "base/process.h"
#include "main/internal/startup.h"
#include "main/testing/page.h"
#include "speechlib/testing/shim.h"
#include "tarvik/tarvik.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"
#include "whisper/whisper.h"

namespace pelto::main {
namespace {

namespace fs = std::filesystem;

TEST(SpeechRoadTest, ARecordingFromThePageIsTranscribed) {
  testkit::TempDir dir{"speech-road"};
  const base::Ctx ctx = base::Ctx::Background();

  // The transcription service over the fake library and a scripted model.
  const std::string lib_dir = (dir / "whisper-lib").string();
  auto shim = speechlib::testing::Shim::Install(lib_dir);
  ASSERT_TRUE(shim) << shim.error().message();
  std::ifstream lib((*shim)->path(), std::ios::binary);
  auto hash = tarvik::NewSHA256();
  hash->Write(std::string(std::istreambuf_iterator<char>(lib), {}));
  const std::string model = "segment 0 100 0 - | open the pod bay doors |\n";
  testkit::FakeServer hub;
  hub.Script("GET", "/acme/whisper.cpp/resolve/main/ggml-tiny.bin", {testkit::Reply{.body = model}});
  whisperapp::Environment env;
  env.models = whisperapp::StandardModels(hub.Url(), "acme");
  env.models[0].size = static_cast<std::int64_t>(model.size());
  env.models_root = (dir / "models").string();
  env.hub = hub.Url();
  env.library_sha256 = base::HexEncode(hash->Sum());
  auto whisper = whisper::Service::New(
      {.lib_dir = lib_dir, .models_dir = (dir / "models" / "whisper").string(), .setup = env, .temp_dir = dir.string()});
  ASSERT_TRUE(whisper) << whisper.error().message();
  ASSERT_TRUE((*whisper)->DownloadModel(ctx, "tiny"));

  auto ffmpeg = base::FindProgram("ffmpeg", "/usr/bin:/usr/local/bin:/bin");
  ASSERT_TRUE(ffmpeg) << "ffmpeg is installed by scripts/setup";
  app::Context app_ctx;
  app_ctx.whisper_service = *whisper;
  app_ctx.audio_recorder = audio_recorder::AudioRecorderService::New({
      .search_path = fs::path(*ffmpeg).parent_path().string(),
      .fixed_places = {},
      .home = dir.string(),
      .input_format = "lavfi",
      .device = "sine=frequency=440:sample_rate=16000,arealtime",
      .temp_dir = dir.string(),
  });
  app_ctx.audio_recorder->InitializeTools(ctx);

  Desktop d;
  shell::AppOptions options;
  options.address = "127.0.0.1:0";
  options.headless = true;
  options.data_dir = (dir / "data").string();
  d.app = CreateDesktopApp(app_ctx, d, std::move(options));
  RegisterAgentServices(*d.app, app_ctx, d);
  ASSERT_TRUE(d.app->Start());
  const std::string url = d.app->Url();
  auto events = testing::PageEvents(url);
  auto result = [&](std::string_view method, const std::string& args) -> base::Json {
    auto reply = testing::Call(url, method, args);
    auto json = base::ParseJson(reply.body);
    if (reply.status != 200 || !json || !json->contains("result")) {
      ADD_FAILURE() << method << ": " << reply.status << " " << reply.body;
      return nullptr;
    }
    return (*json)["result"];
  };

  const auto began = std::chrono::steady_clock::now();
  const base::Json path = result("pelto/audio_recorder.AudioRecorderService.StartRecording", "[]");
  ASSERT_TRUE(path.is_string());
  EXPECT_EQ(testing::NextPayload(*events, "audio:recording:started"), path);
  // ffmpeg makes the output file once its input runs; on a loaded machine that may take
  // longer than the recording, so its length counts from then. (It writes the samples
  // only in large blocks, so the file's size says nothing sooner.)
  const fs::path recording = path.get<std::string>();
  for (int i = 0; i < 3000 && !fs::exists(recording); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the recording's length
  EXPECT_EQ(result("pelto/audio_recorder.AudioRecorderService.StopRecording", "[]"), path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(testing::NextPayload(*events, "audio:recording:stopped"), path);

  const base::Json text = result("pelto/whisper.Service.Transcribe", base::Dump(base::Json::array({"tiny", path})));
  ASSERT_TRUE(text.is_string()) << base::Dump(text);
  EXPECT_NE(text.get<std::string>().find("open the pod bay doors"), std::string::npos) << text;

  // The library heard the recording: 16 kHz samples, as long as the recording ran, of a
  // tone that swings both ways.
  const auto heard = (*shim)->Read();
  EXPECT_EQ(heard.transcribe_calls, 1);
  EXPECT_GT(heard.samples, 1600u);
  EXPECT_LT(static_cast<double>(heard.samples), (seconds + 0.25) * 16000);
  EXPECT_LT(heard.min_sample, -0.1f);
  EXPECT_GT(heard.max_sample, 0.1f);
  d.app.reset();
}

}  // namespace
}  // namespace pelto::main
