#include "quillon/util/cache/cache.h"

#include <unistd.h>

#include <charconv>
#include <map>

#include "base/json.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "paths/paths.h"

namespace pelto::quillon::util::cache {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0644;

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  // from_chars takes no "+", which a base-10 integer may carry.
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

Cache& Process() {
  static Cache cache(base::RealFileSystem(), paths::Quillon(), paths::QuillonCache());
  return cache;
}

}  // namespace

struct Cache::Impl {
  Impl(const base::FileSystem& fs, std::string folder, std::string file)
      : fs(fs), folder(std::move(folder)), file(std::move(file)) {}

  void LoadLocked() PELTO_REQUIRES(mu);
  base::Status PersistLocked() PELTO_REQUIRES(mu);

  const base::FileSystem& fs;
  const std::string folder;
  const std::string file;
  base::Mutex mu;
  bool loaded PELTO_GUARDED_BY(mu) = false;
  std::map<std::string, std::string> entries PELTO_GUARDED_BY(mu);
};

Cache::Cache(const base::FileSystem& fs, std::string folder, std::string file)
    : impl_(std::make_unique<Impl>(fs, std::move(folder), std::move(file))) {}

Cache::~Cache() = default;

void Cache::Impl::LoadLocked() {
  if (loaded) return;
  loaded = true;
  auto text = fs.ReadFile(file);
  if (!text) return;
  auto j = base::ParseJson(*text);
  if (!j) return;
  const base::Json* data = base::FindMember(*j, "Data");
  if (data == nullptr || !data->is_object()) return;
  // A value of another kind is skipped; the rest of the file still counts. Keys are
  // lower-cased as on write, so an entry written by hand or by another program in another
  // case is found, and is not added a second time by the next write. Where two keys fold
  // together, the one already in lower case (as this cache writes it) wins, else the first.
  std::string key;
  for (auto it = data->begin(); it != data->end(); ++it) {
    std::string value;
    if (it.value().is_string()) {
      value = it.value().get<std::string>();
    } else if (!it.value().is_null()) {
      continue;
    }
    base::ToLowerUnicodeInto(it.key(), key);
    const bool as_written = key == it.key();
    auto [at, added] = entries.try_emplace(key, value);
    if (!added && as_written) at->second = std::move(value);
  }
}

base::Status Cache::Impl::PersistLocked() {
  (void)fs.MkdirAll(folder, kFolderMode);  // a failure shows in the write below
  // Written straight from the sorted map: an insertion-ordered JSON object looks each key
  // up linearly, which made a write of 10,000 entries take most of a second.
  std::string text = "{\n  \"Data\": {";
  bool first = true;
  for (const auto& [k, v] : entries) {
    text += first ? "\n    " : ",\n    ";
    first = false;
    base::AppendJsonString(text, k);
    text += ": ";
    base::AppendJsonString(text, v);
  }
  text += first ? "}\n}" : "\n  }\n}";
  const std::string temp = file + ".tmp-" + std::to_string(::getpid());
  PELTO_TRY(fs.WriteFile(temp, text, kFileMode));
  return fs.Rename(temp, file);
}

std::optional<std::string> Cache::Get(std::string_view key) {
  Impl& c = *impl_;
  base::MutexLock lock(c.mu);
  c.LoadLocked();
  auto it = c.entries.find(base::ToLowerUnicode(key));
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}

base::Status Cache::Set(std::string_view key, std::string_view value) {
  Impl& c = *impl_;
  base::MutexLock lock(c.mu);
  c.LoadLocked();
  c.entries[base::ToLowerUnicode(key)] = std::string(value);
  return c.PersistLocked();
}

std::optional<std::string> GetCache(std::string_view key) { return Process().Get(key); }

base::Status SetCache(std::string_view key, std::string_view value) { return Process().Set(key, value); }

Cache& ProcessCache() { return Process(); }

std::optional<bool> GetBoolCache(Cache& cache, std::string_view key) {
  auto v = cache.Get(key);
  return v ? ParseBool(*v) : std::nullopt;
}

base::Status SetBoolCache(Cache& cache, std::string_view key, bool flag) {
  return cache.Set(key, flag ? "true" : "false");
}

std::optional<std::int64_t> GetInt64Cache(Cache& cache, std::string_view key) {
  auto v = cache.Get(key);
  return v ? ParseInt64(*v) : std::nullopt;
}

base::Status SetInt64Cache(Cache& cache, std::string_view key, std::int64_t number) {
  return cache.Set(key, std::to_string(number));
}

std::optional<bool> GetBoolCache(std::string_view key) { return GetBoolCache(Process(), key); }

base::Status SetBoolCache(std::string_view key, bool flag) { return SetBoolCache(Process(), key, flag); }

std::optional<std::int64_t> GetInt64Cache(std::string_view key) { return GetInt64Cache(Process(), key); }

base::Status SetInt64Cache(std::string_view key, std::int64_t number) { return SetInt64Cache(Process(), key, number); }

}  // namespace pelto::quillon::util::cache
