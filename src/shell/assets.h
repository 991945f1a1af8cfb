// A read-only file tree built into the executable (the page), looked up by path.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace pelto::shell {

class AssetTree {
 public:
  AssetTree() = default;
  // Adds or replaces a file; `path` without a leading slash ("index.html").
  void Add(std::string path, std::string_view data);
  // nullptr when absent. "" and paths ending in "/" mean the folder's "index.html".
  const std::string_view* Find(std::string_view path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The page built from frontend/dist at build time.
const AssetTree& EmbeddedPage();

// The content type for a file name, by its extension ("application/octet-stream" when
// unknown).
std::string_view ContentTypeFor(std::string_view name);

}  // namespace pelto::shell
