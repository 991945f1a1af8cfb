// The chain-tool cache: a persistent map from text key to text value that token facts and
// ABI lookups keep between runs, in "cache.json" of the chain-tool folder.
//
// Keys are lower-cased, so a key is found in any letter case. Entries never expire. Every
// write rewrites the whole file, through a temporary file beside it that is renamed over
// it, so a crash leaves the old file or the new one, never half of one. A file that does
// not decode counts as empty and is replaced by the next write; a file deleted while the
// program runs is written again from memory by the next write. The chain-tool folder is
// created private (0700), since it also holds the wallets' keystores.
//
// Thread-safe: one lock serialises every operation of a Cache, its first load and its
// file writes included. The free functions use one process-wide Cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace pelto::quillon::util::cache {

class Cache {
 public:
  // `folder` is created when a write needs it; `file` lies inside it.
  Cache(const base::FileSystem& fs, std::string folder, std::string file);
  ~Cache();

  std::optional<std::string> Get(std::string_view key);
  // Keeps the entry in memory even when the file write fails, and returns that failure.
  base::Status Set(std::string_view key, std::string_view value);

 private:
  // The file, the entries and the lock over both (cache.cpp).
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

// The process-wide cache in paths::QuillonCache(), loaded on first use.
std::optional<std::string> GetCache(std::string_view key);
base::Status SetCache(std::string_view key, std::string_view value);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; any
// other stored text counts as not found.
std::optional<bool> GetBoolCache(std::string_view key);
// Stores "true" or "false".
base::Status SetBoolCache(std::string_view key, bool flag);

// A base-10 signed 64-bit integer; text that does not parse or is out of range counts as
// not found.
std::optional<std::int64_t> GetInt64Cache(std::string_view key);
base::Status SetInt64Cache(std::string_view key, std::int64_t number);

// The process-wide cache itself, and the typed forms over any cache (callers that take
// the cache they use, so tests keep theirs in a temporary folder).
Cache& ProcessCache();
std::optional<bool> GetBoolCache(Cache& cache, std::string_view key);
base::Status SetBoolCache(Cache& cache, std::string_view key, bool flag);
std::optional<std::int64_t> GetInt64Cache(Cache& cache, std::string_view key);
base::Status SetInt64Cache(Cache& cache, std::string_view key, std::int64_t number);

}  // namespace pelto::quillon::util::cache
