/*
 * Sorts numeric IP addresses into reachability classes and turns socket addresses and classes into
 * text. ClassifyAddress() strips the notation around an address, parses it to bytes in network
 * order, then tests prefixes by mask; IPv4 addresses and IPv4-mapped IPv6 ones go through the same
 * checks.
 */
#include "net/internal/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace pelto::net {
namespace internal {

std::string_view ClassName(AddressClass c) {
  switch (c) {
    case AddressClass::kPublic: return "public";
    case AddressClass::kLoopback: return "loopback";
    case AddressClass::kPrivate: return "private";
    case AddressClass::kLinkLocal: return "link-local";
    case AddressClass::kUniqueLocal: return "unique-local";
    case AddressClass::kMulticast: return "multicast";
    case AddressClass::kUnspecified: return "unspecified";
  }
  return "unknown";
}

std::string SocketAddressText(const sockaddr* sa) {
  // Zero-filled so that a family other than IPv4 or IPv6 gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace internal

std::optional<AddressClass> ClassifyAddress(std::string_view ip) {
  // The size check comes first because front() and back() need a non-empty view. "[]" becomes
  // empty and ends as nullopt.
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // A zone ("fe80::1%eth0") names the interface, not the address.
  ip = ip.substr(0, ip.find('%'));
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(ip);
  unsigned char a[16];
  auto v4 = [](const unsigned char* b) {
    if (b[0] == 127) return AddressClass::kLoopback;
    if (b[0] == 0) return AddressClass::kUnspecified;
    // The masks keep the prefix bits of the second byte: 172.20.x.x matches since 20 & 0xF0 is 16,
    // 172.32.x.x does not; 100.100.x.x matches since 100 & 0xC0 is 64.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
        (b[0] == 100 && (b[1] & 0xC0) == 64)) {
      return AddressClass::kPrivate;
    }
    if (b[0] == 169 && b[1] == 254) return AddressClass::kLinkLocal;
    if ((b[0] & 0xF0) == 224) return AddressClass::kMulticast;
    return AddressClass::kPublic;
  };
  if (::inet_pton(AF_INET, text.c_str(), a) == 1) return v4(a);
  if (::inet_pton(AF_INET6, text.c_str(), a) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(a, a + 12, kMapped)) return v4(a + 12);
  const bool zero15 = std::all_of(a, a + 15, [](unsigned char c) { return c == 0; });
  if (zero15 && a[15] == 1) return AddressClass::kLoopback;
  if (zero15 && a[15] == 0) return AddressClass::kUnspecified;
  if (a[0] == 0xFF) return AddressClass::kMulticast;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressClass::kLinkLocal;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return AddressClass::kPrivate;
  // Masking the lowest bit lets both 0xFC and 0xFD match.
  if ((a[0] & 0xFE) == 0xFC) return AddressClass::kUniqueLocal;
  return AddressClass::kPublic;
}

}  // namespace pelto::net
