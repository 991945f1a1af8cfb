/*
 * Checks the name tables, the release tag rule and the file-name rules with literal inputs and
 * expected results. Both tests call the pure functions directly and share no state, so they can
 * run in any order.
 */
#include "orvane/llamalib/download/platform.h"

#include <gtest/gtest.h>

namespace pelto::orvane::llamalib::download {
namespace {

// Each row goes through all three parsers, so a row also proves that a name of one table is
// refused by the other two. For "amd64" only ParseArch may succeed, and the other two must give
// their own messages.
TEST(Platform, NameTablesAreExactAndCaseSensitive) {
  struct Case {
    std::string name;
    bool os, arch, processor;
  };
  // "x86_64" is here to show that the common alias of "amd64" is not translated, and "Linux" and
  // "CPU" show that case is not folded.
  for (const auto& c : std::vector<Case>{{"linux", true, false, false},
                                         {"darwin", true, false, false},
                                         {"windows", true, false, false},
                                         {"Linux", false, false, false},
                                         {"amd64", false, true, false},
                                         {"arm64", false, true, false},
                                         {"x86_64", false, false, false},
                                         {"cpu", false, false, true},
                                         {"cuda", false, false, true},
                                         {"metal", false, false, true},
                                         {"vulkan", false, false, true},
                                         {"CPU", false, false, false},
                                         {"", false, false, false}}) {
    auto os = ParseOS(c.name);
    auto arch = ParseArch(c.name);
    auto processor = ParseProcessor(c.name);
    EXPECT_EQ(os.has_value(), c.os) << c.name;
    EXPECT_EQ(arch.has_value(), c.arch) << c.name;
    EXPECT_EQ(processor.has_value(), c.processor) << c.name;
    // The error may be read only when the result holds no value, so each message check sits behind
    // its own test.
    if (!os) {
      EXPECT_EQ(os.error().message(), "unknown OS");
    }
    if (!arch) {
      EXPECT_EQ(arch.error().message(), "unknown architecture");
    }
    if (!processor) {
      EXPECT_EQ(processor.error().message(), "unknown processor");
    }
  }
}

TEST(Platform, VersionsLibraryAndProgramNames) {
  EXPECT_TRUE(VersionIsValid("b6123"));
  // Only the first character counts, so the bare letter passes without a number after it.
  EXPECT_TRUE(VersionIsValid("b"));
  EXPECT_FALSE(VersionIsValid(""));
  EXPECT_FALSE(VersionIsValid("v1.0"));
  EXPECT_FALSE(VersionIsValid("B6123"));

  EXPECT_EQ(LibraryName("linux"), "libllama.so");
  EXPECT_EQ(LibraryName("windows"), "llama.dll");
  EXPECT_EQ(LibraryName("darwin"), "libllama.dylib");
  EXPECT_EQ(LibraryName("plan9"), "unknown");

  EXPECT_EQ(ExecutableName("windows", "llama-server"), "llama-server.exe");
  EXPECT_EQ(ExecutableName("windows", "llama-server.exe"), "llama-server.exe");
  // The suffix test is case-sensitive, so ".EXE" does not count as present and a second suffix is
  // added.
  EXPECT_EQ(ExecutableName("windows", "llama-server.EXE"), "llama-server.EXE.exe");
  EXPECT_EQ(ExecutableName("linux", "llama-server"), "llama-server");
}

}  // namespace
}  // namespace pelto::orvane::llamalib::download
