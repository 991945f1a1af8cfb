// The chain-tool cache file: whatever a previous run (or a crash, or another program)
// left in it is read without a crash, and the next write leaves a file that reads back
// with every entry the cache then held.
#include <map>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "fuzz_target.h"
#include "quillon/util/cache/cache.h"

namespace {

namespace base = pelto::base;

// Files in memory, so no run touches the disk.
class MemoryFs final : public base::FileSystem {
 public:
  mutable std::map<std::string, std::string> files;

  base::Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) const override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(base::FsFailure("open", path, ENOENT));
    if (it->second.size() > max_bytes) return base::Fail(base::FsFailure("read", path, EFBIG));
    return it->second;
  }
  base::Status ReadFileInto(const std::string& path, std::string& buffer, std::size_t max_bytes) const override {
    auto r = ReadFile(path, max_bytes);
    if (!r) return base::Fail(r.error());
    buffer = std::move(*r);
    return base::Ok();
  }
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t) const override {
    files[path] = std::string(data);
    return base::Ok();
  }
  base::Status MkdirAll(const std::string&, mode_t) const override { return base::Ok(); }
  base::Result<base::FileInfo> Stat(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(base::FsFailure("stat", path, ENOENT));
    return base::FileInfo{.size = static_cast<std::int64_t>(it->second.size()), .is_regular = true};
  }
  base::Result<base::FileInfo> Lstat(const std::string& path) const override { return Stat(path); }
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string&) const override {
    return std::vector<base::DirEntry>{};
  }
  base::Status Rename(const std::string& from, const std::string& to) const override {
    auto it = files.find(from);
    if (it == files.end()) return base::Fail(base::FsFailure("rename", from, ENOENT));
    files[to] = std::move(it->second);
    files.erase(it);
    return base::Ok();
  }
  base::Status Remove(const std::string& path) const override {
    files.erase(path);
    return base::Ok();
  }
};

}  // namespace

PELTO_FUZZ_TARGET(chain_cache) {
  using pelto::quillon::util::cache::Cache;
  const std::string folder = "/quillon";
  const std::string file = folder + "/cache.json";
  MemoryFs fs;
  fs.files[file] = std::string(input);

  // The keys the file itself names, as far as it is an object of texts.
  std::map<std::string, std::string> named;
  if (auto parsed = base::ParseJson(input); parsed && parsed->is_object()) {
    for (auto it = parsed->begin(); it != parsed->end() && named.size() < 8; ++it) named[it.key()] = "";
  }
  Cache first(fs, folder, file);
  for (auto& [key, value] : named) value = first.Get(key).value_or("\x01" "absent");
  PELTO_FUZZ_CHECK(first.Set("fuzz_key", "fuzz value"));

  Cache second(fs, folder, file);
  PELTO_FUZZ_CHECK(second.Get("fuzz_key") == "fuzz value");
  for (const auto& [key, value] : named) {
    if (key == "fuzz_key") continue;
    PELTO_FUZZ_CHECK(second.Get(key).value_or("\x01" "absent") == value);
  }
}
