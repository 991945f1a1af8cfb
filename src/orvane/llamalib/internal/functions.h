// The process-wide slots of the bound C functions, typed from the pinned headers.
//
// Load (loader.cpp) fills them once, under the runtime service's initialisation lock and
// before anyone is told the runtime is ready, and nothing clears them; calls then read
// them without a lock. A slot of a function whose library failed to load stays null.
#pragma once

#include <ggml-backend.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <span>
#include <string_view>

#include "base/error.h"
#include "orvane/llamalib/internal/symbols.h"

namespace pelto::orvane::llamalib::internal {

// The records that cross the boundary by value. A header of another generation lays them
// out differently, and a call through a pointer typed from it would pass garbage, so the
// sizes of the pinned build are checked here.
static_assert(sizeof(llama_model_params) == 80, "llama.h is not of the pinned generation");
static_assert(sizeof(llama_context_params) == 168, "llama.h is not of the pinned generation");
static_assert(sizeof(llama_batch) == 56, "llama.h is not of the pinned generation");
static_assert(sizeof(llama_sampler_chain_params) == 1, "llama.h is not of the pinned generation");
static_assert(sizeof(llama_model_quantize_params) == 64, "llama.h is not of the pinned generation");
static_assert(sizeof(llama_perf_context_data) == 56, "llama.h is not of the pinned generation");
static_assert(sizeof(llama_perf_sampler_data) == 16, "llama.h is not of the pinned generation");
static_assert(sizeof(mtmd_context_params) == 96, "mtmd.h is not of the pinned generation");
static_assert(sizeof(mtmd_helper_init_opt) == 32, "mtmd-helper.h is not of the pinned generation");
static_assert(sizeof(mtmd_helper_bitmap_wrapper) == 16, "mtmd-helper.h is not of the pinned generation");

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define PELTO_LLAMA_SLOT(name) decltype(&::name) name = nullptr;
struct LlamaFunctions {
  PELTO_LLAMA_ALL(PELTO_LLAMA_SLOT)
};
struct MtmdFunctions {
  PELTO_MTMD_ALL(PELTO_LLAMA_SLOT)
};
#undef PELTO_LLAMA_SLOT
#pragma GCC diagnostic pop

inline LlamaFunctions llama_fns;
inline MtmdFunctions mtmd_fns;

// One slot as the loader sees it: the symbol's name and where its address goes.
struct SlotRef {
  std::string_view name;
  void (*set)(void* address);
  bool (*filled)();
};

// The slots of one library in resolution order.
std::span<const SlotRef> GgmlSlots();
std::span<const SlotRef> GgmlBaseSlots();
std::span<const SlotRef> LlamaSlots();
std::span<const SlotRef> MtmdSlots();

// Resolves `slots` in order from an opened library; the first missing symbol ends it with
// "could not load \"<symbol>\": <loader's message>".
base::Status ResolveSlots(void* library, std::span<const SlotRef> slots);

// Empties every slot, so a test can see which ones a failed load filled. Tests only: the
// program never unbinds a function.
void ClearSlotsForTesting();

}  // namespace pelto::orvane::llamalib::internal
