/*
 * Exercises the mtmd wrappers against fake shared libraries, each linked as libmtmd.so into a
 * temporary folder so that Load finds it. One fake counts its calls and its highest overlap of
 * evaluations, which separates answers given by the wrappers from answers given by the library.
 * The cases run from a missing or incomplete library, through the whole path from projector to
 * evaluation, to evaluations on several threads. The loaded flag is shared by the whole process,
 * so each test calls Load itself before it looks at any state.
 */
#include "orvane/llamalib/mtmd/mtmd.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

#include "orvane/llamalib/llama/llama.h"
#include "orvane/llamalib/loader/loader.h"
#include "orvane/llamalib/testing/models.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib::mtmd {
namespace {

namespace fs = std::filesystem;

// The real llama libraries, and a folder whose libmtmd.so is one of our fakes.
class MtmdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::LoadRuntimeOnce()); }

  // Usable once per fake in a test: creating the same link a second time would throw.
  fs::path FolderWith(const std::string& fake) {
    const fs::path folder = dir_ / fake;
    fs::create_directories(folder);
    fs::create_symlink(fs::path(PELTO_LLAMA_STUB_DIR) / (fake + ".so"), folder / "libmtmd.so");
    return folder;
  }
  // Calls the fake has answered so far.
  static int Calls() {
    // RTLD_NOLOAD yields a handle only if the fake is already in the process, and the real path
    // matches the copy opened through the link. Null therefore means that no call can have been
    // made.
    void* fake = dlopen((fs::path(PELTO_LLAMA_STUB_DIR) / "fake_mtmd.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (fake == nullptr) return 0;
    auto calls = reinterpret_cast<int (*)()>(dlsym(fake, "fake_mtmd_calls"));
    // Gives back only the reference taken above; the pointer stays callable because the library
    // opened by Load remains open.
    dlclose(fake);
    return calls();
  }
  // Needs the fake loaded beforehand, as there is no fallback for a null handle.
  static int MostConcurrentEvaluations() {
    void* fake = dlopen((fs::path(PELTO_LLAMA_STUB_DIR) / "fake_mtmd.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto most = reinterpret_cast<int (*)()>(dlsym(fake, "fake_mtmd_most_concurrent_evaluations"));
    dlclose(fake);
    return most();
  }
  fs::path Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

  testkit::TempDir dir_{"llama-mtmd"};
};

// The llama libraries stay usable whatever happens to the multimodal one.
bool LlamaStillWorks() {
  // The absent file must give an ordinary error, which shows the call still works, and a resolved
  // symbol must still be known.
  auto model = llama::ModelLoadFromFile("/nonexistent/model.gguf", llama::ModelDefaultParams());
  return !model && loader::IsResolved("llama_decode");
}

TEST_F(MtmdTest, FolderWithoutTheLibrary) {
  auto loaded = Load(dir_.string());
  ASSERT_FALSE(loaded);
  // Only the prefix is compared, since the rest is the system loader's own text.
  EXPECT_TRUE(loaded.error().message().starts_with((dir_ / "libmtmd.so").string() + ": error loading library: "))
      << loaded.error().message();
  EXPECT_FALSE(Loaded());
  EXPECT_TRUE(LlamaStillWorks());
}

TEST_F(MtmdTest, LibraryLackingAnUncalledFunctionIsRefusedWhole) {
  auto loaded = Load(FolderWith("fake_mtmd_without_sample_rate").string());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("could not load \"mtmd_get_audio_sample_rate\": "))
      << loaded.error().message();
  EXPECT_FALSE(Loaded());
  EXPECT_TRUE(LlamaStillWorks());

  // Nothing calls through a library that was refused.
  testkit::TempDir other("llama-mtmd-refused");
  std::ofstream(other / "image.png") << "IMG";
  std::ofstream(other / "proj.gguf") << "x";
  auto context = InitFromFile((other / "proj.gguf").string(), nullptr, ContextParamsDefault());
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().message(), "mtmd library not loaded");
  EXPECT_EQ(DefaultMarker(), "");
  EXPECT_EQ(InputChunksInit(), nullptr);
  // The handle 1 is non-null but points nowhere: the image exists too, so only the Loaded test can
  // stop this call before the handle is used.
  EXPECT_EQ(BitmapInitFromFile(reinterpret_cast<Context>(1), (other / "image.png").string()), nullptr);
  EXPECT_EQ(Tokenize(reinterpret_cast<Context>(1), nullptr, NewInputText("x", true, true), {}), 1);
}

TEST_F(MtmdTest, OperationsOverTheLibrary) {
  ASSERT_TRUE(Load(FolderWith("fake_mtmd").string()));
  ASSERT_TRUE(Loaded());
  EXPECT_EQ(DefaultMarker(), "<__media__>");

  // Missing files and null handles are answered here, without a call.
  const int before = Calls();
  auto missing = InitFromFile((dir_ / "absent-mmproj.gguf").string(), nullptr, ContextParamsDefault());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + (dir_ / "absent-mmproj.gguf").string() + ": No such file or directory");
  EXPECT_EQ(Free(nullptr).error().message(), "invalid mtmd context handle");
  EXPECT_FALSE(SupportVision(nullptr));
  EXPECT_EQ(BitmapInitFromFile(nullptr, "x"), nullptr);
  EXPECT_EQ(BitmapInitFromBuf(nullptr, {}), nullptr);
  EXPECT_EQ(Tokenize(nullptr, nullptr, NewInputText("x", true, true), {}), 1);
  llama::Pos past = 0;
  EXPECT_EQ(HelperEvalChunks(nullptr, nullptr, nullptr, 0, 0, 512, true, &past), -1);
  BitmapFree(nullptr);
  InputChunksFree(nullptr);
  EXPECT_EQ(Calls(), before + 1);  // the one ContextParamsDefault

  // Same content as the good projector below under another name. The file exists, so the stat
  // passes and the null context comes from the fake.
  auto bad = InitFromFile(Write("bad-mmproj.gguf", "x").string(), nullptr, ContextParamsDefault());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to initialize mtmd context");

  ContextParams params = ContextParamsDefault();
  params.use_gpu = true;
  auto context = InitFromFile(Write("mmproj.gguf", "x").string(), nullptr, params);
  ASSERT_TRUE(context) << context.error().message();
  EXPECT_TRUE(SupportVision(*context));

  const int before_missing_image = Calls();
  EXPECT_EQ(BitmapInitFromFile(*context, (dir_ / "absent.png").string()), nullptr);
  EXPECT_EQ(Calls(), before_missing_image);
  // This file exists, so unlike absent.png it reaches the decoder and is refused there.
  EXPECT_EQ(BitmapInitFromFile(*context, Write("text.png", "not an image").string()), nullptr);
  Bitmap from_file = BitmapInitFromFile(*context, Write("image.png", "IMG...").string());
  ASSERT_NE(from_file, nullptr);
  const std::string bytes = "IMG bytes";
  Bitmap from_buf = BitmapInitFromBuf(*context, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  ASSERT_NE(from_buf, nullptr);

  InputChunks chunks = InputChunksInit();
  ASSERT_NE(chunks, nullptr);
  const std::array bitmaps = {from_file};
  // One marker for one bitmap is accepted; the next call passes a bitmap with no marker to place
  // it and must give a non-zero code.
  EXPECT_EQ(Tokenize(*context, chunks, NewInputText("Describe " + DefaultMarker(), true, true), bitmaps), 0);
  EXPECT_NE(Tokenize(*context, chunks, NewInputText("no marker", true, true), bitmaps), 0);
  // Starts at position 7 and the fake reports 8 through the out parameter.
  EXPECT_EQ(HelperEvalChunks(*context, nullptr, chunks, 7, 0, 512, true, &past), 0);
  EXPECT_EQ(past, 8);

  InputChunksFree(chunks);
  BitmapFree(from_file);
  BitmapFree(from_buf);
  EXPECT_TRUE(Free(*context));
}

// Four threads with a context each make 5 evaluations, 20 in all. As no context is shared, a lock
// per context would let them overlap; only one lock for the process keeps the peak at 1.
TEST_F(MtmdTest, EvaluationsRunOneAtATimeInTheWholeProcess) {
  ASSERT_TRUE(Load(FolderWith("fake_mtmd").string()));
  std::vector<Context> contexts;
  for (int i = 0; i < 4; ++i) {
    auto context = InitFromFile(Write("mmproj.gguf", "x").string(), nullptr, ContextParamsDefault());
    ASSERT_TRUE(context);
    contexts.push_back(*context);
  }
  std::vector<std::thread> threads;
  for (Context context : contexts) {
    threads.emplace_back([context] {
      for (int i = 0; i < 5; ++i) {
        llama::Pos past = 0;
        (void)HelperEvalChunks(context, nullptr, nullptr, 0, 0, 512, true, &past);
      }
    });
  }
  // All threads must end before the peak is read and their contexts are freed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(MostConcurrentEvaluations(), 1);
  for (Context context : contexts) EXPECT_TRUE(Free(context));
}

}  // namespace
}  // namespace pelto::orvane::llamalib::mtmd
