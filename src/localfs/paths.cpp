/*
 * Joins and splits paths as text, leaving the removal of "." and ".." elements to base::CleanPath.
 */
#include "localfs/internal/paths.h"

#include <vector>

#include "base/fs.h"

namespace pelto::localfs::internal {

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : base::CleanPath(b);
  if (b.empty()) return base::CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return base::CleanPath(joined);
}

std::string Dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The slash is kept so that "/a" yields "/" and not an empty path; without a slash, the empty
  // view is cleaned to ".".
  return base::CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace pelto::localfs::internal
