// Checks on what a request sends and on what a response's head says. Private to pelto_net.
#pragma once

#include "base/error.h"
#include "net/http.h"

namespace pelto::net::internal {

// Refuses a request whose method, header names or values would let a caller's data change
// the request's framing.
base::Status CheckRequest(const Request& r);

// A status that a client following redirects acts on (with a Location).
bool IsRedirectStatus(int status);

}  // namespace pelto::net::internal
