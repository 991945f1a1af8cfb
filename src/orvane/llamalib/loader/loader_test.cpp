#include "orvane/llamalib/loader/loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "orvane/llamalib/internal/functions.h"
#include "orvane/llamalib/testing/models.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib::loader {
namespace {

namespace fs = std::filesystem;

// A library folder whose names point at the stub libraries built beside the tests.
void Link(const fs::path& folder, const std::string& name, const std::string& stub) {
  fs::create_directories(folder);
  fs::create_symlink(fs::path(PELTO_LLAMA_STUB_DIR) / stub, folder / name);
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::ClearSlotsForTesting(); }
  testkit::ScopedEnv no_lib_{"QORB_LIB", std::nullopt};
  testkit::TempDir dir_{"llama-loader"};
};

TEST_F(LoaderTest, LibraryFilenameJoinsFolderAndName) {
  EXPECT_EQ(GetLibraryFilename("/opt/rt", "llama"), "/opt/rt/libllama.so");
  EXPECT_EQ(GetLibraryFilename("/opt/rt/", "ggml-base"), "/opt/rt/libggml-base.so");
}

TEST_F(LoaderTest, FolderComesFromTheArgumentElseTheEnvironment) {
  const fs::path with = dir_ / "with";
  const fs::path without = dir_ / "without";
  Link(with, "libggml.so", "stub_ggml.so");
  fs::create_directories(without);
  struct Case {
    const char* name;
    std::string argument;
    const char* env;  // nullptr: unset
    bool opens;
    std::string error;  // prefix when it fails
  };
  const Case cases[] = {
      {"nothing", "", nullptr, false, "library path not specified and QORB_LIB env variable not set"},
      {"empty env", "", "", false, "library path not specified and QORB_LIB env variable not set"},
      {"env only", "", with.c_str(), true, ""},
      {"argument wins over env", with.string(), without.c_str(), true, ""},
      {"argument without the file", without.string(), with.c_str(), false,
       (without / "libggml.so").string() + ": error loading library: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv lib("QORB_LIB", c.env != nullptr ? testkit::ScopedEnv::Value(c.env) : std::nullopt);
    auto handle = LoadLibrary(c.argument, "ggml");
    ASSERT_EQ(handle.has_value(), c.opens) << (handle ? "" : handle.error().message());
    if (!c.opens) {
      EXPECT_TRUE(handle.error().message().starts_with(c.error)) << handle.error().message();
    }
  }
}

TEST_F(LoaderTest, MissingFunctionRefusesTheLibraryAndStopsThere) {
  Link(dir_.path(), "libggml.so", "stub_ggml.so");
  Link(dir_.path(), "libggml-base.so", "stub_ggml_base.so");
  Link(dir_.path(), "libllama.so", "stub_llama_without_sampled_token.so");

  auto loaded = Load(dir_.string());
  ASSERT_FALSE(loaded);
  const std::string& message = loaded.error().message();
  EXPECT_TRUE(message.starts_with("could not load \"llama_get_sampled_token_ith\": ")) << message;
  EXPECT_NE(message.find("undefined symbol: llama_get_sampled_token_ith"), std::string::npos) << message;
  ASSERT_NE(loaded.error().cause(), nullptr);  // the loader's own message, wrapped

  // Everything before the missing function is bound, nothing after it.
  for (const char* bound : {"ggml_backend_reg_by_name", "ggml_backend_dev_name", "llama_print_system_info",
                            "llama_model_quantize", "llama_batch_get_one", "llama_vocab_type",
                            "llama_sampler_reset", "llama_chat_builtin_templates", "llama_set_adapter_cvec"}) {
    EXPECT_TRUE(IsResolved(bound)) << bound;
  }
  for (const char* unbound : {"llama_get_sampled_token_ith", "llama_set_abort_callback", "llama_memory_clear",
                              "llama_log_set", "llama_state_save_file", "llama_set_adapters_lora",
                              "llama_perf_sampler_reset"}) {
    EXPECT_FALSE(IsResolved(unbound)) << unbound;
  }
}

TEST_F(LoaderTest, MissingBaseLibraryStopsBeforeLlamaIsOpened) {
  Link(dir_.path(), "libggml.so", "stub_ggml.so");
  // A libllama that would fail differently, to show it is never reached.
  Link(dir_.path(), "libllama.so", "stub_llama_without_sampled_token.so");

  auto loaded = Load(dir_.string());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with((dir_ / "libggml-base.so").string() + ": error loading library: "))
      << loaded.error().message();
  EXPECT_TRUE(IsResolved("ggml_backend_load_all"));
  EXPECT_TRUE(IsResolved("ggml_backend_reg_by_name"));
  EXPECT_FALSE(IsResolved("ggml_backend_cpu_buffer_type"));
  EXPECT_FALSE(IsResolved("llama_backend_init"));
}

TEST_F(LoaderTest, BackendFolderMustNotBeEmpty) {
  // The slots are empty here: a call through them would crash.
  auto registered = GGMLBackendLoadAllFromPath("");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message(), "invalid path");
}

TEST_F(LoaderTest, TextsBecomeTerminatedCopies) {
  auto empty = BytePtrFromString("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->c_str()[0], '\0');
  auto text = BytePtrFromString("naïve");
  ASSERT_TRUE(text);
  EXPECT_STREQ(text->c_str(), "naïve");
  auto inner_nul = BytePtrFromString(std::string_view("a\0b", 3));
  EXPECT_FALSE(inner_nul);

  EXPECT_EQ(BytePtrToString(nullptr), "");
  EXPECT_EQ(BytePtrToString("abc"), "abc");
}

// The real runtime: every bound function of the pinned build is there, and loading again
// from the same folder rebinds them.
TEST(LoaderRuntimeTest, PinnedRuntimeLoadsWholeAndLoadsAgain) {
  ASSERT_TRUE(testing::LoadRuntimeOnce());
  const std::string folder = testing::LoadedRuntimeFolder().string();
  ASSERT_TRUE(Load(folder));
  for (auto slots : {internal::GgmlSlots(), internal::GgmlBaseSlots(), internal::LlamaSlots()}) {
    for (const auto& slot : slots) EXPECT_TRUE(slot.filled()) << slot.name;
  }
  EXPECT_EQ(internal::GgmlSlots().size() + internal::GgmlBaseSlots().size() + internal::LlamaSlots().size(), 179u);
  // The cpu back ends came from the folder, so a device exists to run models on.
  EXPECT_GT(internal::llama_fns.ggml_backend_dev_count(), 0u);
}

TEST(LoaderRuntimeTest, InitWithoutARememberedFolderRegistersNoBackEnds) {
  ASSERT_TRUE(testing::LoadRuntimeOnce());
  {
    testkit::ScopedEnv lib("QORB_LIB", testing::LoadedRuntimeFolder().string());
    ASSERT_TRUE(Load(""));
  }
  const size_t before = internal::llama_fns.ggml_backend_reg_count();
  // The cpu back end registered from the first folder still serves.
  EXPECT_TRUE(Init());
  EXPECT_EQ(internal::llama_fns.ggml_backend_reg_count(), before);
}

// The back-end registry belongs to the process, so the folder without a cpu back end is
// tried in a process of its own, in which nothing has registered one yet.
TEST(LoaderRuntimeTest, InitSaysWhichFolderHeldNoCPUBackEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    testkit::TempDir dir{"no-cpu"};
    const fs::path bin = dir / "bin";
    if (!testing::LinkRuntime(bin)) return 2;
    for (const auto& entry : fs::directory_iterator(bin)) {
      if (entry.path().filename().string().starts_with("libggml-cpu-")) fs::remove(entry.path());
    }
    if (!Load(bin.string())) return 3;
    auto st = Init();
    std::fprintf(stderr, "%s\n", st ? "initialised" : st.error().message().c_str());
    return st ? 4 : 0;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0),
              "no CPU back end found in /.*/bin \\(0 back ends registered\\)");
}

}  // namespace
}  // namespace pelto::orvane::llamalib::loader
