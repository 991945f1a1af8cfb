// Scrubbing of secrets from texts that leave the machine (crash reports).
//
// Replaced by "[REDACTED]": the user-info and the query of URLs, and path segments that
// look like keys (net::RedactPathKeys: "…/v2/<key>", a UUID, a long opaque token); the value after a
// secret-looking name ("api_key=...", "password: ...", "Authorization: Bearer ...",
// "token": "..."); the word after "Bearer"/"Basic"; and long opaque tokens (32 or more
// letters, digits, '-' or '_', with at least one letter and one digit: API keys, hex
// private keys, hashes), UUIDs excepted.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace pelto::crashreport {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string RedactSecrets(std::string_view text);

// True for names of fields that hold secrets ("api_key", "X-Api-Key", "password",
// "access_token", "Authorization", "private_key", "mnemonic"); token counts
// ("max_tokens", "token_count") are not secrets.
bool IsSecretName(std::string_view name);

// `value` with every text scrubbed and the values of secret-named keys replaced.
base::Json RedactJson(const base::Json& value);

}  // namespace pelto::crashreport
