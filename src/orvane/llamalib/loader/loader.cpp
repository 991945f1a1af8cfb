/*
 * Fills tables of C function pointers from shared libraries opened at run time, using lists of
 * slots that pair a symbol name with a setter and a filled check. Load opens one library at a
 * time, passes its handle and the matching list to ResolveSlots, and goes on only when that whole
 * list is bound. The calls then go through llama_fns, which is shared by the process, while the
 * folder given to Load is kept separately under a mutex for Init. Init calls through the slots
 * without checking them, so a successful Load has to come first.
 */
#include "orvane/llamalib/loader/loader.h"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/mutex.h"
#include "orvane/llamalib/internal/functions.h"

namespace pelto::orvane::llamalib {
namespace internal {
namespace {

// The one macro argument gives both the symbol to look up and the member to assign, so the two
// cannot drift apart; decltype casts the address to that member's own pointer type.
#define PELTO_SLOT_REF(name)                                                                  \
  SlotRef{#name, [](void* a) { llama_fns.name = reinterpret_cast<decltype(llama_fns.name)>(a); }, \
          [] { return llama_fns.name != nullptr; }},
#define PELTO_MTMD_SLOT_REF(name)                                                             \
  SlotRef{#name, [](void* a) { mtmd_fns.name = reinterpret_cast<decltype(mtmd_fns.name)>(a); }, \
          [] { return mtmd_fns.name != nullptr; }},

const SlotRef kGgml[] = {PELTO_LLAMA_GROUP_GGML_REGISTRY(PELTO_SLOT_REF)};
const SlotRef kGgmlBase[] = {PELTO_LLAMA_GROUP_GGML_BASE(PELTO_SLOT_REF)};
const SlotRef kLlama[] = {PELTO_LLAMA_GROUPS_LLAMA(PELTO_SLOT_REF)};
const SlotRef kMtmd[] = {PELTO_MTMD_ALL(PELTO_MTMD_SLOT_REF)};

#undef PELTO_SLOT_REF
#undef PELTO_MTMD_SLOT_REF

}  // namespace

std::span<const SlotRef> GgmlSlots() { return kGgml; }
std::span<const SlotRef> GgmlBaseSlots() { return kGgmlBase; }
std::span<const SlotRef> LlamaSlots() { return kLlama; }
std::span<const SlotRef> MtmdSlots() { return kMtmd; }

void ClearSlotsForTesting() {
  llama_fns = LlamaFunctions{};
  mtmd_fns = MtmdFunctions{};
}

}  // namespace internal

namespace {

// dlerror hands out a message once and then clears it, so call this straight after the failing
// call and keep the result.
std::string LastLoaderError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

base::Status internal::ResolveSlots(void* library, std::span<const SlotRef> slots) {
  for (const auto& slot : slots) {
    // Drops any message left by an earlier call, so that the one read after a null address belongs
    // to this symbol.
    dlerror();
    void* address = dlsym(library, std::string(slot.name).c_str());
    if (address == nullptr) {
      base::Error cause(LastLoaderError());
      return base::Fail(base::Errorf("could not load \"{}\": {}", slot.name, cause));
    }
    slot.set(address);
  }
  return base::Ok();
}

namespace loader {
namespace {

base::Mutex folder_mu;
std::string loaded_folder PELTO_GUARDED_BY(folder_mu);

}  // namespace

// An empty folder gives a bare lib<name>.so, which dlopen would seek along its own search path;
// LoadLibrary refuses an empty folder before it gets here.
std::string GetLibraryFilename(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  return fmt::format("{}lib{}.so", path, name);
}

base::Result<void*> LoadLibrary(std::string_view folder, std::string_view name) {
  std::string dir(folder);
  if (dir.empty()) {
    const char* env = std::getenv(std::string(kLibraryFolderEnv).c_str());
    if (env != nullptr) dir = env;
  }
  if (dir.empty()) return base::Fail("library path not specified and QORB_LIB env variable not set");
  std::string path = GetLibraryFilename(dir, name);
  // RTLD_LOCAL: the libraries' symbols are reached through the slots only, never by the
  // program's own symbol look-ups. Dependencies between them resolve by their sonames,
  // which the first opened copy answers.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    base::Error cause(LastLoaderError());
    return base::Fail(base::Errorf("{}: error loading library: {}", path, cause));
  }
  return handle;
}

base::Status Load(std::string_view folder) {
  {
    // Stored before anything is opened, and exactly as given: a folder taken from $QORB_LIB is not
    // remembered, so Init then sees an empty one.
    base::MutexLock lock(folder_mu);
    loaded_folder = folder;
  }
  PELTO_ASSIGN_OR_RETURN(void* ggml, LoadLibrary(folder, "ggml"));
  PELTO_TRY(internal::ResolveSlots(ggml, internal::GgmlSlots()));
  PELTO_ASSIGN_OR_RETURN(void* ggml_base, LoadLibrary(folder, "ggml-base"));
  PELTO_TRY(internal::ResolveSlots(ggml_base, internal::GgmlBaseSlots()));
  PELTO_ASSIGN_OR_RETURN(void* llama, LoadLibrary(folder, "llama"));
  return internal::ResolveSlots(llama, internal::LlamaSlots());
}

base::Status Init() {
  const auto& fns = internal::llama_fns;
  fns.llama_backend_init();
  std::string folder;
  {
    // Copied out so that the lock is not held while back ends are registered.
    base::MutexLock lock(folder_mu);
    folder = loaded_folder;
  }
  (void)GGMLBackendLoadAllFromPath(folder);
  // The registry is the process's: a cpu back end registered from another folder before
  // counts too, as models can run on it.
  if (fns.ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
    return base::Fail(fmt::format("no CPU back end found in {} ({} back ends registered)",
                                  folder.empty() ? std::string("the library folder (none given)") : folder,
                                  fns.ggml_backend_reg_count()));
  }
  return base::Ok();
}

base::Status GGMLBackendLoadAllFromPath(std::string_view folder) {
  if (folder.empty()) return base::Fail("invalid path");
  // A NUL inside the folder would end the C string early and name a different path.
  PELTO_ASSIGN_OR_RETURN(std::string path, BytePtrFromString(folder));
  internal::llama_fns.ggml_backend_load_all_from_path(path.c_str());
  return base::Ok();
}

void BackendFree() { internal::llama_fns.llama_backend_free(); }

bool IsResolved(std::string_view symbol) {
  // A name in none of the lists gives false, just like a known but unbound one. The mtmd slots are
  // searched too, although Load does not bind them.
  for (auto slots : {internal::GgmlSlots(), internal::GgmlBaseSlots(), internal::LlamaSlots(),
                     internal::MtmdSlots()}) {
    for (const auto& slot : slots) {
      if (slot.name == symbol) return slot.filled();
    }
  }
  return false;
}

base::Result<std::string> BytePtrFromString(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::Fail("text contains a NUL byte");
  return std::string(text);  // std::string keeps the terminator c_str() hands out
}

std::string BytePtrToString(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace loader
}  // namespace pelto::orvane::llamalib
