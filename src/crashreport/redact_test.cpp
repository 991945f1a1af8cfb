#include "crashreport/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelto::crashreport {
namespace {

TEST(RedactSecrets, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string hex64 = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  const std::vector<Case> cases = {
      {"nothing to hide here", "nothing to hide here"},
      {"GET https://api.example.com/v1/models failed", "GET https://api.example.com/v1/models failed"},
      {"GET https://api.example.com/v1/x?key=abc&alt=sse: 403", "GET https://api.example.com/v1/x?[REDACTED]: 403"},
      {"see https://u:p@host.example/path#top.", "see https://[REDACTED]@host.example/path#top."},
      {"dsn https://0123abcd@o1.ingest.example/42", "dsn https://[REDACTED]@o1.ingest.example/42"},
      {"api_key=abc123 other=1", "api_key=[REDACTED] other=1"},
      {"apiKey: \"abc123\", model: x", "apiKey: \"[REDACTED]\", model: x"},
      {R"({"access_token":"zzz","expires_in":3600})", R"({"access_token":"[REDACTED]","expires_in":3600})"},
      {"password = hunter2; user=bob", "password = [REDACTED]; user=bob"},
      {"X-Api-Key: k-1", "X-Api-Key: [REDACTED]"},
      {"Authorization: Bearer eyJhbGciOi.payload.sig", "Authorization: Bearer [REDACTED]"},
      {"sent bearer abc.def to server", "sent bearer [REDACTED] to server"},
      {"max_tokens=4096 input_tokens: 12 token_count=5", "max_tokens=4096 input_tokens: 12 token_count=5"},
      {"private key " + hex64, "private key [REDACTED]"},
      {"key 0x" + hex64 + " loaded", "key [REDACTED] loaded"},
      {"using sk-proj-Abcdefghijklmnop0123456789qrstuv now", "using [REDACTED] now"},
      {"AIzaSyA1234567890abcdefghijklmnopqrstuv", "[REDACTED]"},
      {"session 7c9e6679-7425-40de-944b-e07fc1f90ae7 ok", "session 7c9e6679-7425-40de-944b-e07fc1f90ae7 ok"},
      {"path /home/user/documents/averyveryverylongfilenamewithoutdigits.txt",
       "path /home/user/documents/averyveryverylongfilenamewithoutdigits.txt"},
      {"✅ émoji and ünïcode stay", "✅ émoji and ünïcode stay"},
      // Keys in a URL's path, short or UUID-shaped, before a query or at the end.
      {"POST https://eth-mainnet.example.com/v2/SHRTPATHKEY01?k=v failed",
       "POST https://eth-mainnet.example.com/v2/[REDACTED]?[REDACTED] failed"},
      {"dial https://h.example/rpc/7c9e6679-7425-40de-944b-e07fc1f90ae7: refused",
       "dial https://h.example/rpc/[REDACTED]: refused"},
      {"GET https://h.example/key/abc#top", "GET https://h.example/key/[REDACTED]#top"},
      // One URL straight after another keeps no credentials of its own.
      {"x://a@b/https://user:pw@api.example/v1", "x://[REDACTED]@b/https://[REDACTED]@api.example/v1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactSecrets(c.in), c.out) << c.in;
    // A report holds log lines that were redacted already: redacting again changes
    // nothing (the marker's bracket was once taken for the end of a value).
    EXPECT_EQ(RedactSecrets(c.out), c.out) << c.out;
  }
}

TEST(IsSecretName, Names) {
  for (const char* name : {"api_key", "apiKey", "X-Api-Key", "password", "db_password", "secret", "client_secret",
                           "access_token", "refreshToken", "token", "Authorization", "private_key", "privateKey",
                           "mnemonic", "passphrase", "key", "dsn", "cookie"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"max_tokens", "input_tokens", "token_count", "tokenLimit", "model", "err", "error",
                           "keys_loaded", "monkey", "user", "url", ""}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

TEST(RedactJson, ScrubsNestedValuesAndSecretKeys) {
  base::Json in = {{"password", 1234},
                   {"note", "token=abc"},
                   {"list", {"https://h/x?sig=1", 5}},
                   {"nested", {{"apiKey", {{"deep", "x"}}}, {"ok", true}}}};
  base::Json want = {{"password", "[REDACTED]"},
                     {"note", "token=[REDACTED]"},
                     {"list", {"https://h/x?[REDACTED]", 5}},
                     {"nested", {{"apiKey", "[REDACTED]"}, {"ok", true}}}};
  EXPECT_EQ(RedactJson(in), want);
}

}  // namespace
}  // namespace pelto::crashreport
