/*
 * Checks the message texts, the error chain and the status rules of the failure types. Texts are
 * read through ToError().message() or NewError, so the conversion is covered along with the
 * wording. The chain test plants a sentinel as the cause and uses Is to tell whether a type
 * exposes it, and As to show that the typed record stays reachable either way.
 */
#include <gtest/gtest.h>

#include "orvane/errors.h"

namespace pelto::orvane {
namespace {

TEST(ErrorsTest, Texts) {
  EXPECT_EQ(NewError("empty prompt").message(), "empty prompt");
  EXPECT_EQ(NewError("empty prompt", "invalid argument").message(), "invalid argument: empty prompt");
  EXPECT_EQ((ProviderError{"slow down", "too many requests"}.ToError().message()), "too many requests: slow down");
  EXPECT_EQ(RetryError{}.ToError().message(), "retry error: no underlying errors");
  EXPECT_EQ((RetryError{{base::Error("first"), base::Error("second")}}.ToError().message()), "retry error: second");

  NoObjectGeneratedError none;
  EXPECT_EQ(none.ToError().message(), "failed to generate object");
  none.parse_error = base::Error("bad json");
  EXPECT_EQ(none.ToError().message(), "failed to parse object: bad json");
  // parse_error is still set from the step above, so this shows that the validation text wins when
  // both are present.
  none.validation_error = base::Error("missing name");
  EXPECT_EQ(none.ToError().message(), "object validation failed: missing name");
}

inline constexpr base::Sentinel kErrRoot{"root cause"};

TEST(ErrorsTest, WhatTheChainSees) {
  // Error unwraps to its cause.
  base::Error e = NewError("m", "t", base::Error(kErrRoot));
  EXPECT_TRUE(e.Is(kErrRoot));
  EXPECT_NE(e.As<Error>(), nullptr);

  // ProviderError keeps its cause for reading only.
  ProviderError pe{"rate limited", "too many requests", base::Error(kErrRoot), "https://api/x", 429};
  pe.response_headers["retry-after"] = "2";
  base::Error p = pe.ToError();
  EXPECT_FALSE(p.Is(kErrRoot));
  EXPECT_EQ(p.cause(), nullptr);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and must not run on
  // null.
  ASSERT_NE(p.As<ProviderError>(), nullptr);
  EXPECT_TRUE(p.As<ProviderError>()->cause->Is(kErrRoot));

  // RetryError unwraps to the last attempt, so a search finds its ProviderError and
  // the headers, also through further wrapping.
  base::Error r = RetryError{{base::Error("first"), p}}.ToError();
  base::Error wrapped = base::Errorf("stream failed: {}", r);
  // The search passes the Errorf wrapper and the RetryError, then reaches p because it is the last
  // attempt; with the two attempts swapped it would end at the plain "first" error and find
  // nothing.
  const ProviderError* found = wrapped.As<ProviderError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status_code, 429);
  EXPECT_EQ(found->response_headers.at("retry-after"), "2");
  EXPECT_NE(wrapped.As<RetryError>(), nullptr);

  // NoObjectGeneratedError does not unwrap.
  NoObjectGeneratedError no{"raw", base::Error(kErrRoot), std::nullopt, Usage{1, 1, 2}, "stop"};
  EXPECT_FALSE(no.ToError().Is(kErrRoot));
  EXPECT_EQ(no.ToError().As<NoObjectGeneratedError>()->usage.total_tokens, 2);
}

// Statuses 0, 306 and 999 have no reason phrase and so give an empty title; 500, 502 and 503 have
// one but are still not retryable.
TEST(ErrorsTest, RetryableAndTitles) {
  struct Case {
    int status;
    bool retryable;
    const char* title;
  } cases[] = {
      {0, false, ""},
      {306, false, ""},
      {400, false, "bad request"},
      {408, true, "request timeout"},
      {409, true, "conflict"},
      {413, false, "request entity too large"},
      {414, false, "request uri too long"},
      {416, false, "requested range not satisfiable"},
      {422, false, "unprocessable entity"},
      {429, true, "too many requests"},
      {500, false, "internal server error"},
      {502, false, "bad gateway"},
      {503, false, "service unavailable"},
      {999, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ProviderError pe;
    pe.status_code = c.status;
    EXPECT_EQ(pe.IsRetryable(), c.retryable);
    EXPECT_EQ(ErrorTitleForStatusCode(c.status), c.title);
  }
}

}  // namespace
}  // namespace pelto::orvane
