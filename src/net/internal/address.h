// Address classes as words, for the error texts of AddressRule::kLikeTheUrl. Private to
// pelto_net.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "net/http.h"

namespace pelto::net::internal {

std::string_view ClassName(AddressClass c);

// The numeric form of an IPv4 or IPv6 socket address; empty for other families.
std::string SocketAddressText(const sockaddr* sa);

}  // namespace pelto::net::internal
