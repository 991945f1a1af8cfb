/*
 * Tests a text cache that is held in memory and mirrored to a JSON file, with its entries under
 * "Data". One test goes through the process-wide functions against a temporary base directory; the
 * others build Cache objects of their own from a file system, a folder and a file path. They set
 * and get entries, damage or replace the file between calls, and compare the file's exact text, so
 * key order, indentation and the absent final newline count too. Where a write has to break, a
 * file system that forwards to the real one refuses chosen paths.
 */
#include "quillon/util/cache/cache.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "paths/paths.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::util::cache {
namespace {

namespace fs = std::filesystem;

// Copies the whole file unchanged, so a newline at its end would show in a comparison. A file that
// can't be opened gives an empty text.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held; the stream is flushed and closed on return, so the next reader sees
// all of it. The folder must exist already, because an ofstream creates none.
void WriteText(const fs::path& p, std::string_view text) {
  std::ofstream out(p);
  out << text;
}

// The real file system, except that writes to the chosen paths fail as a full disk would.
class FullDiskFs final : public base::FileSystem {
 public:
  // Matched as exact strings, so a path must be spelled just as the cache passes it. The set may
  // change between calls: fill it to make writes fail, clear it to let them through again.
  std::set<std::string> unwritable;

  base::Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = base::kNoReadLimit) const override {
    return real().ReadFile(path, max_bytes);
  }
  base::Status ReadFileInto(const std::string& path, std::string& buffer,
                            std::size_t max_bytes = base::kNoReadLimit) const override {
    return real().ReadFileInto(path, buffer, max_bytes);
  }
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t perm) const override {
    if (unwritable.contains(path)) {
      // Half the data reaches the disk before it fills up.
      (void)real().WriteFile(path, data.substr(0, data.size() / 2), perm);
      // ENOSPC supplies the "No space left on device" text that the failed-write test searches
      // for.
      return base::Fail(base::FsFailure("write", path, ENOSPC));
    }
    return real().WriteFile(path, data, perm);
  }
  base::Status MkdirAll(const std::string& path, mode_t perm) const override { return real().MkdirAll(path, perm); }
  base::Result<base::FileInfo> Stat(const std::string& path) const override { return real().Stat(path); }
  base::Result<base::FileInfo> Lstat(const std::string& path) const override { return real().Lstat(path); }
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& path) const override {
    return real().ReadDir(path);
  }
  base::Status Rename(const std::string& from, const std::string& to) const override { return real().Rename(from, to); }
  base::Status Remove(const std::string& path) const override { return real().Remove(path); }
  base::Result<std::string> ReadLink(const std::string& path) const override { return real().ReadLink(path); }
  // Fails in the same way as WriteFile, so the test does not depend on which of the two calls
  // writes the file.
  base::Status CreateFile(const std::string& path, std::string_view data, mode_t perm) const override {
    if (unwritable.contains(path)) {
      (void)real().CreateFile(path, data.substr(0, data.size() / 2), perm);
      return base::Fail(base::FsFailure("write", path, ENOSPC));
    }
    return real().CreateFile(path, data, perm);
  }

 private:
  static const base::FileSystem& real() { return base::RealFileSystem(); }
};

class CacheFile : public ::testing::Test {
 protected:
  // The members are initialised in this order, so the directory exists before the paths are built
  // from it. folder_ is only a name at this point: tests that start without a file leave its
  // creation to the first write of the cache.
  testkit::TempDir dir_{"cache"};
  fs::path folder_ = dir_ / "quillon";
  fs::path file_ = folder_ / "cache.json";
};

// Everything through the process-wide functions, in one test because the cache and the
// data folder are resolved once per process.
TEST(ProcessCache, KeysInAnyCaseTypedValuesAndTheFileOnDisk) {
  // The base has to be set before the first cache call, which fixes the folder for the rest of the
  // process. A second test of these functions would find the entries left by this one.
  testkit::TempDir base("cache-base");
  paths::SetBase(base.string());
  // Pinned so that the mode checked at the end does not depend on the caller's shell. With an
  // inherited 077, for example, a file requested as 0644 would come out as 0600.
  const mode_t old_mask = ::umask(022);

  ASSERT_FALSE(GetCache("0xabc"));
  ASSERT_TRUE(SetCache("0xAbC:Decimals", "18"));
  EXPECT_EQ(GetCache("0XABC:DECIMALS"), "18");
  EXPECT_EQ(GetCache("0xabc:decimals"), "18");
  EXPECT_EQ(GetInt64Cache("0xABC:decimals"), 18);

  struct BoolCase {
    std::string stored;
    std::optional<bool> want;
  };
  // The first twelve rows are accepted spellings. "tRUE" and " true" show that values, unlike
  // keys, are not case-folded or trimmed. Text that is no boolean gives nullopt, which a caller
  // can tell from a stored false.
  const BoolCase bools[] = {
      {.stored = "1", .want = true},     {.stored = "t", .want = true},     {.stored = "T", .want = true},
      {.stored = "TRUE", .want = true},  {.stored = "true", .want = true},  {.stored = "True", .want = true},
      {.stored = "0", .want = false},    {.stored = "f", .want = false},    {.stored = "F", .want = false},
      {.stored = "FALSE", .want = false}, {.stored = "false", .want = false}, {.stored = "False", .want = false},
      {.stored = "yes", .want = std::nullopt}, {.stored = "tRUE", .want = std::nullopt},
      {.stored = " true", .want = std::nullopt}, {.stored = "", .want = std::nullopt},
  };
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(c.stored);
    // Each round overwrites the same entry, so the last row leaves it empty. That is why the file
    // compared below shows "flag" as "", and "n" likewise after the integer cases.
    ASSERT_TRUE(SetCache("Flag", c.stored));
    EXPECT_EQ(GetBoolCache("flag"), c.want);
    EXPECT_EQ(GetCache("FLAG"), c.stored);  // the text itself is always there
  }
  ASSERT_TRUE(SetBoolCache("Verified", true));
  EXPECT_EQ(GetCache("verified"), "true");
  EXPECT_EQ(GetBoolCache("VERIFIED"), true);

  struct IntCase {
    std::string stored;
    std::optional<std::int64_t> want;
  };
  // Both limits of a signed 64-bit integer must parse, and one step beyond either must give
  // nullopt instead of wrapping or clamping. A single leading plus is taken; fractions, hex and
  // doubled signs are not.
  const IntCase ints[] = {
      {.stored = "-9223372036854775808", .want = std::numeric_limits<std::int64_t>::min()},
      {.stored = "9223372036854775807", .want = std::numeric_limits<std::int64_t>::max()},
      {.stored = "+42", .want = 42},
      {.stored = "9223372036854775808", .want = std::nullopt},
      {.stored = "-9223372036854775809", .want = std::nullopt},
      {.stored = "1.5", .want = std::nullopt},
      {.stored = "0x10", .want = std::nullopt},
      {.stored = "+-1", .want = std::nullopt},
      {.stored = "", .want = std::nullopt},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(SetCache("n", c.stored));
    EXPECT_EQ(GetInt64Cache("N"), c.want);
  }
  ASSERT_TRUE(SetInt64Cache("Block", -7));
  EXPECT_EQ(GetCache("block"), "-7");

  // Sorted keys, two-space indentation, no newline at the end; a private folder.
  EXPECT_EQ(ReadText(paths::QuillonCache()), R"({
  "Data": {
    "0xabc:decimals": "18",
    "block": "-7",
    "flag": "",
    "n": "",
    "verified": "true"
  }
})");
  // st_mode also carries the file type, hence the 0777 mask. The file itself is readable by
  // others, but its 0700 folder keeps them from reaching it.
  struct stat st {};
  ASSERT_EQ(::stat(paths::QuillonCache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(paths::Quillon().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::umask(old_mask);
}

TEST_F(CacheFile, LoadsTheFileOnceAndSkipsValuesOfAnotherKind) {
  fs::create_directories(folder_);
  // Strings are kept, the number is skipped as if it were absent, and null becomes an empty
  // string: "d" is found, "b" is not.
  WriteText(file_, R"({"Data": {"a": "1", "b": 2, "c": "3", "d": null}})");
  Cache cache(base::RealFileSystem(), folder_, file_);
  EXPECT_EQ(cache.Get("A"), "1");
  EXPECT_FALSE(cache.Get("b"));
  EXPECT_EQ(cache.Get("c"), "3");
  EXPECT_EQ(cache.Get("d"), "");

  // Read once: a later change of the file is not seen, and the next write replaces it.
  WriteText(file_, R"({"Data": {"a": "changed"}})");
  EXPECT_EQ(cache.Get("a"), "1");
  // The write puts out the whole map from memory. "changed" is therefore lost, "b" disappears
  // because it was never loaded, and the null of "d" comes back as "".
  ASSERT_TRUE(cache.Set("e", "5"));
  EXPECT_EQ(ReadText(file_), "{\n  \"Data\": {\n    \"a\": \"1\",\n    \"c\": \"3\",\n    \"d\": \"\",\n    \"e\": \"5\"\n  }\n}");
}

// Keys in the file in another letter case (by hand, by another program) are found in any
// case and written back once, lower-cased.
TEST_F(CacheFile, KeysReadFromTheFileAreLowerCasedAsOnWrite) {
  fs::create_directories(folder_);
  // The last two keys are the same once lower-cased, so the four entries here end as three in
  // memory and in the file written below.
  WriteText(file_, R"({"Data": {"TokenDecimals:0xABC": "6", "Symbol:0xDEF": "USDT", "ABI:0x1": "[1]", "abi:0x1": "[2]"}})");
  Cache cache(base::RealFileSystem(), folder_, file_);
  EXPECT_EQ(cache.Get("TokenDecimals:0xABC"), "6");
  EXPECT_EQ(cache.Get("tokendecimals:0xabc"), "6");
  EXPECT_EQ(cache.Get("symbol:0xdef"), "USDT");
  EXPECT_EQ(cache.Get("Abi:0x1"), "[2]");  // the entry as this cache writes it wins
  // A third spelling must overwrite the loaded entry, turning "6" into "18", and not add a second
  // one beside it.
  ASSERT_TRUE(cache.Set("TOKENDECIMALS:0xabc", "18"));
  EXPECT_EQ(ReadText(file_),
            "{\n  \"Data\": {\n    \"abi:0x1\": \"[2]\",\n    \"symbol:0xdef\": \"USDT\",\n    "
            "\"tokendecimals:0xabc\": \"18\"\n  }\n}");
}

TEST_F(CacheFile, ADeletedOrCorruptFileIsWrittenAgainFromMemory) {
  for (std::string_view damage : {"delete", "corrupt", "delete folder"}) {
    SCOPED_TRACE(damage);
    // Each round starts without a folder and with a new Cache, so nothing from the round before
    // can supply the expected entries.
    fs::remove_all(folder_);
    Cache cache(base::RealFileSystem(), folder_, file_);
    ASSERT_TRUE(cache.Set("kept", "1"));
    if (damage == "delete") fs::remove(file_);
    if (damage == "corrupt") WriteText(file_, "{\"Data\": {\"kept\": ");
    if (damage == "delete folder") fs::remove_all(folder_);
    // This write can take "kept" only from memory, since the file no longer offers it. In the last
    // round it has to create the folder again as well.
    ASSERT_TRUE(cache.Set("new", "2"));
    EXPECT_EQ(ReadText(file_), "{\n  \"Data\": {\n    \"kept\": \"1\",\n    \"new\": \"2\"\n  }\n}");
  }

  // A corrupt file found at start counts as empty and is replaced by the first write.
  WriteText(file_, "not json");
  // A new object is needed here, because the earlier ones would answer "kept" from memory.
  Cache fresh(base::RealFileSystem(), folder_, file_);
  EXPECT_FALSE(fresh.Get("kept"));
  ASSERT_TRUE(fresh.Set("x", "y"));
  EXPECT_EQ(ReadText(file_), "{\n  \"Data\": {\n    \"x\": \"y\"\n  }\n}");
}

TEST_F(CacheFile, AFailedWriteKeepsTheOldFileAndTheNewEntry) {
  // Declared before the cache, which goes on using this very object: paths added to the set later
  // take effect on its next write.
  FullDiskFs disk;
  Cache cache(disk, folder_, file_);
  ASSERT_TRUE(cache.Set("a", "1"));
  const std::string before = ReadText(file_);

  // The data goes to a temporary file named after the process id, which is then renamed over the
  // real one. Refusing just that name breaks the write before the rename. If the naming scheme
  // changes, this string must follow, or the write will succeed and the test fail.
  disk.unwritable.insert(file_.string() + ".tmp-" + std::to_string(::getpid()));
  auto failed = cache.Set("b", "2");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("No space left on device"), std::string::npos) << failed.error().message();
  EXPECT_EQ(ReadText(file_), before);  // never half a file
  EXPECT_EQ(cache.Get("b"), "2");

  disk.unwritable.clear();
  // "b" reaches the disk with the next good write, because the whole map is written and not just
  // the entry being set.
  ASSERT_TRUE(cache.Set("c", "3"));
  EXPECT_EQ(ReadText(file_), "{\n  \"Data\": {\n    \"a\": \"1\",\n    \"b\": \"2\",\n    \"c\": \"3\"\n  }\n}");
}

TEST_F(CacheFile, ManyThreadsSettingAndGettingAtOnce) {
  Cache cache(base::RealFileSystem(), folder_, file_);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The cache can be captured by
    // reference, as the threads are joined before it is destroyed.
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread and round numbers make 8 x 25 = 200 distinct keys, so no thread overwrites
        // another's entry and all must be in the file at the end.
        const std::string key = "Key-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(cache.Set(key, std::to_string(i)));
        EXPECT_EQ(cache.Get(key), std::to_string(i));
        (void)cache.Get("key-" + std::to_string((t + 1) % kThreads) + "-0");
      }
    });
  }
  for (auto& th : threads) th.join();

  // The file holds every entry: no write was lost to another's rename.
  Cache reread(base::RealFileSystem(), folder_, file_);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_EQ(reread.Get("key-" + std::to_string(t) + "-" + std::to_string(i)), std::to_string(i));
}

}  // namespace
}  // namespace pelto::quillon::util::cache
