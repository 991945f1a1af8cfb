#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "orvane/llamalib/internal/functions.h"
#include "orvane/llamalib/loader/loader.h"
#include "orvane/llamalib/testing/models.h"

namespace pelto::orvane::llamalib::testing {
namespace {

std::filesystem::path runtime_folder;

void QuietLog(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

}  // namespace

base::Status LoadRuntimeOnce() {
  static std::once_flag once;
  static base::Status outcome;
  std::call_once(once, [] {
    char pattern[] = "/tmp/pelto-llama-runtime-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
      outcome = base::Fail("mkdtemp failed");
      return;
    }
    runtime_folder = dir;
    // The links go when the process ends; the libraries stay mapped until then anyway.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(runtime_folder, ec);
    });
    outcome = LinkRuntime(runtime_folder);
    if (!outcome) return;
    outcome = loader::Load(runtime_folder.string());
    if (!outcome) return;
    internal::llama_fns.llama_log_set(QuietLog, nullptr);
    outcome = loader::Init();
  });
  // A test that emptied the slots to watch a failed load leaves the libraries open; bind
  // them again.
  if (outcome && !loader::IsResolved("llama_perf_sampler_reset")) return loader::Load(runtime_folder.string());
  return outcome;
}

std::filesystem::path LoadedRuntimeFolder() { return runtime_folder; }

int32_t LastDecodedPosition(llama_context* context) {
  const auto& fns = internal::llama_fns;
  return fns.llama_memory_seq_pos_max(fns.llama_get_memory(context), 0);
}

}  // namespace pelto::orvane::llamalib::testing
