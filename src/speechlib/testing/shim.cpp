/*
 * Installs the fake speech library under the real library's file name and drives it through
 * function pointers looked up in its own handle. Install copies, opens and resets in that order,
 * so a test starts from a fresh record; the other methods forward to the loaded copy. The pointers
 * hold until the destructor closes the handle.
 */
#include "speechlib/testing/shim.h"

#include <dlfcn.h>

#include <filesystem>

#include <fmt/format.h>

#include "speechlib/speechlib.h"

namespace pelto::speechlib::testing {

std::string BuiltShim(Variant variant) {
  return fmt::format("{}/{}.so", PELTO_SPEECH_SHIM_DIR,
                     variant == Variant::kFull ? "fake_sonavox" : "fake_sonavox_without_speaker_turn");
}

base::Result<std::unique_ptr<Shim>> Shim::Install(const std::string& dir, Variant variant) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string path = (fs::path(dir) / kLibraryName).string();
  // On success this clears ec, so a folder that could not be made shows up here, as a failed copy.
  fs::copy_file(BuiltShim(variant), path, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail(fmt::format("copy the fake library to {}: {}", path, ec.message()));
  // RTLD_NOW resolves undefined functions at once, so one that is missing fails here and not in
  // the middle of a test.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Fail(fmt::format("open {}: {}", path, dlerror()));
  // The constructor is private, which std::make_unique could not reach.
  auto shim = std::unique_ptr<Shim>(new Shim(path, handle));
  shim->Reset();
  return shim;
}

Shim::Shim(std::string path, void* handle)
    : path_(std::move(path)),
      handle_(handle),
      reset_(reinterpret_cast<fake_sonavox_reset_fn>(dlsym(handle, "fake_sonavox_reset"))),
      read_(reinterpret_cast<fake_sonavox_read_fn>(dlsym(handle, "fake_sonavox_read"))),
      waiting_(reinterpret_cast<fake_sonavox_waiting_fn>(dlsym(handle, "fake_sonavox_waiting"))),
      release_(reinterpret_cast<fake_sonavox_release_fn>(dlsym(handle, "fake_sonavox_release"))) {}

Shim::~Shim() { dlclose(handle_); }

void Shim::Reset() const { reset_(); }
fake_sonavox_record Shim::Read() const {
  fake_sonavox_record r{};
  read_(&r);
  return r;
}
int Shim::Waiting() const { return waiting_(); }
void Shim::Release(int n) const { release_(n); }

}  // namespace pelto::speechlib::testing
