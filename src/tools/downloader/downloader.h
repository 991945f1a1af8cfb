// One file download with a network probe, the model hub's access token and progress
// reported in steps.
//
//   auto any = downloader::Download(ctx, url, "/models/x.bin", progress, 10 << 20,
//                                   downloader::OptionsFromSettings(settings));
//   if (!any) return any.error();
//
// The probe connects to one "host:port" (a setting) first, so that a machine without a
// network gets one clear error rather than a transfer's. The hub token goes only to the
// hub's own host; the download client drops it when a redirect leads elsewhere. The
// transfer is the download client's (tarvik), which resumes a partial destination file
// and runs under the caller's context. Safe from any thread; nothing is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "tarvik/tarvik.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::tools::downloader {

inline constexpr base::Sentinel kErrNoNetwork{"download: no network available"};

// (address, bytes obtained incl. resumed, total (< 1: unknown), finished, MiB per second)
using ProgressCallback =
    std::function<void(std::string_view url, std::int64_t obtained, std::int64_t total, bool finished,
                       double mib_per_second)>;

struct Options {
  std::string probe_address{};  // "host:port" (53 when no port); empty: no probe
  base::Duration probe_timeout = std::chrono::seconds(3);
  // The model hub ("host", "host:port" or an origin with a scheme); empty: no token sent.
  std::string hub{};
  std::function<std::string()> hub_token{};  // one token per use; empty text: none
  const base::TimeSource* clock = nullptr;   // the progress ticker's; null: the system's
  std::shared_ptr<tarvik::HTTPClient> http{};  // null: the standard client
  std::string sha256_hex{};  // when set, a finished file with another digest is deleted
};

// The probe address, the hub and its tokens (a random one of "hf_api_keys" at each use)
// of `settings`, which the options keep.
Options OptionsFromSettings(std::shared_ptr<const builtin::Settings> settings);

// Whether `address` ("host:port", port 53 when none) accepts a TCP connection within
// `timeout`.
bool HasNetwork(const std::string& address, base::Duration timeout);

// Fetches `url` into the file `destination`. True when any byte was obtained (resumed
// bytes included). `progress` (may be empty) hears about every `step` bytes, at a resume
// and at the end. Errors: kErrNoNetwork, "download: failed to create request: %w",
// "download: failed to download: %w".
base::Result<bool> Download(const base::Ctx& ctx, const std::string& url, const std::string& destination,
                            const ProgressCallback& progress, std::int64_t step, const Options& options);

// The host (with its port, if any) that `url` names, lower-cased; empty when none.
std::string Authority(std::string_view url);

}  // namespace pelto::tools::downloader
