/*
 * Pins down how errors are built, searched and passed up. The cases wrap errors one or more levels
 * deep, attach a typed detail or a sentinel at the bottom and look for it from the top. Message
 * texts are compared in full because wrapping composes them from the format and the cause. Half,
 * Quarter and CheckEven exist to run the early-return macros inside real functions.
 */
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
  // Two arguments are printed, but the cause is the first one of type Error, here inner.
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
  // Two levels of wrapping lie above the detail, so As has to follow the chain of causes down.
  Error wrapped = Errorf("step two: {}", Errorf("step one: {}", base));
  const HttpStatus* status = wrapped.As<HttpStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 429);
  EXPECT_EQ(wrapped.message(), "step two: step one: rate limited");
  EXPECT_EQ(Error("x").As<HttpStatus>(), nullptr);
  // A detail added to a sentinel error keeps its identity.
  EXPECT_TRUE(Error(kErrNotFound).WithDetail(HttpStatus{404}).Is(kErrNotFound));
}

TEST(ErrorTest, JoinedErrorsKeepEveryCauseInOrder) {
  Error first = Errorf("node-a: {}", Error(kErrNotFound));
  Error second = Errorf("node-b: {}", Error("rate limited").WithDetail(HttpStatus{429}));
  Error third("node-c: connection refused");
  // The joined error is the single cause of the outer one, so the search passes through cause()
  // first and then joined().
  Error all = Errorf("couldn't read from any nodes: {}", Error::Join({first, second, third}));
  EXPECT_EQ(all.message(),
            "couldn't read from any nodes: node-a: not found\nnode-b: rate limited\nnode-c: connection refused");
  // Every joined error is found, whichever place it holds.
  EXPECT_TRUE(all.Is(kErrNotFound));
  EXPECT_FALSE(all.Is(kErrOther));
  ASSERT_NE(all.As<HttpStatus>(), nullptr);
  EXPECT_EQ(all.As<HttpStatus>()->code, 429);
  ASSERT_NE(all.cause(), nullptr);
  ASSERT_EQ(all.cause()->joined().size(), 3u);
  EXPECT_EQ(all.cause()->joined()[2].message(), "node-c: connection refused");
  // The joined error itself has no single cause; its members are reached through joined().
  EXPECT_EQ(all.cause()->cause(), nullptr);

  Error none = Error::Join({});
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.Is(kErrNotFound));
  EXPECT_EQ(none.As<HttpStatus>(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro names its temporary after the line number, so two uses in one function must stand on
  // separate lines.
  PELTO_ASSIGN_OR_RETURN(int h, Half(v));
  PELTO_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  // The int inside the result is dropped; just the error can travel on through a Status.
  PELTO_TRY(Half(v));
  return Ok();
}

TEST(ErrorTest, EarlyReturnMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3 and the second step fails on that 3, so the message names 3 and not 6.
  EXPECT_EQ(Quarter(6).error().message(), "odd value 3");
  EXPECT_TRUE(CheckEven(2));
  EXPECT_EQ(CheckEven(1).error().message(), "odd value 1");
}

}  // namespace
}  // namespace pelto::base
