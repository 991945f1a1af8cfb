// Linked into test programs that start the whole application: everything it keeps under
// the user's folders (the configuration folder with the sealing key, the data folder)
// goes to a temporary home of the test program's own instead of the real one.
//
// It runs while the program loads, before any test or any lookup of the folders, and the
// programs that tests start inherit the same home.
#include <cstdlib>
#include <optional>

#include "testkit/temp_dir.h"

namespace pelto::testkit {
namespace {

struct PrivateHome {
  PrivateHome() {
    ::setenv("HOME", dir.string().c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::unsetenv(name);
    }
  }
  TempDir dir{"home"};
};

// Constructed in declaration order: `dir` exists before the environment points at it.
const PrivateHome private_home;

}  // namespace
}  // namespace pelto::testkit
