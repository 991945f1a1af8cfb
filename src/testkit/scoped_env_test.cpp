#include "testkit/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pelto::testkit {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnvTest, SetsAndClearsForItsScopeAndPutsBackWhatWasThere) {
  ::setenv("PELTO_SCOPED_A", "before", 1);
  ::unsetenv("PELTO_SCOPED_B");
  {
    ScopedEnv env({{"PELTO_SCOPED_A", std::nullopt}, {"PELTO_SCOPED_B", "set"}});
    EXPECT_EQ(Env("PELTO_SCOPED_A"), std::nullopt);
    EXPECT_EQ(Env("PELTO_SCOPED_B"), "set");
    {
      // Nested, and a name given twice: the first value from before comes back.
      ScopedEnv inner({{"PELTO_SCOPED_A", "one"}, {"PELTO_SCOPED_A", "two"}});
      EXPECT_EQ(Env("PELTO_SCOPED_A"), "two");
    }
    EXPECT_EQ(Env("PELTO_SCOPED_A"), std::nullopt);
  }
  EXPECT_EQ(Env("PELTO_SCOPED_A"), "before");
  EXPECT_EQ(Env("PELTO_SCOPED_B"), std::nullopt);
  ::unsetenv("PELTO_SCOPED_A");

  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  {
    ScopedEnv no_proxy = ScopedEnv::WithoutProxies();
    EXPECT_EQ(Env("https_proxy"), std::nullopt);
  }
  EXPECT_EQ(Env("https_proxy"), "http://127.0.0.1:1");
  ::unsetenv("https_proxy");
}

// The C library keeps the zone it read: local times follow TZ into the scope and back out.
TEST(ScopedEnvTest, TimeZoneIsReadAgainBothWays) {
  ScopedEnv utc("TZ", "UTC0");
  const std::time_t at = 0;
  std::tm local{};
  {
    ScopedEnv east("TZ", "XYZ-3");
    ASSERT_NE(::localtime_r(&at, &local), nullptr);
    EXPECT_EQ(local.tm_hour, 3);
  }
  ASSERT_NE(::localtime_r(&at, &local), nullptr);
  EXPECT_EQ(local.tm_hour, 0);
}

}  // namespace
}  // namespace pelto::testkit
