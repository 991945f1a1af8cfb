// The fake speech library for tests: a copy of it installed as the real library's file
// in a folder, with the test's own handle on that copy, so that what the library
// recorded can be read after the code under test has closed it.
//
//   testkit::TempDir lib;
//   auto shim = speechlib::testing::Shim::Install(lib.path());
//   ... run the code under test over lib.path() ...
//   EXPECT_EQ(shim->Read().transcribe_calls, 1);
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "speechlib/testdata/fake_sonavox.h"

namespace pelto::speechlib::testing {

enum class Variant { kFull, kWithoutSpeakerTurn };

// The built library itself.
std::string BuiltShim(Variant variant = Variant::kFull);

class Shim {
 public:
  // Copies the built library to `dir`/sonavox-fallback.so and opens the copy.
  static base::Result<std::unique_ptr<Shim>> Install(const std::string& dir, Variant variant = Variant::kFull);
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;
  ~Shim();

  const std::string& path() const { return path_; }
  void Reset() const;
  fake_sonavox_record Read() const;
  // Transcriptions held by a "hold" script, waiting to be released.
  int Waiting() const;
  void Release(int n) const;

 private:
  Shim(std::string path, void* handle);
  std::string path_;
  void* handle_;
  fake_sonavox_reset_fn reset_;
  fake_sonavox_read_fn read_;
  fake_sonavox_waiting_fn waiting_;
  fake_sonavox_release_fn release_;
};

}  // namespace pelto::speechlib::testing
