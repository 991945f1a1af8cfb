// Files beneath a folder's descriptor, never through a link: the unpacker's own walk,
// kept inside this module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "unpack/unpack.h"

namespace pelto::unpack::internal {

// How folders are opened: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or openat
// with O_NOFOLLOW one element at a time. kAuto takes openat2 and falls back for good once
// the kernel answers that it has none; tests choose the fallback to run both.
enum class Walk { kAuto, kNoFollow };

using Fd = base::UniqueFd;

// The folder `name` (one element, not "." or "..") of the folder `parent`; -1 with errno
// set (ELOOP or ENOTDIR for a link or a file) when it cannot be opened as a folder itself.
int OpenChildFolder(int parent, const std::string& name, Walk walk);

// Opens the folder reached from `root` through `elements`, each a folder itself, creating
// missing ones with mode 0755 when `create`. Errors: "its path runs through a link" (or
// through a file), or the system's failure.
base::Result<Fd> OpenFolder(int root, const std::vector<std::string>& elements, bool create, Walk walk);

// Where `target`, read from a link in the folder `at` (elements below `root`, none of
// them a link), leads once every link on the way is followed: the elements of the place
// below `root`, or nothing when it leaves `root`, leads nowhere, or meets more than 40
// links.
std::optional<std::vector<std::string>> Resolve(int root, std::vector<std::string> at, std::string_view target);

// Extract with the folder walk chosen.
base::Result<Report> ExtractWith(const std::string& archive, const std::string& destination, const Options& options,
                                 Walk walk);

}  // namespace pelto::unpack::internal
