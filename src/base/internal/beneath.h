// Test switch of the descriptor walk: off, every open takes the O_NOFOLLOW walk that
// kernels without openat2 get, so tests cover both ways.
#pragma once

namespace pelto::base::internal {

void UseOpenat2(bool on);

}  // namespace pelto::base::internal
