/*
 * Runs the service against a fake speech library whose behaviour is scripted by the contents of
 * the model file, with real ffmpeg converting a generated tone. The fixture installs the fake,
 * pins its digest and hands out options that each test bends before making a service. Tests then
 * compare the returned text or error with what the fake recorded: thread count, flags, samples and
 * call counts. Concurrency is steered by a "hold" script that parks a transcription inside the
 * library until the test releases it, so order does not depend on sleeps.
 */
#include "whisper/whisper.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/process.h"
#include "binder/binder.h"
#include "speechlib/speechlib.h"
#include "speechlib/testing/shim.h"
#include "tarvik/tarvik.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::whisper {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using speechlib::testing::Shim;

// Reads the bytes unchanged, which the digest needs; a file that cannot be opened gives an empty
// string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Creates missing parent folders and replaces earlier contents, so a test can rewrite a model's
// script at will.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
std::string Sha256Hex(const std::string& data) {
  auto h = tarvik::NewSHA256();
  h->Write(data);
  return base::HexEncode(h->Sum());
}

// Writes a sine tone with the ffmpeg on this process's PATH. It returns void because the ASSERT
// macros need that.
void Generate(const std::string& out, double seconds) {
  auto run = base::RunProcess(
      base::Ctx::Background(),
      {.args = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                fmt::format("sine=frequency=440:sample_rate=44100:duration={}", seconds), out}});
  // Two separate failures: the program could not be run at all, or it ran and reported an error.
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->Check("ffmpeg")) << run->error_output;
}

// A search path holding a link to the machine's ffmpeg.
std::string FfmpegFolder(const testkit::TempDir& dir) {
  auto real = base::FindProgram("ffmpeg", std::getenv("PATH") ? std::getenv("PATH") : "");
  EXPECT_TRUE(real);
  // Linking into a folder of its own keeps the search path down to ffmpeg alone, independent of
  // where the machine keeps it.
  fs::create_symlink(*real, dir.path() / "ffmpeg");
  return dir.path().string();
}

// A data directory with the fake library in the library folder, a table of small models
// and a recording to transcribe.
class ServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    lib_dir_ = (data_.path() / "libraries" / "whisper").string();
    models_root_ = (data_.path() / "models").string();
    // The fake goes in first because its file is what gets hashed below; the digest has to
    // describe the very file the service will find.
    auto shim = Shim::Install(lib_dir_);
    ASSERT_TRUE(shim) << shim.error().message();
    shim_ = std::move(*shim);
    digest_ = Sha256Hex(ReadFile(shim_->path()));
    recording_ = (data_.path() / "rec.wav").string();
    // Half a second at 44100 Hz, so the service has a real conversion to do before the library
    // receives samples.
    Generate(recording_, 0.5);
    bin_ = FfmpegFolder(bin_dir_);
  }

  // Options for a service that works as given. Tests change one field and pass the result to Make,
  // so each failure has a single cause.
  ServiceOptions Opts() const {
    whisperapp::Environment env;
    env.models = whisperapp::StandardModels("http://hub.test", "acme");
    // Shrinks the expected size so that a 100-byte file counts as a complete model and a 99-byte
    // one does not.
    for (auto& m : env.models) m.size = 100;
    env.models_root = models_root_;
    env.hub = "http://hub.test";
    env.library_sha256 = digest_;
    return {.lib_dir = lib_dir_,
            .models_dir = (fs::path(models_root_) / "whisper").string(),
            .setup = env,
            .search_path = bin_,
            .temp_dir = tmp_.path().string()};
  }
  // A failed New is recorded as a test failure and returned as null, so tests that use the result
  // assume creation succeeded.
  std::shared_ptr<Service> Make(ServiceOptions o) const {
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  std::shared_ptr<Service> Make() const { return Make(Opts()); }
  std::string ModelFile(const std::string& name) const {
    // Follows the layout the setup resolves names to: "base" becomes
    // acme/whisper.cpp/ggml-base.bin under the models root.
    return (fs::path(models_root_) / "acme" / "whisper.cpp" / ("ggml-" + name + ".bin")).string();
  }
  // The text written is no real model but the commands the fake library obeys: "segment" lines
  // yield text, "load 5" and "transcribe 1" fail those steps, "hold" parks the call.
  void Model(const std::string& name, const std::string& script) const { WriteFile(ModelFile(name), script); }

  // The folders are declared before shim_, so the shim is destroyed while its files still exist.
  testkit::TempDir data_{"data"};
  testkit::TempDir tmp_{"tmp"};
  testkit::TempDir bin_dir_{"bin"};
  std::string lib_dir_, models_root_, digest_, recording_, bin_;
  std::unique_ptr<Shim> shim_;
};

TEST_F(ServiceTest, NewServiceCreatesItsFolders) {
  auto o = Opts();
  o.lib_dir = (data_.path() / "a" / "b").string();
  o.models_dir = (data_.path() / "c" / "d").string();
  auto s = Make(o);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(fs::is_directory(o.lib_dir));
  EXPECT_TRUE(fs::is_directory(o.models_dir));
  EXPECT_EQ(s->GetModelsDirectory(), o.models_dir);

  // A regular file stands where a parent folder is needed, so creation fails whatever rights the
  // test runs with.
  WriteFile(data_.path() / "file", "x");
  o.lib_dir = (data_.path() / "file" / "lib").string();
  auto lib = Service::New(o);
  ASSERT_FALSE(lib);
  EXPECT_THAT(lib.error().message(), ::testing::StartsWith("failed to create lib directory: "));
  // The library folder is made valid again, so the second error can come from the models folder
  // alone.
  o.lib_dir = (data_.path() / "lib2").string();
  o.models_dir = (data_.path() / "file" / "models").string();
  auto models = Service::New(o);
  ASSERT_FALSE(models);
  EXPECT_THAT(models.error().message(), ::testing::StartsWith("failed to create models directory: "));
}

TEST_F(ServiceTest, TranscribesARecording) {
  // Two segments with stray spaces around the first text; the answer has neither the leading space
  // nor a doubled one.
  Model("base", "segment 0 100 0 1,2 | Hello |\nsegment 100 200 0 - |world.|\n");
  auto s = Make();
  auto text = s->Transcribe(base::Ctx::Background(), "base", recording_);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Hello world.");
  auto r = shim_->Read();
  EXPECT_EQ(std::string(r.model), ModelFile("base"));
  EXPECT_EQ(r.threads, 4u);
  // 0.5 s of audio arriving as 8000 samples means 16000 per second, so the 44100 Hz recording was
  // resampled on the way.
  EXPECT_EQ(r.samples, 8000u);
  // The conversion's working folder is gone once the call has returned.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// Runs each failure through both entry points. The expected texts are equal except for a missing
// model file, which Transcribe finds itself and TranscribeWithOptions leaves to the load.
TEST_F(ServiceTest, FailuresKeepTheirTexts) {
  struct Case {
    const char* name;
    // Gets the fixture to write model files and the options to alter, both before the service is
    // made.
    std::function<void(ServiceTest&, ServiceOptions&)> arrange;
    std::string model;
    std::string transcribe;     // Transcribe's error
    std::string with_options;   // TranscribeWithOptions' error
  };
  const std::string missing = ModelFile("tiny");
  const Case cases[] = {
      {"unknown model", [](auto&, auto&) {}, "huge", "model not found: unknown model: huge",
       "model not found: unknown model: huge"},
      {"no model file", [](auto&, auto&) {}, "tiny",
       "model file not found at " + missing + ". Run setup to download models",
       "failed to load model: failed to load Whisper transcription model from " + missing},
      {"no library",
       [](ServiceTest& t, ServiceOptions& o) {
         // New creates this folder but puts nothing in it, so the library is what is missing.
         o.lib_dir = (t.data_.path() / "empty-lib").string();
         // The model file must exist, or Transcribe would stop at its own file check and not reach
         // the library.
         t.Model("base", "");
       },
       "base",
       "failed to create whisper instance: no suitable whisper library found in " + (data_.path() / "empty-lib").string() +
           ". Download the library first or provide a valid path",
       "failed to create whisper instance: no suitable whisper library found in " + (data_.path() / "empty-lib").string() +
           ". Download the library first or provide a valid path"},
      {"a library that fails its digest",
       [](ServiceTest& t, ServiceOptions& o) {
         // 64 characters have the length of a SHA-256 in hex, so this is a mismatch and not an
         // absent digest, which the next case covers.
         o.setup->library_sha256 = std::string(64, 'a');
         t.Model("base", "");
       },
       "base", "failed to create whisper instance: speech library checksum mismatch",
       "failed to create whisper instance: speech library checksum mismatch"},
      {"no digest configured",
       [](ServiceTest& t, ServiceOptions& o) {
         o.setup->library_sha256 = "";
         t.Model("base", "");
       },
       "base", "failed to create whisper instance: no speech library digest is configured",
       "failed to create whisper instance: no speech library digest is configured"},
      {"a failing load", [](ServiceTest& t, ServiceOptions&) { t.Model("base", "load 5\n"); }, "base",
       "failed to load model: failed to load Whisper transcription model from " + ModelFile("base"),
       "failed to load model: failed to load Whisper transcription model from " + ModelFile("base")},
      {"a failing transcription", [](ServiceTest& t, ServiceOptions&) { t.Model("base", "transcribe 1\n"); }, "base",
       "transcription failed: failed Transcribe execution", "transcription failed: failed Transcribe execution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the models written by earlier cases; otherwise a leftover script could change the
    // next case's error.
    fs::remove_all(fs::path(models_root_) / "acme");
    auto o = Opts();
    c.arrange(*this, o);
    auto s = Make(o);
    shim_->Reset();
    auto a = s->Transcribe(base::Ctx::Background(), c.model, recording_);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.transcribe);
    auto b = s->TranscribeWithOptions(base::Ctx::Background(), c.model, recording_, {});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.with_options);
  }
  // Checked after all cases, so it covers the failing transcription too: errors leave no working
  // folder behind.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// Checks both what the fake library received and the text that came back, so an option lost on the
// way is noticed even when the text is unaffected.
TEST_F(ServiceTest, OptionsOfTheirTypeReachTheLibrary) {
  // The first segment carries a speaker-turn flag of 1. It shows in the answer just when diarize
  // is on: "a [SPEAKER_TURN] b" instead of "a b".
  Model("base", "segment 0 1 1 - | a|\nsegment 1 2 0 - | b|\n");
  struct Case {
    const char* name;
    Options options;
    unsigned threads;
    std::string language, prompt;
    int translate, diarize;
    std::string text;
  };
  const Case cases[] = {
      {"defaults", {}, 4, "", "", 0, 0, "a b"},
      {"an integer thread count", {{"threads", std::int64_t{2}}}, 2, "", "", 0, 0, "a b"},
      {"a double thread count is ignored", {{"threads", 2.0}}, 4, "", "", 0, 0, "a b"},
      {"texts and flags",
       {{"language", std::string("de")}, {"prompt", std::string("Namen")}, {"translate", true}, {"diarize", true}},
       4, "de", "Namen", 1, 1, "a [SPEAKER_TURN] b"},
      {"values of other types take the defaults",
       {{"language", std::int64_t{1}}, {"prompt", true}, {"translate", std::string("yes")}, {"diarize", 1.0}},
       4, "", "", 0, 0, "a b"},
  };
  // One service serves every case, so the later default rows also show that no option carries over
  // from an earlier call.
  auto s = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = s->TranscribeWithOptions(base::Ctx::Background(), "base", recording_, c.options);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
    auto r = shim_->Read();
    EXPECT_EQ(r.threads, c.threads);
    EXPECT_EQ(std::string(r.language), c.language);
    EXPECT_EQ(std::string(r.prompt), c.prompt);
    EXPECT_EQ(r.translate, c.translate);
    EXPECT_EQ(r.diarize, c.diarize);
  }
}

TEST_F(ServiceTest, FixedAnswersAndDependencyStatus) {
  auto s = Make();
  EXPECT_EQ(s->GetRecommendedModel(), "base");
  EXPECT_EQ(s->GetVersion(), "sonavox");
  EXPECT_EQ(s->GetFFmpegVersion(), "unknown");
  EXPECT_EQ(s->GetFFmpegPath(), "");
  // Close comes in the middle on purpose: the calls after it on the same service must still work.
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(s->GetAvailableModels().size(), 12u);
  EXPECT_EQ(s->GetAvailableModels().back(), "large-v3-turbo");
  EXPECT_THAT(s->ListModels().value(), IsEmpty());
  Model("base", std::string(100, 'x'));
  Model("tiny", std::string(99, 'x'));
  // Listing goes by the file being there, so the 99-byte "tiny" appears, while IsModelDownloaded
  // below also weighs the size of 100 and refuses it.
  EXPECT_THAT(s->ListModels().value(), ElementsAre("base", "tiny"));
  EXPECT_TRUE(s->IsModelDownloaded("base"));
  EXPECT_FALSE(s->IsModelDownloaded("tiny"));

  struct Case {
    const char* name;
    bool library, ffmpeg;
    const char* json;
  };
  // The expected JSON has its keys in alphabetical order, as the status is built from sorted maps;
  // "path" and "version" stay the same when ffmpeg is absent.
  const Case cases[] = {
      {"both", true, true,
       R"({"ffmpeg":{"installed":true,"path":"","version":"unknown"},"whisper":{"installed":true,"version":"sonavox"}})"},
      {"neither", false, false,
       R"({"ffmpeg":{"installed":false,"path":"","version":"unknown"},"whisper":{"installed":false,"version":"sonavox"}})"},
  };
  testkit::TempDir empty("empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Opts();
    // The folder will be created by New, so "not installed" here means a folder without the
    // library file.
    if (!c.library) o.lib_dir = (data_.path() / "no-lib").string();
    if (!c.ffmpeg) o.search_path = empty.path().string();
    auto svc = Make(o);
    EXPECT_EQ(svc->IsWhisperInstalled(), c.library);
    EXPECT_EQ(base::Dump(base::ToJson(svc->GetDependencyStatus())), c.json);
  }
}

TEST_F(ServiceTest, TheLibraryCountsAsInstalledOnlyWhenItPassesItsDigest) {
  auto s = Make();
  // This success is remembered by `s`, which the changed file further down has to overcome.
  EXPECT_TRUE(s->IsWhisperInstalled());
  auto o = Opts();
  o.setup->library_sha256 = std::string(64, 'b');
  // A new service starts with no remembered check, so the success of `s` does not carry over to
  // it.
  EXPECT_FALSE(Make(o)->IsWhisperInstalled());
  o.setup->library_sha256 = "";
  EXPECT_FALSE(Make(o)->IsWhisperInstalled());
  // A file changed after a check is checked again.
  const std::string lib = (fs::path(lib_dir_) / speechlib::kLibraryName).string();
  const std::string bytes = ReadFile(lib);
  fs::remove(lib);  // the test's handle keeps the mapped library alive
  // The added bytes change the size, so the remembered stamp no longer fits even if both writes
  // share a modification time.
  WriteFile(lib, bytes + "tampered");
  EXPECT_FALSE(s->IsWhisperInstalled());
  // An empty script is enough: the model file has to exist for the call to get as far as the
  // library check.
  Model("base", "");
  EXPECT_EQ(s->Transcribe(base::Ctx::Background(), "base", recording_).error().message(),
            "failed to create whisper instance: speech library checksum mismatch");
}

TEST_F(ServiceTest, FfmpegIsLookedForOnTheSearchPath) {
  testkit::TempDir plain("plain");
  // A file with the right name but, after the mode change below, without execute permission; the
  // name alone must not count.
  WriteFile(plain.path() / "ffmpeg", "#!/bin/sh\n");
  ::chmod((plain.path() / "ffmpeg").c_str(), 0644);
  testkit::TempDir empty("empty");
  const std::pair<std::string, bool> cases[] = {
      {bin_, true}, {plain.path().string(), false}, {empty.path().string(), false}};
  for (const auto& [path, found] : cases) {
    auto o = Opts();
    o.search_path = path;
    EXPECT_EQ(Make(o)->IsFFmpegInstalled(), found) << path;
  }
}

TEST_F(ServiceTest, InstallFfmpegOnlyTellsHow) {
  // Has to exist before the call, because the advice goes to the log while the returned error
  // stays short.
  testkit::LogCapture log;
  auto st = Make()->InstallFFmpeg();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ffmpeg installation not supported");
  EXPECT_THAT(log.messages(), ElementsAre("FFmpeg installation not supported. Please install manually: brew install "
                                          "ffmpeg (macOS) or sudo apt install ffmpeg (Linux)"));
}

// Waits until the `calls`-th transcription is held inside the library (the one before
// it has left, since the count of held ones is back to one).
void AwaitHeld(const Shim& shim, int calls) {
  // Both conditions are needed. The call count alone could be reached before the call is parked,
  // and one waiting call alone could still be the previous one.
  for (int i = 0; shim.Read().transcribe_calls != calls || shim.Waiting() != 1; ++i) {
    // Bounds the wait by turns rather than time, so a call that fails before the library ends in a
    // failure message instead of an endless loop.
    ASSERT_LT(i, 2'000'000) << "no transcription reached the library";
    std::this_thread::yield();
  }
}

// Eight threads compete for the lock while the script parks each inside the library, which gives
// any second caller ample chance to enter if the lock let it.
TEST_F(ServiceTest, TranscriptionsRunOneAtATime) {
  Model("base", "hold\nsegment 0 1 0 - |done|\n");
  auto s = Make();
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start and indexed by `i`, so each thread writes its own element and
  // no lock is needed.
  std::vector<std::string> answers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto text = s->Transcribe(base::Ctx::Background(), "base", recording_);
      answers[static_cast<std::size_t>(i)] = text ? *text : text.error().message();
    });
  }
  // Releases one call per turn: after the first is parked one release lets it out, the second
  // takes the lock and parks, and so on up to eight. Which thread is served when does not matter.
  for (int i = 0; i < kCalls; ++i) {
    AwaitHeld(*shim_, i + 1);
    shim_->Release(1);
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "done");
  auto r = shim_->Read();
  // The highest number of calls ever inside together; 2 would mean the lock had been passed.
  EXPECT_EQ(r.most_inside, 1);
  // Eight loads for eight calls on the same model show that the model is loaded afresh each time.
  EXPECT_EQ(r.load_calls, kCalls);
  EXPECT_EQ(r.transcribe_calls, kCalls);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(ServiceTest, AWaitingCallerWhoseContextEndsLeavesAtOnce) {
  Model("base", "hold\nsegment 0 1 0 - |first|\n");
  auto s = Make();
  std::string first;
  // `first` is written on this thread and read after join, so the two accesses do not overlap.
  std::thread holder([&] { first = s->Transcribe(base::Ctx::Background(), "base", recording_).value_or("error"); });
  // Without this wait the second call could win the lock and be parked itself, and its deadline
  // would not end it there.
  AwaitHeld(*shim_, 1);
  // The first call holds the lock throughout, so the second waits until its deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(50));
  auto waiting = s->Transcribe(ctx, "base", recording_);
  // The deadline has passed by now; this lets go of the context.
  cancel();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(base::kErrDeadlineExceeded)) << waiting.error().message();
  EXPECT_EQ(shim_->Read().load_calls, 1);  // the second caller loaded nothing
  shim_->Release(1);
  holder.join();
  EXPECT_EQ(first, "first");
}

// Probes the loader after each call to see whether the library is really unmapped, not merely
// closed by name.
TEST_F(ServiceTest, EachCallOpensAndFreesTheLibrary) {
  // A folder whose library nobody else holds open.
  testkit::TempDir lib("own");
  // A copy is a separate file to the loader, so the fixture's own open handle on the installed
  // fake does not keep this one mapped.
  fs::copy_file(speechlib::testing::BuiltShim(), lib.path() / speechlib::kLibraryName);
  const std::string path = (lib.path() / speechlib::kLibraryName).string();
  auto o = Opts();
  o.lib_dir = lib.path().string();
  Model("base", "segment 0 1 0 - |x|\n");
  auto s = Make(o);
  // The second turn shows that opening works again after a complete unload.
  for (int i = 0; i < 2; ++i) {
    auto text = s->Transcribe(base::Ctx::Background(), "base", recording_);
    ASSERT_TRUE(text) << text.error().message();
    // RTLD_NOLOAD loads nothing: it gives a handle if the library is still mapped and null
    // otherwise.
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded after call " << i;
  }
}

TEST_F(ServiceTest, ThePageCallsByMethodNumber) {
  Model("base", "segment 0 1 0 - |from the page|\n");
  auto s = Make();
  binder::Binder b;
  BindService(b, s.get());
  // Calls a bound method as the page does, with its arguments as a JSON array. The context is
  // passed separately, so Transcribe's array starts with the model.
  auto call = [&](const char* method, const std::string& args) {
    return b.Call(base::Ctx::Background(), binder::MethodId(std::string("pelto/whisper.Service.") + method),
                  *base::ParseJson(args));
  };
  auto models = call("GetAvailableModels", "[]");
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(models->size(), 12u);
  // "base" is listed though its script is far from 100 bytes, since listing does not weigh the
  // size.
  EXPECT_EQ(base::Dump(call("ListModels", "[]").value()), R"(["base"])");
  EXPECT_EQ(call("IsWhisperInstalled", "[]").value(), true);
  auto text = call("Transcribe", base::Dump(base::Json::array({"base", recording_})));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "from the page");
  auto with = call("TranscribeWithOptions",
                   base::Dump(base::Json::array({"base", recording_, {{"threads", 2}, {"language", "sv"}}})));
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(shim_->Read().threads, 4u);  // a JSON number is a double
  EXPECT_EQ(std::string(shim_->Read().language), "sv");
  auto failed = call("Transcribe", base::Dump(base::Json::array({"huge", recording_})));
  ASSERT_FALSE(failed);
  // The service's error text reaches the page unchanged.
  EXPECT_EQ(failed.error().message(), "model not found: unknown model: huge");

  binder::Binder absent;
  // Binding without a service still registers the methods, so the call finds its method and gets
  // an error instead of dereferencing null.
  BindService(absent, nullptr);
  auto none = absent.Call(base::Ctx::Background(), binder::MethodId("pelto/whisper.Service.IsWhisperInstalled"),
                          base::Json::array());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("is not available"));
}

}  // namespace
}  // namespace pelto::whisper
