#include <cstdio>
#include <exception>
#include <mutex>

#include "orvane/llamalib/internal/functions.h"
#include "orvane/llamalib/loader/loader.h"
#include "orvane/llamalib/testing/models.h"
#include "testkit/temp_dir.h"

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
    // The links go with the process's statics; the libraries stay mapped until then anyway.
    // Under TMPDIR like every test folder, so a run given its own leaves nothing behind.
    try {
      static const testkit::TempDir folder("llama-runtime");
      runtime_folder = folder.path();
    } catch (const std::exception& e) {
      outcome = base::Fail(e.what());
      return;
    }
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
