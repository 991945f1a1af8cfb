// The whole road from nothing to a working local model: the runtime release from a
// loopback release server and a generated model from a loopback hub, installed into a
// temporary home, then opened and run through the bindings.
#include <array>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "builtin/settings.h"
#include "orvane/llamalib/installer/installer.h"
#include "orvane/llamalib/llama/llama.h"
#include "orvane/llamalib/loader/loader.h"
#include "orvane/llamalib/testing/archive.h"
#include "orvane/llamalib/testing/models.h"
#include "tarvik/tarvik.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib::installer {
namespace {

namespace fs = std::filesystem;
using testkit::Reply;

// Reads in binary mode so archive and model bytes arrive unchanged. A file that cannot be opened
// gives an empty string, not an error.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each byte becomes two lower-case digits, so 0x0a is written "0a"; going through unsigned char
// keeps bytes above 0x7f from turning negative.
std::string Sha256Hex(const std::string& bytes) {
  auto h = tarvik::NewSHA256();
  h->Write(bytes);
  std::string out;
  for (unsigned char c : h->Sum()) out += fmt::format("{:02x}", c);
  return out;
}

std::string PathOf(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

// The steps depend on each other: both servers must run before the settings can name them, the
// archive must exist before its digest is taken, and each reply is scripted before the installer
// asks for it.
TEST(InstallEndToEnd, RuntimeAndModelInstalledThenLoaded) {
  testkit::TempDir work{"e2e"};
  testkit::TempDir home{"e2e-home"};
  testkit::FakeServer releases;
  testkit::FakeServer hub(testkit::FakeServer::Options{.host = "127.0.0.2"});

  const std::string asset = "llama-b9999-bin-ubuntu-x64.tar.gz";
  ASSERT_TRUE(testing::WriteRuntimeArchive(work / asset, "llama-b9999"));
  const std::string archive = Read(work / asset);
  releases.Script("GET", "/ggml-org/llama.cpp/releases/download/b9999/" + asset,
                  {Reply{.content_type = "application/gzip", .body = archive}});

  // The digest is computed from the very bytes the release server hands out, so the pinned value
  // and the download agree.
  const auto settings = std::make_shared<const builtin::Settings>(
      builtin::Settings::FromJson({{"llama_cpp_release_tag", "b9999"},
                                   {"llama_cpp_release_digests", asset + "=" + Sha256Hex(archive)},
                                   {"llama_cpp_release_download_url", releases.Url()},
                                   {"model_hub_domain", hub.Url()}}));

  // A machine with 8 GB and no accelerator: the cpu build and the smallest text model.
  fs::create_directories(work / "machine/proc");
  // 8388608 kB is 8 * 1024 * 1024 kB, or 8 GB, well under the 24 GB from which a Nemotron entry is
  // considered.
  std::ofstream(work / "machine/proc/meminfo") << "MemTotal: 8388608 kB\n";
  // Every command run on this machine yields nothing, so no accelerator is reported by a tool. The
  // installer keeps a pointer to this object, which must therefore outlive it.
  hardware::System machine{.root = work / "machine", .run = [](const auto&) { return std::nullopt; }, .cpu_count = [] { return 2; }};
  auto installer = NewLlamaCppInstaller({.home = home.string(), .system = &machine, .settings = settings});

  const testing::ScriptedChatModel script{.script = {" Hello", " from", " the", " hub."}};
  ASSERT_TRUE(testing::WriteScriptedChatModel(work / "model.gguf", script));
  // Selects with the memory the installer itself detected, so the path scripted on the hub is the
  // one the automatic download requests.
  auto spec = SelectOptimalFunctionCallingModel(installer.hardware_specs->available_ram, *settings);
  hub.Script("GET", PathOf(spec.url), {Reply{.content_type = "application/octet-stream", .body = Read(work / "model.gguf")}});

  ASSERT_FALSE(installer.IsLlamaCppInstalled());
  auto installed = installer.InstallLlamaCpp(base::Ctx::Background());
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(installer.IsLlamaCppInstalled());
  EXPECT_EQ(Read(fs::path(installer.binary_path) / "version.json"), R"({"tag_name":"b9999"})");

  auto fetched = installer.AutoDownloadRecommendedTextModel(base::Ctx::Background());
  ASSERT_TRUE(fetched) << fetched.error().message();
  auto models = installer.GetAvailableTextModels();
  ASSERT_TRUE(models);
  // The file is listed because its name contains "functiongemma"; it starts with none of the
  // family prefixes.
  ASSERT_EQ(models->size(), 1u);

  // The bindings open what was installed and the model answers with its script.
  auto loaded = loader::Load(installer.GetLibraryPath());
  // Loading the libraries and then Init come before the first llama call, which needs both.
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loader::Init());
  auto model = llama::ModelLoadFromFile(models->front(), llama::ModelDefaultParams());
  ASSERT_TRUE(model) << model.error().message();
  llama::ContextParams params = llama::ContextDefaultParams();
  params.n_ctx = 256;
  params.n_batch = 256;
  params.n_ubatch = 256;
  params.n_threads = 1;
  params.n_threads_batch = 1;
  auto context = llama::InitFromModel(*model, params);
  ASSERT_TRUE(context) << context.error().message();
  llama::Vocab vocab = llama::ModelGetVocab(*model);
  llama::Sampler chain = llama::SamplerChainInit(llama::SamplerChainDefaultParams());
  // Top-k of 1 leaves a single candidate, so the draw that follows has one possible outcome
  // whatever its seed.
  llama::SamplerChainAdd(chain, llama::SamplerInitTopK(1));
  llama::SamplerChainAdd(chain, llama::SamplerInitDist(1));
  std::vector<llama::Token> prompt = llama::Tokenize(vocab, "Hi", true, true).value();
  ASSERT_FALSE(prompt.empty());
  llama::Batch batch = llama::BatchGetOne(prompt);
  std::string answer;
  llama::Token next = 0;
  // The first pass decodes the prompt, each later one the token sampled just before. Ten steps
  // bound the loop should the model never emit its end token.
  for (int step = 0; step < 10; ++step) {
    auto decoded = llama::Decode(*context, batch);
    ASSERT_TRUE(decoded && *decoded == 0);
    next = llama::SamplerSample(chain, *context, -1).value();
    // Leaves before the end token is turned into text, so it adds nothing to the answer.
    if (llama::VocabIsEOG(vocab, next)) break;
    std::array<char, 64> piece{};
    int32_t n = llama::TokenToPiece(vocab, next, piece, 0, false).value();
    ASSERT_GT(n, 0);
    answer.append(piece.data(), n);
    // llama.cpp's single-sequence batch points at the caller's tokens instead of copying them, so
    // `next` is declared outside the loop to stay alive until the next decode.
    batch = llama::BatchGetOne(std::span<llama::Token>(&next, 1));
  }
  EXPECT_EQ(answer, " Hello from the hub.");
  // The context goes first because it still uses the model it was made from.
  llama::Free(*context);
  EXPECT_TRUE(llama::ModelFree(*model));
}

}  // namespace
}  // namespace pelto::orvane::llamalib::installer
