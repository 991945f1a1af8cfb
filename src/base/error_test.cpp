#include "base/error.h"

#include <gtest/gtest.h>

namespace pelto::base {
namespace {

inline constexpr Sentinel kErrNotFound{"not found"};
inline constexpr Sentinel kErrOther{"not found"};  // same text, other identity

struct HttpStatus {
  int code;
};

TEST(ErrorTest, ErrorfWrapsFirstErrorArgumentAsCause) {
  Error inner(kErrNotFound);
  Error outer = Errorf("failed to create file {}: {}", "a.txt", inner);
  EXPECT_EQ(outer.message(), "failed to create file a.txt: not found");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "not found");
  EXPECT_TRUE(outer.Is(kErrNotFound));
  EXPECT_FALSE(outer.Is(kErrOther)) << "sentinels compare by identity, not text";

  Error plain = Errorf("no cause {}", 3);
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_FALSE(plain.Is(kErrNotFound));
}

TEST(ErrorTest, AsFindsDetailAnywhereAlongTheChain) {
  Error base = Error("rate limited").WithDetail(HttpStatus{429});
  Error wrapped = Errorf("step two: {}", Errorf("step one: {}", base));
  const HttpStatus* status = wrapped.As<HttpStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 429);
  EXPECT_EQ(wrapped.message(), "step two: step one: rate limited");
  EXPECT_EQ(Error("x").As<HttpStatus>(), nullptr);
  // A detail added to a sentinel error keeps its identity.
  EXPECT_TRUE(Error(kErrNotFound).WithDetail(HttpStatus{404}).Is(kErrNotFound));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  PELTO_ASSIGN_OR_RETURN(int h, Half(v));
  PELTO_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  PELTO_TRY(Half(v));
  return Ok();
}

TEST(ErrorTest, EarlyReturnMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd value 3");
  EXPECT_TRUE(CheckEven(2));
  EXPECT_EQ(CheckEven(1).error().message(), "odd value 1");
}

}  // namespace
}  // namespace pelto::base
