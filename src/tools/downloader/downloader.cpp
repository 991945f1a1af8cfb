/*
 * Fetches one URL into a file, optionally after a TCP probe that tells a missing network apart
 * from a failed transfer. Download runs in a fixed order: probe, request, hub token, checksum,
 * transfer, then the final error check. The token is added only when the URL's authority matches
 * the configured hub; both sides go through the same lower-casing before they are compared. The
 * calling thread polls the running transfer for progress, so the callback runs on that thread.
 * Apart from a constant system clock, the calls share no state here.
 */
#include "tools/downloader/downloader.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/text.h"
#include "builtin/settings.h"

namespace pelto::tools::downloader {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// "host:port" or "[v6]:port" into its parts; port 53 when none is given.
std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:853" gives "::1" and
  // "853", while "[::1]" gives port "53".
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close != address.npos) {
      std::string host(address.substr(1, close - 1));
      auto rest = address.substr(close + 1);
      return {host, rest.starts_with(':') && rest.size() > 1 ? std::string(rest.substr(1)) : "53"};
    }
  }
  auto colon = address.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, so "::1" stays whole with port
  // 53, while "dns.example:853" is split at its single colon.
  if (colon == address.npos || address.find(':') != colon) return {std::string(address), "53"};
  return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

bool ConnectWithin(const addrinfo* ai, int timeout_ms) {
  // Non-blocking, so that connect returns at once and poll, not the system's own connect timeout,
  // bounds the wait.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      // Poll also reports a socket whose connection was refused, so readiness alone proves
      // nothing; SO_ERROR holds the outcome, and 0 means connected.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The hub setting reduced to the authority its addresses carry.
std::string HubAuthority(std::string_view hub) {
  // A scheme sends the value through Authority; without one, "Hub.Example/models" is cut at the
  // slash and becomes "hub.example".
  hub = base::TrimSpace(hub);
  if (hub.find("://") != hub.npos) return Authority(hub);
  auto slash = hub.find('/');
  return base::ToLower(hub.substr(0, slash));
}

bool IsHub(std::string_view url, std::string_view hub) {
  const std::string want = HubAuthority(hub);
  // Without this an unset hub would equal the empty authority of a URL that has no scheme.
  if (want.empty()) return false;
  const std::string have = Authority(url);
  if (have == want) return true;
  // A hub named without a port matches its host on the scheme's own port.
  if (want.find(':') != want.npos) return false;
  auto colon = have.rfind(':');
  return colon != have.npos && have.substr(0, colon) == want;
}

}  // namespace

std::string Authority(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == url.npos) return {};
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != rest.npos) rest = rest.substr(at + 1);
  return base::ToLower(rest);
}

Options OptionsFromSettings(std::shared_ptr<const builtin::Settings> settings) {
  if (settings == nullptr) settings = std::make_shared<const builtin::Settings>();
  // The probe address and hub are read now, but the token callback reads the settings at each
  // call; its captured shared_ptr keeps them alive as long as the options or a copy of them.
  return Options{.probe_address = builtin::GetDownloadProbeAddress(*settings),
                 .hub = builtin::GetModelHubDomain(*settings),
                 .hub_token = [settings] { return builtin::GetRandomHfApiKey(*settings); }};
}

bool HasNetwork(const std::string& address, base::Duration timeout) {
  auto [host, port] = SplitHostPort(address);
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are tried in the resolver's order, and the first that connects
  // ends the loop.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  bool ok = false;
  for (const addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) ok = ConnectWithin(ai, ms);
  ::freeaddrinfo(found);
  return ok;
}

base::Result<bool> Download(const base::Ctx& ctx, const std::string& url, const std::string& destination,
                            const ProgressCallback& progress, std::int64_t step, const Options& options) {
  if (!options.probe_address.empty() && !HasNetwork(options.probe_address, options.probe_timeout)) {
    return base::Fail(kErrNoNetwork);
  }
  auto made = tarvik::NewRequest(destination, url);
  if (!made) return base::Fail(base::Errorf("download: failed to create request: {}", made.error()));
  tarvik::Request request = made->WithContext(ctx);
  if (options.hub_token && IsHub(url, options.hub)) {
    if (std::string token = options.hub_token(); !token.empty()) {
      request.http_request.headers.Set("Authorization", "Bearer " + token);
    }
  }
  // A malformed digest fails here, before the transfer starts. The checksum takes the decoded
  // bytes, not the hex text.
  if (!options.sha256_hex.empty()) {
    auto sum = base::HexDecode(options.sha256_hex);
    if (!sum) return base::Fail(base::Errorf("download: failed to create request: {}", sum.error()));
    request.SetChecksum(tarvik::NewSHA256(), std::string(base::AsText(*sum)), true);
  }

  tarvik::Client client = tarvik::NewClient();
  client.user_agent = "grab";
  if (options.http) client.http_client = options.http;
  auto resp = client.Do(std::move(request));

  if (progress) {
    static const base::SystemTimeSource system_clock;
    const base::TimeSource& clock = options.clock ? *options.clock : system_clock;
    if (resp->did_resume) progress(url, resp->BytesComplete(), resp->Size(), false, 0);
    std::int64_t mark = 0;
    while (!resp->IsComplete()) {
      // A context that ended stops the transfer too; wait for its end without ticking.
      if (!clock.Sleep(ctx, std::chrono::milliseconds(100))) break;
      const std::int64_t got = resp->BytesComplete();
      // The mark moves to the bytes seen, not by one step: with a step of 100 and ticks at 130,
      // 210 and 240, reports come at 130 and 240. A step of 0 reports at each tick.
      if (got - mark >= step) {
        progress(url, got, resp->Size(), false, resp->BytesPerSecond() / kMiB);
        mark = got;
      }
    }
    // The error check comes before the last report, so a failed transfer never reports finished.
    if (auto st = resp->Err(); !st) return base::Fail(base::Errorf("download: failed to download: {}", st.error()));
    progress(url, resp->BytesComplete(), resp->Size(), true, resp->BytesPerSecond() / kMiB);
  } else if (auto st = resp->Err(); !st) {
    return base::Fail(base::Errorf("download: failed to download: {}", st.error()));
  }
  // An empty file is a success that yields false, which callers must tell apart from an error.
  return resp->BytesComplete() > 0;
}

}  // namespace pelto::tools::downloader
