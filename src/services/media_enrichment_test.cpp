// Image enrichment and video transcription over fake programs (shell scripts first on
// the search path), the real tesseract and ffmpeg, a fake vision slot and a fake speech
// service that reads the audio ffmpeg wrote.
#include "services/media_enrichment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "orvane/testing/scripted_model.h"
#include "services/file_processor.h"
#include "services/testing/ingestion_fixture.h"
#include "services/vector_search.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The languages are compared byte for byte with the fourth argument that the enrichment hands to
// tesseract. If the two differ, FakeTesseract takes its other branch for both runs and the cases
// about the first run lose their meaning.
constexpr std::string_view kLanguages = "eng+ind+jpn+chi_sim";

// Writing to an existing path replaces the program, which lets one test change a tool's behaviour
// halfway. The stream is a temporary, closed at the end of its statement; Linux refuses to execute
// a file that is still open for writing.
void WriteScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Single-quoted for sh.
std::string Quoted(std::string_view s) {
  std::string out = "'";
  // A quote inside the text closes the string, adds an escaped quote and opens the string again:
  // it's becomes 'it'\''s'. Everything else passes through untouched, since sh expands nothing
  // between single quotes.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The vision slot on demand.
class FakeVision final : public VisionSlot {
 public:
  bool loaded = false;
  std::optional<std::string> load_error{};
  base::Result<std::string> answer = std::string("A cat on a mat.");
  int loads = 0;
  int describes = 0;

  bool IsVLModelLoaded() override { return loaded; }
  base::Status LoadVLModel(std::string_view path) override {
    // Counted before the error branch, so a failed attempt shows up in loads too. The slot stays
    // unloaded on failure, while a success turns loaded on for the next IsVLModelLoaded.
    ++loads;
    EXPECT_EQ(path, "");
    if (load_error) return base::Fail(*load_error);
    loaded = true;
    return base::Ok();
  }
  base::Result<std::string> ProcessImageWithText(const base::Ctx&, const std::string&, std::string_view prompt,
                                                 int max_tokens) override {
    ++describes;
    // The request is checked inside the fake, so each case that reaches the vision slot also
    // proves the prompt and the token limit, without asserting them itself.
    EXPECT_EQ(prompt, "Describe this image in detail. Include all visible text, objects, people, colors, and layout.");
    EXPECT_EQ(max_tokens, 2048);
    return answer;
  }
};

// Its answer differs from FakeVision's sentence, so the text in the document tells which of the
// two was asked when both are present.
class FakeProvider final : public VisionProvider {
 public:
  base::Result<std::string> ProcessImage(const base::Ctx&, const std::string&, std::string_view, int) override {
    return std::string("Seen by the provider.");
  }
};

// A model that answers only when its context ends.
class SilentModel final : public orvane::LanguageModel {
 public:
  base::Result<orvane::Response> Generate(const base::Ctx& ctx, const orvane::Call&) override {
    // Blocks until the context ends and then hands back that context's own error, which is how a
    // deadline's message reaches the log. A call under a context that never ends would never
    // return.
    ctx.Wait();
    return base::Fail(*ctx.err());
  }
  base::Result<orvane::ObjectResponse> GenerateObject(const base::Ctx&, const orvane::ObjectCall&) override {
    return base::Fail("unused");
  }
  std::string Model() const override { return "silent"; }
  std::string Provider() const override { return "test"; }
  base::Result<orvane::PartStream<orvane::StreamPart>> Stream(const base::Ctx&, const orvane::Call&) override {
    return base::Fail("unused");
  }
  base::Result<orvane::PartStream<orvane::ObjectStreamPart>> StreamObject(const base::Ctx&,
                                                                          const orvane::ObjectCall&) override {
    return base::Fail("unused");
  }
};

orvane::Response TextResponse(std::string text) {
  return orvane::Response{.content = {orvane::TextContent{.text = std::move(text)}}};
}

// The speech service's contract: 16 kHz mono 16-bit PCM WAV in, the file's name and
// whole seconds out. Answers may be held until released; overlap is counted.
class FakeSpeech final : public SpeechTranscriber {
 public:
  bool installed = true;
  base::Result<std::vector<std::string>> models = std::vector<std::string>{"small"};
  // These sets hold bare file names such as chunk_0.wav, not paths, because Transcribe strips the
  // folder before looking them up. They are read without the mutex, so a test must fill them
  // before the transcription starts.
  std::set<std::string> fail_names{};   // answered with an error
  std::set<std::string> crash_names{};  // answered with an exception
  std::set<std::string> silent_names{}; // answered with nothing
  // When set, a call stays inside Transcribe until Release names its file or its context ends. Set
  // it before the task starts, otherwise the first calls may run through unheld.
  bool hold = false;

  bool IsWhisperInstalled() override { return installed; }
  base::Result<std::vector<std::string>> ListDownloadedModels() override { return models; }
  base::Result<std::string> Transcribe(const base::Ctx& ctx, const std::string& model, const std::string& path) override {
    const std::string name = fs::path(path).filename().string();
    // Wakes the wait below when the task's context ends.
    auto wake = ctx.OnCancel([this] {
      // Taking the mutex before notifying closes a gap: without it the context could end after the
      // waiter checked ctx.done() but before it slept, and the wake-up would be lost until the 60
      // s limit.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      // Recorded before the wait below, so AwaitCalls can see calls that are still held. That is
      // what lets a test stop the lane in the middle of its work.
      calls_.push_back(path);
      models_asked_.push_back(model);
      // Waiting gives up the mutex while running_ stays raised, so held calls overlap in this
      // count. Without hold the count goes up and down under one lock and the maximum stays 1,
      // which means MaxRunning tells something only for held calls.
      max_running_ = std::max(max_running_, ++running_);
      cv_.notify_all();
      if (hold) {
        // A released name stays in the set, so releasing a file before its call arrives is not
        // lost: the predicate is true at the first check and the call does not sleep.
        const bool released = cv_.wait_for(lock, 60s, [&] { return released_.count(name) > 0 || ctx.done(); });
        // An ended context wins even over a released name. The caller then gets the context's
        // error, or "never released" when the 60 s ran out with the context still alive.
        if (!released || ctx.done()) {
          --running_;
          return base::Fail(ctx.err() ? *ctx.err() : base::Error("never released"));
        }
      }
      --running_;
    }
    // The audio is read before the name sets are consulted, so a segment meant to fail, crash or
    // stay silent must still be a proper WAV file. Bad audio ends the call here with its own
    // message.
    auto heard = Read(path);
    if (!heard) return heard;
    // Thrown instead of returned, to reach the lane's handling of exceptions: one crashing segment
    // must not take down the others or the process.
    if (crash_names.count(name)) throw std::runtime_error("speech engine crashed");
    if (fail_names.count(name)) return base::Fail("transcription failed: engine error");
    // Two blanks rather than an empty string, so the caller has to trim before it decides that a
    // segment holds no text.
    if (silent_names.count(name)) return std::string("  ");
    return *heard;
  }

  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    // Waiters for different names, and AwaitCalls, share this one condition variable. Waking a
    // single thread could pick one whose predicate is still false and leave the right one asleep.
    cv_.notify_all();
  }
  // Blocks until `n` calls are in.
  void AwaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    // The count includes finished calls, not just the waiting ones. On a timeout the function
    // simply returns, and the test's own assertions on the calls have to notice the shortfall.
    cv_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() const {
    // The list is copied under the lock, so a test can walk through it while transcription threads
    // are still appending to the original.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> ModelsAsked() const {
    std::lock_guard lock(mu_);
    return models_asked_;
  }
  int MaxRunning() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }

  static base::Result<std::string> Read(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return base::Fail("cannot read audio: " + path);
    // Closed before the format check, since info already holds what is needed; each later return
    // then leaves no open handle.
    sf_close(f);
    // The format word is compared as a whole, so a different container or sample width fails as
    // surely as a wrong rate or channel count. This is what holds the lane to the audio contract
    // of SpeechTranscriber.
    if (info.samplerate != 16000 || info.channels != 1 || info.format != (SF_FORMAT_WAV | SF_FORMAT_PCM_16)) {
      return base::Fail(fmt::format("audio not 16 kHz mono PCM16: rate {} channels {} format {:#x}", info.samplerate,
                                    info.channels, info.format));
    }
    // Rounding absorbs a few frames more or less at a cut: 800,000 frames at 16,000 Hz give 50 s,
    // and 800,100 frames still give 50 s.
    const long secs = std::lround(static_cast<double>(info.frames) / info.samplerate);
    return fmt::format("{} lasts {} s", fs::path(path).filename().string(), secs);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> models_asked_;
  std::set<std::string> released_;
  int running_ = 0;
  int max_running_ = 0;
};

// Stands in for the machine's memory, so the choice of a speech model in these tests does not
// depend on where they run. The amount is in whole GB, as SelectWhisperModelByHardware expects.
class FakeHardware final : public HardwareProbe {
 public:
  std::int64_t available = 4;
  hardware::HardwareSpecs DetectHardwareSpecs() override { return {.available_ram = available}; }
};

// The service here is built without an enrichment binder. Tests create a MediaEnrichment over svc_
// and call the lane bodies on their own thread, so the document can be checked as soon as the call
// returns.
class MediaEnrichmentTest : public testing::IngestionFixture {
 protected:
  void SetUp() override {
    IngestionFixture::SetUp();
    fs::create_directories(bin_);
    svc_ = std::make_unique<FileProcessorService>(FileProcessorConfig{
        .db = db_->DB(), .loader = loader_, .store = store_, .embedder = embedder_, .file_base_dir = files_.string()});
  }
  void TearDown() override {
    // The service was built over the fixture's database, loader, store and embedder, so it goes
    // before the base class takes those down.
    svc_.reset();
    IngestionFixture::TearDown();
  }

  // Options whose search path is the fake programs' folder, then the system's.
  EnrichmentOptions Options(bool system_programs = true) {
    // The fake folder stands first, so a script there hides the system's program of the same name.
    // With system_programs false a tool without a script counts as absent, even if the machine has
    // it; home points into the test's folder for the same reason.
    return {.search_path = bin_.string() + (system_programs ? ":/usr/bin:/bin" : ""),
            .home = (dir_ / "home").string(),
            .temp_dir = tmp_.string(),
            .hardware = hardware_};
  }

  struct Imported {
    std::string file_id, document_id, path, placeholder;
  };
  // A stored file with its document (the loader's placeholder); its task not run.
  Imported Import(const std::string& name, const std::string& bytes) {
    const std::string path = Write(name, bytes);
    auto r = svc_->ProcessFile(ctx_, {.file_path = path, .filename = name, .enable_rag = true});
    EXPECT_TRUE(r) << r.error().message();
    // The content is read before any enrichment has run. Tests build their expected document as
    // this placeholder plus the appended block, which also proves that the original text stays in
    // place.
    return {r->FileID, r->DocumentID, path, Content(r->DocumentID)};
  }
  std::string Content(const std::string& document_id) { return Str("SELECT content FROM documents WHERE id = ?", {document_id}); }
  std::int64_t Chunks(const std::string& document_id) {
    return Count("SELECT count(*) FROM chunks WHERE document_id = ?", {document_id});
  }
  // The name in the task may differ from the imported one. The image cases import img0.png,
  // img1.png and so on but pass photo.png here, so the expected log lines are the same for each of
  // them.
  EnrichmentTask Task(const Imported& f, const std::string& name, bool rag = true) {
    return {.file_path = f.path, .filename = name, .document_id = f.document_id, .file_id = f.file_id, .enable_rag = rag};
  }
  // Fake tesseract: `multi` for the run with the language list, `fallback` for the other
  // (each: output and exit status).
  void FakeTesseract(std::pair<std::string, int> multi, std::pair<std::string, int> fallback) {
    // Both outputs are printed with %s, so backslashes and percent signs in them come out as they
    // are and no newline is added. A run can print text and still fail, as the case with "bad" and
    // status 1 does.
    WriteScript(bin_ / "tesseract",
                fmt::format("if [ \"$4\" = \"{}\" ]; then printf %s {}; exit {}; fi\nprintf %s {}; exit {}\n", kLanguages,
                            Quoted(multi.first), multi.second, Quoted(fallback.first), fallback.second));
  }

  fs::path bin_ = dir_ / "bin";
  // Kept apart from dir_, where scripts and images lie, so that an empty folder here means the
  // enrichment removed its own working folders.
  testkit::TempDir tmp_{"enrich-tmp"};
  std::shared_ptr<FakeHardware> hardware_ = std::make_shared<FakeHardware>();
  std::unique_ptr<FileProcessorService> svc_;
};

// ------------------------------------------------------------------ images

// Recognitions run side by side in the pool; each tesseract is held to one OpenMP thread.
TEST_F(MediaEnrichmentTest, TesseractRunsOnOneThread) {
  WriteScript(bin_ / "tesseract", "printf 'threads %s' \"$OMP_THREAD_LIMIT\"\n");
  // The parent's environment asks for 16 threads, so reading 1 in the script proves that the value
  // is set for the child and not inherited. The script's output is taken as recognised text and
  // lands in the document.
  testkit::ScopedEnv many("OMP_THREAD_LIMIT", "16");
  MediaEnrichment media(svc_.get(), Options(false));
  const auto f = Import("threads.png", "PNG");
  media.ProcessImageDescriptionAsync(ctx_, Task(f, "threads.png"));
  EXPECT_EQ(Content(f.document_id), f.placeholder + "\n\n### OCR Text (Tesseract - no VL available)\n\nthreads 1");
}

// Each case runs the whole image lane and compares the complete document. Recognised text is
// trimmed first; up to 20 bytes counts as too little and sends the image to the vision model,
// while 21 bytes are used directly and may go through the language model.
TEST_F(MediaEnrichmentTest, ImageEnrichmentCases) {
  enum class Vision { kNone, kLoaded, kLoadable, kLoadFails };
  enum class Model { kNone, kAnswers, kFails, kShort };
  const std::string k20 = "12345678901234567890";
  const std::string k21 = "123456789012345678901";
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, int>> multi{};  // nullopt: tesseract absent
    // The second tesseract run fails unless a case says otherwise, so a case about the first run
    // cannot pass through text read by the second.
    std::pair<std::string, int> fallback{"", 1};
    Vision vision = Vision::kNone;
    bool vision_fails = false;
    bool provider = false;
    Model model = Model::kNone;
    bool rag = true;
    std::string block;  // empty: nothing appended
    std::string logged{};
  };
  // The lengths decide several cases. Three ideographic spaces are 9 bytes in UTF-8, yet trim to
  // nothing and count as no text. Against 21 bytes of OCR text, a clean-up answer of 17 bytes is
  // accepted, while "too short" with 9 bytes is dropped and the OCR text stays under the clean-up
  // heading.
  const std::vector<Case> cases = {
      {.name = "20 bytes go to the vision model", .multi = {{k20, 0}}, .vision = Vision::kLoaded,
       .block = "\n\n### Image Description (VL Model)\n\nA cat on a mat.\n\n**Extracted Text (OCR):**\n" + k20},
      {.name = "21 bytes are used", .multi = {{k21, 0}}, .vision = Vision::kLoaded,
       .block = "\n\n### OCR Text (Tesseract)\n\n" + k21},
      {.name = "padding is trimmed before measuring", .multi = {{"  \n " + k20 + "1\n\n  ", 0}},
       .block = "\n\n### OCR Text (Tesseract)\n\n" + k21},
      {.name = "5 bytes and a description", .multi = {{"Hello", 0}}, .vision = Vision::kLoadable,
       .block = "\n\n### Image Description (VL Model)\n\nA cat on a mat.\n\n**Extracted Text (OCR):**\nHello"},
      {.name = "tesseract absent, vision loadable", .vision = Vision::kLoadable,
       .block = "\n\n### Image Description (VL Model)\n\nA cat on a mat."},
      {.name = "tesseract absent, no runtime", .block = "",
       .logged = "[ERROR] Async: No VL model available and no OCR text: filename=photo.png"},
      {.name = "ideographic spaces are no text", .multi = {{"\u3000\u3000\u3000", 0}}, .block = "",
       .logged = "[ERROR] Async: No VL model available and no OCR text: filename=photo.png"},
      {.name = "the languages fail, the default language reads", .multi = {{"bad", 1}},
       .fallback = {"Read with the default language.", 0},
       .block = "\n\n### OCR Text (Tesseract)\n\nRead with the default language."},
      {.name = "both runs fail", .multi = {{"", 1}}, .fallback = {"", 2}, .block = "",
       .logged = "[WARN] Async: Tesseract OCR failed, will try VL model: error=tesseract failed: tesseract: exit status 2"},
      {.name = "clean-up answers", .multi = {{k21, 0}}, .model = Model::kAnswers,
       .block = "\n\n### OCR Text (Tesseract + LLM cleanup)\n\n## Cleaned digits"},
      {.name = "clean-up fails", .multi = {{k21, 0}}, .model = Model::kFails,
       .block = "\n\n### OCR Text (Tesseract - raw)\n\n" + k21,
       .logged = "[WARN] Async: LLM cleanup failed, using raw OCR: error=LLM cleanup failed: model down filename=photo.png"},
      {.name = "short clean-up answer keeps the OCR text", .multi = {{k21, 0}}, .model = Model::kShort,
       .block = "\n\n### OCR Text (Tesseract + LLM cleanup)\n\n" + k21},
      {.name = "loading fails", .multi = {{"Hello", 0}}, .vision = Vision::kLoadFails,
       .block = "\n\n### OCR Text (Tesseract - partial)\n\nHello",
       .logged = "[ERROR] Async: Failed to load VL model: error=VL model file not found: x.gguf"},
      {.name = "loading fails without text", .vision = Vision::kLoadFails, .block = ""},
      {.name = "description fails", .multi = {{"Hello", 0}}, .vision = Vision::kLoaded, .vision_fails = true,
       .block = "\n\n### OCR Text (Tesseract - VL fallback failed)\n\nHello",
       .logged = "[ERROR] Async: VL model processing failed: error=failed to load image filename=photo.png"},
      {.name = "description fails without text", .vision = Vision::kLoaded, .vision_fails = true, .block = ""},
      {.name = "no vision at all", .multi = {{"Hello", 0}},
       .block = "\n\n### OCR Text (Tesseract - no VL available)\n\nHello"},
      {.name = "the provider comes first", .vision = Vision::kLoaded, .provider = true,
       .block = "\n\n### Image Description (VL Model)\n\nSeen by the provider."},
      {.name = "without retrieval no chunks", .multi = {{k21, 0}}, .rag = false,
       .block = "\n\n### OCR Text (Tesseract)\n\n" + k21},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is shared by the rounds, so the previous script has to go or "tesseract absent"
    // would still find it. Removing a file that does not exist is no error, which covers the first
    // round.
    fs::remove(bin_ / "tesseract");
    if (c.multi) FakeTesseract(*c.multi, c.fallback);
    auto vision = std::make_shared<FakeVision>();
    vision->loaded = c.vision == Vision::kLoaded;
    if (c.vision == Vision::kLoadFails) vision->load_error = "VL model file not found: x.gguf";
    if (c.vision_fails) vision->answer = base::Fail("failed to load image");
    auto model = std::make_shared<orvane::testing::ScriptedModel>();
    if (c.model == Model::kAnswers) model->AddResponse(TextResponse("  ## Cleaned digits \n"));
    if (c.model == Model::kFails) model->AddResponse(base::Fail("model down"));
    if (c.model == Model::kShort) model->AddResponse(TextResponse("too short"));
    // Set on each round, null included, because svc_ lives through the whole table. Skipping the
    // null would leave the previous case's model in place and change the heading; the provider on
    // the next line follows the same rule.
    svc_->SetLanguageModel(c.model == Model::kNone ? nullptr : model);
    svc_->SetVLProvider(c.provider ? std::make_shared<FakeProvider>() : nullptr);

    auto opts = Options(false);
    // A null slot makes the enrichment fall back to the service's runtime. This fixture configures
    // none, which yields the "no VL available" branch.
    if (c.vision != Vision::kNone) opts.vision = vision;
    MediaEnrichment media(svc_.get(), opts);
    const auto f = Import(fmt::format("img{}.png", n++), "PNG");
    media.ProcessImageDescriptionAsync(ctx_, Task(f, "photo.png", c.rag));

    EXPECT_EQ(Content(f.document_id), f.placeholder + c.block);
    // Chunks must exist exactly when a block was appended and retrieval is on. A case without a
    // block proves that the import alone made no chunks, so those counted elsewhere come from the
    // enrichment.
    EXPECT_EQ(Chunks(f.document_id) > 0, !c.block.empty() && c.rag);
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    // An unloaded slot is loaded once for the image, and a slot that is already loaded must not be
    // loaded again. Cases whose load fails are not counted here.
    if (c.vision == Vision::kLoadable) {
      EXPECT_EQ(vision->loads, 1);
    }
    if (c.vision == Vision::kLoaded) {
      EXPECT_EQ(vision->loads, 0);
    }
  }
}

TEST_F(MediaEnrichmentTest, CleanupAsksWithTheTwoMessagesAndTheNoteByExtension) {
  // The extension is matched without regard to case. A name without one gets the general image
  // note, and the dot in my.folder/file belongs to the folder, so it does not count; a backslash
  // separates folders as well as a slash does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scan.PDF", "This appears to be from a PDF document."},
      {"pic.webp", "This is from an image file."},
      {"shot.JPG", "This is from a screenshot or image."},
      {"noextension", "This is from an image file."},
      {"my.folder/file", "This is from an image file."},
      {"my.folder\\shot.png", "This is from a screenshot or image."},
  };
  for (const auto& [name, note] : cases) {
    SCOPED_TRACE(name);
    auto model = std::make_shared<orvane::testing::ScriptedModel>();
    model->AddResponse(TextResponse("cleaned text here"));
    svc_->SetLanguageModel(model);
    MediaEnrichment media(svc_.get(), Options());
    // Called directly, not through the image lane: the 8 bytes of "raw text" are below the lane's
    // 20-byte limit and would never reach the model there.
    auto r = media.CleanupOCRText(ctx_, "raw text", name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "cleaned text here");
    const auto calls = model->Calls();
    ASSERT_EQ(calls.size(), 1u);
    const orvane::Call& call = calls[0];
    ASSERT_EQ(call.prompt.size(), 2u);
    EXPECT_EQ(call.prompt[0].role, "system");
    EXPECT_EQ(call.prompt[1].role, "user");
    ASSERT_EQ(call.prompt[0].content.size(), 1u);
    ASSERT_EQ(call.prompt[1].content.size(), 1u);
    EXPECT_THAT(std::get<orvane::TextPart>(call.prompt[0].content[0]).text,
                ::testing::StartsWith("You are an OCR text editor. Clean up raw OCR output:\n"));
    const std::string& user = std::get<orvane::TextPart>(call.prompt[1].content[0]).text;
    EXPECT_THAT(user, ::testing::StartsWith("Clean up the following OCR-extracted text and format it as clean "
                                            "markdown.\n\n" + note + "\n\nInstructions:\n1. Fix obvious OCR errors"));
    EXPECT_THAT(user, ::testing::EndsWith("Raw OCR text:\n---\nraw text\n---\n\nCleaned markdown:"));
    // The request sets no sampling values, token limit or tools and leaves them to the model's own
    // settings. A new option in the clean-up call has to be reflected here.
    EXPECT_FALSE(call.max_output_tokens || call.temperature || call.top_p || call.top_k || call.presence_penalty ||
                 call.frequency_penalty || call.tool_choice);
    EXPECT_TRUE(call.tools.empty());
    EXPECT_TRUE(call.provider_options.empty());
  }
}

TEST_F(MediaEnrichmentTest, AModelThatNeverAnswersEndsAtTheLimitWithTheRawHeading) {
  FakeTesseract({"123456789012345678901", 0}, {"", 1});
  svc_->SetLanguageModel(std::make_shared<SilentModel>());
  auto opts = Options(false);
  // SilentModel returns only at the end of its context, so this limit is also roughly how long the
  // test takes. The limit covers the model call alone; the task's own context is still alive
  // afterwards, and the raw text can be written.
  opts.limits.ocr_cleanup = 50ms;
  MediaEnrichment media(svc_.get(), opts);
  const auto f = Import("slow.png", "PNG");
  media.ProcessImageDescriptionAsync(ctx_, Task(f, "slow.png"));
  EXPECT_EQ(Content(f.document_id), f.placeholder + "\n\n### OCR Text (Tesseract - raw)\n\n123456789012345678901");
  EXPECT_TRUE(Logged("[WARN] Async: LLM cleanup failed, using raw OCR: error=LLM cleanup failed: context deadline exceeded"));
}

// Renders `text` large and dark on white with ffmpeg's drawtext.
void RenderText(const std::string& text, const std::string& out) {
  auto r = base::RunProcess(base::Ctx::Background(),
                            {.args = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=1200x200", "-vf",
                                      "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='" + text +
                                          "':fontsize=64:fontcolor=black:x=30:y=60",
                                      "-frames:v", "1", "-y", out},
                             .limit = 60s});
  // A fatal assertion leaves this helper only, not the test that called it. A run that started and
  // then failed still gives a result, which is why the exit is checked separately.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Succeeded()) << r->error_output;
}

TEST_F(MediaEnrichmentTest, RealTesseractReadsARenderedImage) {
  const std::string image = (dir_ / "words.png").string();
  // The text is 21 bytes long, one above the limit, so it is used as OCR text when it is read
  // correctly. A shorter text would take the vision branch and get another heading.
  RenderText("PELTO READS THIS LINE", image);
  std::ifstream in(image, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto f = Import("words.png", bytes);
  MediaEnrichment media(svc_.get(), Options());
  media.ProcessImageDescriptionAsync(ctx_, Task(f, "words.png"));
  const std::string content = Content(f.document_id);
  EXPECT_THAT(content, HasSubstr("\n\n### OCR Text (Tesseract)\n\n"));
  EXPECT_THAT(content, HasSubstr("PELTO READS THIS LINE"));
  EXPECT_GT(Chunks(f.document_id), 0);
}

// ------------------------------------------------------------------ videos, pure rules

TEST(VideoRulesTest, SegmentPlanModelChoiceAndJoin) {
  // 121 / 300 has the whole part 0, plus 1 gives 1, and the minimum lifts it to 2. The 0.5 s case
  // takes the same way.
  EXPECT_EQ(SegmentCount(121), 2);
  // 900 / 300 is exactly 3 and still gets the extra segment, so the fourth one starts at the very
  // end. Such a segment holds little or no audio and must be harmless.
  EXPECT_EQ(SegmentCount(900), 4);
  EXPECT_EQ(SegmentCount(3000), 11);  // whole: the last segment starts at 3,000 s
  EXPECT_EQ(SegmentCount(0.5), 2);

  struct Choice {
    std::vector<std::string> installed;
    std::int64_t gb;
    std::string want;
  };
  // Memory and installed models decide together: 16 GB picks medium over small.en, and 32 GB picks
  // large even though large-v3 is listed before it. Tiny at 64 GB is the first installed model
  // when no preferred one is there, and an empty list still gives a name.
  const std::vector<Choice> choices = {
      {{"small.en", "medium"}, 16, "medium"},
      {{"medium"}, 6, "medium"},
      {{"small", "large-v3", "large"}, 32, "large"},
      {{"small.en", "medium.en"}, 8, "medium.en"},
      {{"small.en", "medium.en"}, 15, "medium.en"},
      {{"tiny", "small.en"}, 7, "small.en"},
      {{"tiny", "base"}, 64, "tiny"},
      {{}, 64, "small"},
  };
  for (const auto& c : choices) {
    EXPECT_EQ(SelectWhisperModelByHardware(c.installed, c.gb), c.want) << c.gb;
  }

  // A segment keeps the number of its position, so the gap left by the empty second one stays
  // visible as a jump from 1 to 3. Text is trimmed, and a list of blank segments gives an empty
  // string without any heading.
  EXPECT_EQ(CombineTranscriptions({" one \n", "", "three"}), "**[Segment 1]**\none\n\n**[Segment 3]**\nthree");
  EXPECT_EQ(CombineTranscriptions({"", " \n"}), "");
}

TEST(VideoRulesTest, TheMemoryComesFromTheInjectedSystem) {
  testkit::TempDir root("hw");
  fs::create_directories(root / "proc");
  std::ofstream(root / "proc" / "meminfo") << "MemTotal:       20971520 kB\n";  // 20 GB, 16 available
  // The probe reads below the temporary root, gets no output from any program it tries and sees
  // four processors, so nothing of the real machine enters the result.
  auto probe = NewHardwareProbe({.root = root.path(), .run = [](const auto&) { return std::nullopt; },
                                 .cpu_count = [] { return 4; }});
  const auto specs = probe->DetectHardwareSpecs();
  // 20,971,520 kB divided by 1,048,576 is 20 GB, of which the probe reports 16 as available. That
  // is just enough for the next line to choose medium over small.en.
  EXPECT_EQ(specs.available_ram, 16);
  EXPECT_EQ(SelectWhisperModelByHardware({"small.en", "medium"}, specs.available_ram), "medium");
}

TEST_F(MediaEnrichmentTest, TranscriptCleanupAcceptsHalfTheLength) {
  const std::string transcript(100, 'x');
  struct Case {
    std::string answer;
    bool accepted;
  };
  // Half of the 100 bytes is 50: an answer of 49 is refused and one of 50 is taken. The third
  // answer is 53 bytes with its padding and is trimmed to 50, so the padding does not end up in
  // the transcript.
  for (const auto& c : std::vector<Case>{{std::string(49, 'y'), false}, {std::string(50, 'y'), true},
                                         {"  " + std::string(50, 'y') + "\n", true}}) {
    auto model = std::make_shared<orvane::testing::ScriptedModel>();
    model->AddResponse(TextResponse(c.answer));
    svc_->SetLanguageModel(model);
    MediaEnrichment media(svc_.get(), Options());
    // A refused answer gives back the input unchanged. The method has no error result, so its
    // caller cannot tell a refusal, or the failing model further down, from a transcript that
    // needed no change.
    EXPECT_EQ(media.CleanupTranscription(ctx_, transcript), c.accepted ? std::string(50, 'y') : transcript);
    ASSERT_EQ(model->Calls().size(), 1u);
    EXPECT_EQ(std::get<orvane::TextPart>(model->Calls()[0].prompt[1].content[0]).text,
              "Fix this transcription from Whisper speech-to-text:\n\n" + transcript);
  }
  auto failing = std::make_shared<orvane::testing::ScriptedModel>();
  failing->AddResponse(base::Fail("down"));
  svc_->SetLanguageModel(failing);
  MediaEnrichment media(svc_.get(), Options());
  EXPECT_EQ(media.CleanupTranscription(ctx_, transcript), transcript);
}

// ------------------------------------------------------------------ videos, real ffmpeg

// A sine tone under a small colour source, made once per run.
const std::string& Video(int seconds) {
  static std::mutex mu;
  static std::map<int, std::string> made;
  static testkit::TempDir dir("videos");
  // Held while ffmpeg runs, so a second caller asking for the same length waits for the finished
  // file instead of making it again.
  std::lock_guard lock(mu);
  // A new length starts as an empty entry, which marks it as not yet made. Elements of a std::map
  // do not move when others are added, so the reference returned below stays valid for the rest of
  // the run.
  auto& path = made[seconds];
  if (path.empty()) {
    const std::string out = (dir / fmt::format("tone_{}.mkv", seconds)).string();
    auto r = base::RunProcess(
        base::Ctx::Background(),
        {.args = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds),
                  "-f", "lavfi", "-i", fmt::format("color=c=blue:s=32x32:r=1:d={}", seconds), "-shortest", "-c:v",
                  "mpeg4", "-c:a", "pcm_s16le", "-y", out},
         .limit = 120s});
    EXPECT_TRUE(r && r->Succeeded()) << (r ? r->error_output : r.error().message());
    path = out;
  }
  return path;
}

class VideoTest : public MediaEnrichmentTest {
 protected:
  // The bytes are copied into a file of the test's own, so the generated video can be shared
  // between tests whatever happens to the imported one.
  Imported ImportVideo(const std::string& name, int seconds) {
    std::ifstream in(Video(seconds), std::ios::binary);
    return Import(name, std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  EnrichmentOptions SpeechOptions(bool system = true) {
    auto o = Options(system);
    o.speech = speech_;
    return o;
  }
  bool TempEmpty() { return fs::is_empty(tmp_.path()); }
  static std::string Header() { return "\n\n### Video Transcription (AI Generated via Whisper)\n\n"; }
  // In the document this follows Header(): the lane first writes the header with a marker, and the
  // final block takes the marker's place. The newline after the marker is not replaced, which is
  // why the expected contents end in one.
  static std::string Final(const std::string& text) {
    return "\n\n### Video Transcription (AI Generated via Whisper + LLM Cleanup)\n\n" + text;
  }

  std::shared_ptr<FakeSpeech> speech_ = std::make_shared<FakeSpeech>();
};

TEST_F(VideoTest, AShortVideoIsTranscribedInOnePiece) {
  const auto f = ImportVideo("short.mkv", 10);
  MediaEnrichment media(svc_.get(), SpeechOptions());
  media.ProcessVideoDescriptionAsync(ctx_, Task(f, "short.mkv"));
  const auto calls = speech_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The audio file's name holds a time stamp and cannot be known beforehand, so the expected text
  // is built from the path that the fake recorded.
  const std::string heard = fs::path(calls[0]).filename().string() + " lasts 10 s";
  EXPECT_THAT(calls[0], ::testing::MatchesRegex(".*/whisper_audio_[^/]{6}/audio_[0-9]+\\.wav"));
  EXPECT_EQ(Content(f.document_id), f.placeholder + Header() + Final(heard) + "\n");
  EXPECT_GT(Chunks(f.document_id), 0);
  EXPECT_TRUE(TempEmpty());
  EXPECT_EQ(speech_->ModelsAsked(), std::vector<std::string>{"small"});
}

TEST_F(VideoTest, ALongVideoIsTranscribedInSegmentsWithOneProgressStateAtATime) {
  const auto f = ImportVideo("long.mkv", 650);
  // Set before the thread starts, so all three segments stop inside the speech service. 650 / 300
  // has the whole part 2, plus 1 gives 3 segments of 300, 300 and 50 s.
  speech_->hold = true;
  MediaEnrichment media(svc_.get(), SpeechOptions());
  std::thread task([&] { media.ProcessVideoDescriptionAsync(ctx_, Task(f, "long.mkv")); });
  // With three calls held, the working folder is certain to exist while its permissions are read
  // below; the lane removes it when it is done.
  speech_->AwaitCalls(3);
  for (const auto& c : speech_->Calls()) {
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(c).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  const std::vector<std::string> heard = {"chunk_0.wav lasts 300 s", "chunk_1.wav lasts 300 s", "chunk_2.wav lasts 50 s"};
  // Segments finish out of order: 2, then 3, then 1.
  std::vector<std::string> texts(3);
  int done = 0;
  // Only one segment is released at a time, and the loop waits for its log line before the next.
  // Without that wait the finishing order, and with it the progress text, would be up to the
  // scheduler.
  for (int i : {1, 2, 0}) {
    speech_->Release(fmt::format("chunk_{}.wav", i));
    ++done;
    const std::string want = fmt::format("[INFO] Async: Progress updated: completed={} total=3", done);
    for (auto until = std::chrono::steady_clock::now() + 60s; !Logged(want) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(Logged(want));
    texts[i] = heard[i];
    // The marker names the segment that finished last, while the texts stand in video order. After
    // the first release it says segment 2/3 and only Segment 2 follows, because the empty places
    // are skipped.
    const std::string block = Header() + fmt::format("\n\n*Transcribing segment {}/3...*\n", i + 1) + CombineTranscriptions(texts);
    // After the third segment the lane goes straight on to the final text, so the last progress
    // state may already be gone when the document is read. The exact comparison for the first two
    // also shows that each state replaces the one before it.
    if (done < 3) {
      EXPECT_EQ(Content(f.document_id), f.placeholder + Header() + block + "\n");
    }
  }
  task.join();
  EXPECT_EQ(Content(f.document_id), f.placeholder + Header() + Final(CombineTranscriptions(heard)) + "\n");
  EXPECT_GT(Chunks(f.document_id), 0);
  EXPECT_TRUE(TempEmpty());
}

TEST_F(VideoTest, FailingOrCrashingSegmentsAreLeftOut) {
  const auto f = ImportVideo("parts.mkv", 650);
  speech_->fail_names = {"chunk_0.wav"};
  speech_->crash_names = {"chunk_2.wav"};
  MediaEnrichment media(svc_.get(), SpeechOptions());
  media.ProcessVideoDescriptionAsync(ctx_, Task(f, "parts.mkv"));
  // The surviving text keeps its number 2 although it is the only one left. The log lines below
  // count from zero, so index=0 is Segment 1 and index=2 is Segment 3.
  EXPECT_EQ(Content(f.document_id), f.placeholder + Header() + Final("**[Segment 2]**\nchunk_1.wav lasts 300 s") + "\n");
  EXPECT_TRUE(Logged("❌ [PANIC] Transcription panic recovered for index 2: speech engine crashed"));
  EXPECT_TRUE(Logged("[WARN] Async: Chunk transcription failed: index=2 error=panic: speech engine crashed"));
  EXPECT_TRUE(Logged("[WARN] Async: Chunk transcription failed: index=0 error=transcription failed: engine error"));
  EXPECT_TRUE(TempEmpty());
}

TEST_F(VideoTest, SilentSegmentsGiveNoSpeech) {
  const auto f = ImportVideo("silent.mkv", 650);
  // Each segment answers with blanks only, so the joined text is empty and the fixed sentence
  // takes its place. The final heading is written all the same, and the document does not stay in
  // its transcribing state.
  speech_->silent_names = {"chunk_0.wav", "chunk_1.wav", "chunk_2.wav"};
  auto model = std::make_shared<orvane::testing::ScriptedModel>();
  svc_->SetLanguageModel(model);
  MediaEnrichment media(svc_.get(), SpeechOptions());
  media.ProcessVideoDescriptionAsync(ctx_, Task(f, "silent.mkv"));
  EXPECT_EQ(Content(f.document_id), f.placeholder + Header() + Final("(No speech detected in video)") + "\n");
  EXPECT_TRUE(model->Calls().empty());  // 29 bytes are not cleaned up
}

TEST_F(VideoTest, TheTaskCleansUpOnlyTranscriptsLongerThanFiftyBytes) {
  // The fake's answer for the short video is "audio_<19 digits>.wav lasts 10 s": 35 bytes
  // or so; pad it through the fake ffmpeg's file name is not possible, so measure both
  // sides of the limit with fake speech answers.
  struct Case {
    std::size_t length;
    bool cleaned;
  };
  for (const auto& c : std::vector<Case>{{50, false}, {51, true}}) {
    SCOPED_TRACE(c.length);
    class FixedSpeech final : public SpeechTranscriber {
     public:
      explicit FixedSpeech(std::string t) : text(std::move(t)) {}
      bool IsWhisperInstalled() override { return true; }
      base::Result<std::vector<std::string>> ListDownloadedModels() override { return std::vector<std::string>{"small"}; }
      base::Result<std::string> Transcribe(const base::Ctx&, const std::string&, const std::string&) override { return text; }
      std::string text;
    };
    auto model = std::make_shared<orvane::testing::ScriptedModel>();
    // The answer is as long as the transcript, so the half-length rule accepts it. The letters
    // show which text was kept: z is the model's answer, w is the speech service's.
    model->AddResponse(TextResponse(std::string(c.length, 'z')));
    svc_->SetLanguageModel(model);
    auto opts = Options();
    opts.speech = std::make_shared<FixedSpeech>(std::string(c.length, 'w'));
    MediaEnrichment media(svc_.get(), opts);
    const auto f = ImportVideo(fmt::format("c{}.mkv", c.length), 10);
    media.ProcessVideoDescriptionAsync(ctx_, Task(f, "c.mkv", false));
    EXPECT_EQ(model->Calls().size(), c.cleaned ? 1u : 0u);
    EXPECT_EQ(Content(f.document_id),
              f.placeholder + Header() + Final(std::string(c.length, c.cleaned ? 'z' : 'w')) + "\n");
  }
}

TEST_F(VideoTest, NoServiceNoLibraryOrNoModelLeaveTheDocumentUntouched) {
  struct Case {
    std::string name;
    bool service = true;
    bool installed = true;
    base::Result<std::vector<std::string>> models = std::vector<std::string>{"small"};
    std::string logged;
  };
  // In each case the lane stops before it writes its header, so the document has to equal the
  // placeholder exactly. An empty model list is no error in itself, which is why its log line
  // carries error=<nil>, unlike the unreadable folder.
  const std::vector<Case> cases = {
      {.name = "no service", .service = false, .logged = "[ERROR] Async: Whisper service not available: filename=v.mkv"},
      {.name = "no library", .installed = false, .logged = "[ERROR] Async: Whisper CLI not installed: filename=v.mkv"},
      {.name = "no model", .models = std::vector<std::string>{},
       .logged = "[ERROR] Async: No whisper models available: error=<nil> filename=v.mkv"},
      {.name = "model folder unreadable", .models = base::Fail("open models: permission denied"),
       .logged = "[ERROR] Async: No whisper models available: error=open models: permission denied filename=v.mkv"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto speech = std::make_shared<FakeSpeech>();
    speech->installed = c.installed;
    speech->models = c.models;
    auto opts = Options();
    if (c.service) opts.speech = speech;
    MediaEnrichment media(svc_.get(), opts);
    // The content need not be a real video, because none of these cases gets as far as a
    // transcription.
    const auto f = Import(fmt::format("v{}.mkv", n++), "not a video");
    media.ProcessVideoDescriptionAsync(ctx_, Task(f, "v.mkv"));
    EXPECT_EQ(Content(f.document_id), f.placeholder);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_TRUE(speech->Calls().empty());
  }
}

TEST_F(VideoTest, ProgramLookupAndFailures) {
  // Both wrappers call the real program by its absolute path, so they work although the search
  // path leaves out the system's folders. ffmpeg is put only in the home folder, which makes the
  // lookup fall through to its last resort.
  WriteScript(bin_ / "ffprobe", "exec /usr/bin/ffprobe \"$@\"\n");
  WriteScript(dir_ / "home" / ".local" / "bin" / "ffmpeg", "exec /usr/bin/ffmpeg \"$@\"\n");
  {
    SCOPED_TRACE("ffmpeg only in the home folder");
    const auto f = ImportVideo("home.mkv", 10);
    MediaEnrichment media(svc_.get(), SpeechOptions(false));
    media.ProcessVideoDescriptionAsync(ctx_, Task(f, "home.mkv", false));
    EXPECT_THAT(Content(f.document_id), HasSubstr(" lasts 10 s"));
  }
  {
    SCOPED_TRACE("ffprobe printing N/A: one piece");
    // The output is no number, so the duration is unknown and the lane transcribes in one piece.
    // The 650 s answer shows this: split up, no segment would be longer than 300 s.
    WriteScript(bin_ / "ffprobe", "echo N/A\n");
    const auto f = ImportVideo("na.mkv", 650);
    MediaEnrichment media(svc_.get(), SpeechOptions(false));
    media.ProcessVideoDescriptionAsync(ctx_, Task(f, "na.mkv", false));
    EXPECT_THAT(Content(f.document_id), HasSubstr(" lasts 650 s"));
    EXPECT_TRUE(Logged("[WARN] Async: Could not get video duration, using sequential mode: error="));
    EXPECT_TRUE(Logged("[INFO] Async: Using sequential transcription (short video)"));
    fs::remove(bin_ / "ffprobe");
    WriteScript(dir_ / "home" / ".local" / "bin" / "ffprobe", "echo 42.5\n");
    // The search path no longer holds ffprobe, so it is found next to the ffmpeg in the home
    // folder. Once that copy is removed too, the lookup has nowhere left to go and reports its
    // error.
    EXPECT_EQ(media.GetVideoDuration(ctx_, f.path).value_or(-1), 42.5);  // beside the home folder's ffmpeg
    fs::remove(dir_ / "home" / ".local" / "bin" / "ffprobe");
    EXPECT_EQ(media.GetVideoDuration(ctx_, f.path).error().message(), "ffprobe not found");
  }
  {
    SCOPED_TRACE("ffmpeg failing: the header stays");
    // This script comes first on the search path and hides the working ffmpeg in the home folder.
    // Its error output must appear in the log line, since that is where ffmpeg gives its reason.
    WriteScript(bin_ / "ffmpeg", "echo broken >&2; exit 1\n");
    const auto f = ImportVideo("broken.mkv", 10);
    MediaEnrichment media(svc_.get(), SpeechOptions(false));
    media.ProcessVideoDescriptionAsync(ctx_, Task(f, "broken.mkv"));
    // A failed extraction leaves the header and its marker in the document and starts no chunking,
    // although the task asks for retrieval.
    EXPECT_EQ(Content(f.document_id), f.placeholder + Header() + "*Transcribing...*\n");
    EXPECT_TRUE(Logged("[WARN] Async: Failed to extract audio: error=ffmpeg failed: ffmpeg: exit status 1, output: broken"));
    EXPECT_EQ(Chunks(f.document_id), 0);
    EXPECT_TRUE(TempEmpty());
  }
  {
    SCOPED_TRACE("ffmpeg never ending is killed at its limit");
    const fs::path pidfile = dir_ / "ffmpeg.pid";
    // exec replaces the shell and keeps its process id, so the number in the file belongs to the
    // sleeping process itself. Without exec, sleep would be a child under another id and the check
    // below would look at the wrong process.
    WriteScript(bin_ / "ffmpeg", "echo $$ > " + pidfile.string() + "\nexec sleep 1000\n");
    const auto f = ImportVideo("hang.mkv", 10);
    auto opts = SpeechOptions(false);
    opts.limits.ffmpeg = 200ms;
    MediaEnrichment media(svc_.get(), opts);
    media.ProcessVideoDescriptionAsync(ctx_, Task(f, "hang.mkv"));
    EXPECT_EQ(Content(f.document_id), f.placeholder + Header() + "*Transcribing...*\n");
    std::string pid;
    std::ifstream(pidfile) >> pid;
    ASSERT_FALSE(pid.empty());
    // Signal 0 delivers nothing and only tests whether the process exists. A killed process that
    // nobody waited for would still be found, so the failure shows that it was also collected.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // gone, and reaped
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(VideoTest, ElevenSegmentsRunAtMostEightAtOnce) {
  // A 3,000 s plan over a 10 s video: segments past its end extract empty audio.
  WriteScript(bin_ / "ffprobe", "echo 3000\n");
  const fs::path marks = dir_ / "marks";
  fs::create_directories(marks);
  // Each run leaves a file named after its process id, counts the files present and removes its
  // own at the end, so the counts show how many extractions overlapped. The exit status is saved
  // before rm, which would otherwise replace it.
  WriteScript(bin_ / "ffmpeg", fmt::format("touch {0}/$$; ls {0} | wc -l >> {1}; /usr/bin/ffmpeg \"$@\"; s=$?; rm {0}/$$; exit $s\n",
                                           marks.string(), (dir_ / "counts").string()));
  const auto f = ImportVideo("plan.mkv", 10);
  speech_->hold = true;
  MediaEnrichment media(svc_.get(), SpeechOptions());
  std::thread task([&] { media.ProcessVideoDescriptionAsync(ctx_, Task(f, "plan.mkv", false)); });
  // Eight held calls fill the default of parallel, so the remaining three segments cannot enter
  // until one of them is released.
  speech_->AwaitCalls(8);
  EXPECT_EQ(speech_->Calls().size(), 8u);  // the ninth waits for a free place
  // All eleven names are released although three calls have not arrived yet; those find their
  // names in the set and pass without waiting.
  for (int i = 0; i < 11; ++i) speech_->Release(fmt::format("chunk_{}.wav", i));
  task.join();
  EXPECT_EQ(speech_->Calls().size(), 11u);
  // Exactly 8 can be demanded here because the held calls were surely inside together. How far the
  // short ffmpeg runs overlap depends on timing, so their count further down is only bounded from
  // above.
  EXPECT_EQ(speech_->MaxRunning(), 8);
  std::ifstream counts(dir_ / "counts");
  int n = 0, lines = 0, most = 0;
  while (counts >> n) {
    ++lines;
    most = std::max(most, n);
  }
  EXPECT_EQ(lines, 11);
  EXPECT_LE(most, 8);
  const std::string content = Content(f.document_id);
  // The last segment starts at 3,000 s, far past the 10 s of sound, and becomes a valid WAV file
  // without frames. It is transcribed like the others and does not fail.
  EXPECT_THAT(content, HasSubstr("**[Segment 11]**\nchunk_10.wav lasts 0 s"));
  EXPECT_TRUE(Logged("[INFO] Async: Using parallel transcription: chunks=11 chunk_duration=300.000000"));
}

TEST_F(VideoTest, ShutdownEndsAParallelTranscriptionAndRemovesItsFolder) {
  // Declared before the service, which keeps a pointer to it, so the group is destroyed after the
  // service on any way out of the test.
  base::TaskGroup group;
  auto opts = SpeechOptions();
  speech_->hold = true;
  auto svc = std::make_unique<FileProcessorService>(FileProcessorConfig{.db = db_->DB(),
                                                                        .loader = loader_,
                                                                        .store = store_,
                                                                        .embedder = embedder_,
                                                                        .file_base_dir = files_.string(),
                                                                        .tasks = &group,
                                                                        .bind_enrichment = BindMediaEnrichment(opts)});
  std::ifstream in(Video(650), std::ios::binary);
  const std::string path = Write("shut.mkv", std::string((std::istreambuf_iterator<char>(in)), {}));
  auto r = svc->ProcessFile(ctx_, {.file_path = path, .filename = "shut.mkv", .enable_rag = true});
  ASSERT_TRUE(r) << r.error().message();
  // The video is in the middle of its three held segments at this point, so the working folder
  // must exist. The next line makes sure of that, or finding it empty later would prove nothing.
  speech_->AwaitCalls(3);
  EXPECT_FALSE(TempEmpty());
  // Ending the tasks' context wakes the held calls through their cancel hook. The folder is
  // checked only after the join, because the lane removes it on its way out.
  group.Cancel();
  EXPECT_TRUE(group.Join(60s).empty());
  EXPECT_TRUE(TempEmpty());
  // A cancelled transcription must not be presented as finished. The header or a progress state
  // may remain, but the final heading must not appear.
  EXPECT_THAT(Content(r->DocumentID), ::testing::Not(HasSubstr("+ LLM Cleanup")));
  svc.reset();
}

// Both lanes through the file processor: an image with text and a generated video end
// with their blocks in their documents, chunked, with a vector per chunk.
TEST_F(VideoTest, ImportedImageAndVideoEndChunkedThroughThePool) {
  base::TaskGroup group;
  auto svc = std::make_unique<FileProcessorService>(FileProcessorConfig{.db = db_->DB(),
                                                                        .loader = loader_,
                                                                        .store = store_,
                                                                        .embedder = embedder_,
                                                                        .file_base_dir = files_.string(),
                                                                        .tasks = &group,
                                                                        .bind_enrichment = BindMediaEnrichment(SpeechOptions())});
  const std::string image = (dir_ / "sign.png").string();
  // The 24 bytes of this line are above the 20-byte limit, so the image lane takes tesseract's
  // text and needs no vision model.
  RenderText("KNOWLEDGE BASE ENDS HERE", image);
  std::ifstream img(image, std::ios::binary);
  const std::string image_path = Write("sign.png", std::string((std::istreambuf_iterator<char>(img)), {}));
  std::ifstream vid(Video(10), std::ios::binary);
  const std::string video_path = Write("clip.mkv", std::string((std::istreambuf_iterator<char>(vid)), {}));
  auto a = svc->ProcessFile(ctx_, {.file_path = image_path, .filename = "sign.png", .enable_rag = true});
  auto b = svc->ProcessFile(ctx_, {.file_path = video_path, .filename = "clip.mkv", .enable_rag = true});
  ASSERT_TRUE(a && b);
  const std::string done_image = "[INFO] Async: RAG processing completed: file_id=" + a->FileID;
  const std::string done_video = "[INFO] Async: RAG processing completed for video: file_id=" + b->FileID;
  // The imports return before the enrichment is done, so the test waits for the log line that ends
  // each lane's retrieval work. Reading the documents earlier could show a placeholder or a text
  // not yet chunked.
  for (auto until = std::chrono::steady_clock::now() + 120s;
       !(Logged(done_image) && Logged(done_video)) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(Logged(done_image) && Logged(done_video));
  EXPECT_THAT(Content(a->DocumentID), HasSubstr("### OCR Text (Tesseract)\n\nKNOWLEDGE BASE ENDS HERE"));
  EXPECT_THAT(Content(b->DocumentID), HasSubstr("### Video Transcription (AI Generated via Whisper + LLM Cleanup)\n\naudio_"));
  auto search = NewVectorSearchService(db_->DB(), store_, embedder_);
  ASSERT_TRUE(search);
  for (const auto& [file, doc] : {std::pair{a->FileID, a->DocumentID}, std::pair{b->FileID, b->DocumentID}}) {
    EXPECT_GT(Chunks(doc), 0);
    // Vectors are counted by file and chunks by document. Equal numbers mean that no chunk was
    // left without its vector and that none was stored twice.
    EXPECT_EQ(Vectors(file), Chunks(doc));
    // The fake embedder gives a chunk's own text its own vector, so the search finds it.
    const std::string text = Str("SELECT text FROM chunks WHERE document_id = ? ORDER BY chunk_index DESC", {doc});
    // The enriched text stands at the end of the document, so the chunk with the highest index is
    // the one to look for. The search is limited to this file, and its own text must come back as
    // the first hit.
    auto found = (*search)->SemanticSearch(ctx_, text, {file}, 5);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().FileID, file);
    EXPECT_EQ(found->front().Text, text);
  }
  EXPECT_THAT(Str("SELECT text FROM chunks WHERE document_id = ? ORDER BY chunk_index DESC", {a->DocumentID}),
              HasSubstr("KNOWLEDGE BASE ENDS HERE"));
  // The tasks work on the service, so they are ended and joined before it is destroyed.
  group.Cancel();
  EXPECT_TRUE(group.Join(60s).empty());
  svc.reset();
}

}  // namespace
}  // namespace pelto::services
