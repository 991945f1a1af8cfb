/*
 * Tests the address book from its public lookups down to its two scanning helpers, against a real
 * folder, a real DuckDB file and real processes. The fixture hands each new book a file system
 * that counts and refuses, a sink that captures printed lines and an observer that records SQL. A
 * book answers from two sides, an index kept in DuckDB and a fuzzy list, and both read the user's
 * files for themselves, so many expectations come in pairs. A new book on the same folder plays
 * the part of a program restart, with the stamp file deciding whether the index is rebuilt.
 */
#include "quillon/db/address_book.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "testkit/capture_sink.h"
#include "testkit/forwarding_fs.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::db {
namespace {

namespace fs = std::filesystem;

// Letter case matters in these four. kWbtc is already lower case and kUser has only digits after
// "0x", so they compare equal to the answers of both sides. kStablecoin and kOtcMarket are mixed
// case and have to go through Lower before they are compared with a lower-case key or a fuzzy
// answer.
constexpr std::string_view kWbtc = "0x2260fac5e5542a773aa44fbcfedf7c193bc2c599";
constexpr std::string_view kStablecoin = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
constexpr std::string_view kOtcMarket = "0x9fE46736679d2D9a65F0992F2272dE9f3c7fa6e0";
constexpr std::string_view kUser = "0x1111111111111111111111111111111111111111";

// Serves as both the project names and the input of BuildKnownTokens, which gives the Stablecoin
// address the second description "USDC token". That clash is what the precedence test relies on.
const std::map<std::string, std::string>& ProjectFixture() {
  static const std::map<std::string, std::string> kProject = {
      {std::string(kStablecoin), "Stablecoin"},
      {std::string(kOtcMarket), "OTCMarket"},
      {"0xe7f1725E7734CE288F8367e1Bb143E90bb3F0512", "PeltoToken"},
  };
  return kProject;
}

// The temporary stream is closed at the end of the statement, so the text and the modification
// time are settled before the next line runs. An existing file is replaced.
void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// A file that cannot be opened reads as an empty string, so a missing stamp shows up as a failed
// comparison and not as a crash.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Gives the decimal form in which the book writes its stamp. The file must exist, as the result of
// Stat is used unchecked.
std::string Nanos(const fs::path& p) {
  auto info = base::RealFileSystem().Stat(p.string());
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(info->modified.time_since_epoch()).count());
}

// The real file system, counting how often each side looks at "addresses.json" and
// refusing reads of the chosen paths.
class WatchedFs final : public testkit::ForwardingFileSystem {
 public:
  // Refuses with EACCES itself instead of changing file modes, so the outcome is the same when the
  // tests run as root, whom modes do not stop.
  base::Result<std::string> ReadFile(const std::string& p, std::size_t max) const override {
    if (p == unreadable) return base::Fail(base::FsFailure("open", p, EACCES));
    return real().ReadFile(p, max);
  }
  base::Result<base::FileInfo> Lstat(const std::string& p) const override {
    if (p.ends_with("/addresses.json")) ++lstats;
    return real().Lstat(p);
  }
  // Not guarded by a lock: set it before the first lookup of a book.
  std::string unreadable;
  // Mutable because Lstat is const, atomic because lookups on several threads may get here
  // together.
  mutable std::atomic<int> lstats{0};
};

class AddressBookTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }

  // Each call replaces sink_, so the captured lines belong to the newest book alone, while
  // statements_ keeps growing over all books of a test. The observer holds a pointer to the
  // fixture and the book one to fs_, so a book must not outlive the test body.
  std::unique_ptr<AddressBook> Book() {
    sink_ = std::make_shared<testkit::CaptureSink>();
    return std::make_unique<AddressBook>(Options{
        .folder = folder_.string(),
        .fs = &fs_,
        .sink = sink_,
        .known_tokens = BuildKnownTokens(ProjectFixture()),
        .project_tokens = ProjectFixture(),
        .observer =
            [this](std::string_view sql) {
              std::lock_guard lock(mu_);
              statements_.emplace_back(sql);
            },
    });
  }
  // Compares whole statements, not parts of them, so the text given must be exactly what the book
  // runs.
  int Count(std::string_view sql) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(statements_.begin(), statements_.end(), sql));
  }
  std::string Stamp() { return Read(folder_ / "addressbook.hash"); }

  // Declared before folder_, whose initializer uses it; members are initialized in this order.
  testkit::TempDir dir_{"addrbook"};
  fs::path folder_ = dir_ / "quillon";
  WatchedFs fs_;
  std::shared_ptr<testkit::CaptureSink> sink_;
  std::mutex mu_;
  std::vector<std::string> statements_;
};

// How the user files shape the answers: one case per set of files and a query, with the
// first answer and every line the lookup printed (a "*" at the end of a wanted line
// matches any rest, such as DuckDB's own error text).
TEST_F(AddressBookTest, FilesAndQueries) {
  const std::string addresses = (folder_ / "addresses.json").string();
  // The failing call is named lstat because the path itself is looked at first. The dangling link
  // below gets past that step and fails on "open" with the target's path instead.
  const std::string missing_line =
      "reading addresses from ~/addresses.json failed: lstat " + addresses + ": No such file or directory. Ignored.\n";
  // The cases expect the extension not to load, so the index side answers through the in-memory
  // ranking in Index::Search and not through DuckDB's own full text search.
  const std::string warning = "Warning: Failed to install/load FTS extension: *";
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> files;
    std::string query;
    std::string want_address;  // empty: the lookup fails with want_error
    std::string want_desc;
    std::string want_error{};
    std::vector<std::string> want_lines{};
    std::string want_stamp{};  // "mtime" for the modification time of addresses.json
  };
  const std::string user_json = fmt::format(R"({{"{}": "my savings vault"}})", kUser);
  // The order of want_lines shows the order of work: the index side reads the user file, then
  // opens its database and prints the warning, and the fuzzy side reads the user file last. A read
  // that fails is thus reported before and after the warning, while a good file leaves the warning
  // alone.
  const Case cases[] = {
      {.name = "no user file: the fuzzy side answers in lower case",
       .files = [](const fs::path&) {},
       .query = "WBTC",
       .want_address = std::string(kWbtc),
       .want_desc = "WBTC token",
       .want_lines = {missing_line, warning, missing_line},
       .want_stamp = "0"},
      {.name = "a project contract's address finds its name on the fuzzy side",
       .files = [](const fs::path&) {},
       .query = std::string(kOtcMarket),
       .want_address = Lower(std::string(kOtcMarket)),
       .want_desc = "OTCMarket",
       .want_lines = {missing_line, warning, missing_line},
       .want_stamp = "0"},
      {.name = "a user entry is found by the index, in its stored case",
       .files = [&](const fs::path& f) { Write(f / "addresses.json", user_json); },
       .query = "my savings vault",
       .want_address = std::string(kUser),
       .want_desc = "my savings vault",
       .want_lines = {warning},
       .want_stamp = "mtime"},
      {.name = "secrets.json over addresses.json",
       .files =
           [&](const fs::path& f) {
             Write(f / "addresses.json", user_json);
             // The same address as in addresses.json with another description, so the answer tells
             // which file won. The stamp covers both files: "sum" stands for their two
             // modification times added up.
             Write(f / "secrets.json", fmt::format(R"({{"{}": "cold wallet"}})", kUser));
           },
       .query = "cold wallet",
       .want_address = std::string(kUser),
       .want_desc = "cold wallet",
       .want_lines = {warning},
       .want_stamp = "sum"},
      {.name = "an address in the text with nothing known about it",
       .files = [](const fs::path&) {},
       .query = "pay 0xAbCdEf0123456789abcdef0123456789ABCDEF01 today",
       .want_address = "0xAbCdEf0123456789abcdef0123456789ABCDEF01",
       .want_desc = "Unknown",
       .want_lines = {missing_line, warning, missing_line},
       .want_stamp = "0"},
      {.name = "an address followed by a 41st hex digit is none",
       .files = [](const fs::path&) {},
       .query = "pay 0xAbCdEf0123456789abcdef0123456789ABCDEF012 today",
       .want_address = "",
       .want_desc = "",
       .want_error = "address not found for \"pay 0xAbCdEf0123456789abcdef0123456789ABCDEF012 today\"",
       .want_lines = {missing_line, warning, missing_line},
       .want_stamp = "0"},
      {.name = "addresses.json that is not JSON: the message, the stamp of its time",
       .files = [](const fs::path& f) { Write(f / "addresses.json", "{not json"); },
       .query = "WBTC",
       .want_address = std::string(kWbtc),
       .want_desc = "WBTC token",
       .want_lines = {"reading addresses from ~/addresses.json failed: invalid JSON: *", warning,
                      "reading addresses from ~/addresses.json failed: invalid JSON: *"},
       .want_stamp = "mtime"},
      {.name = "addresses.json as an absolute link",
       .files =
           [&](const fs::path& f) {
             // The target lies beside the book's folder, not in it, so it is reached through the
             // link and by no other way.
             fs::create_directories(f.parent_path() / "dotfiles");
             Write(f.parent_path() / "dotfiles" / "addresses.json", user_json);
             fs::create_symlink(f.parent_path() / "dotfiles" / "addresses.json", f / "addresses.json");
           },
       .query = "my savings vault",
       .want_address = std::string(kUser),
       .want_desc = "my savings vault",
       .want_lines = {warning},
       .want_stamp = "mtime"},
      {.name = "addresses.json as a relative link, resolved from the link's folder",
       .files =
           [&](const fs::path& f) {
             fs::create_directories(f.parent_path() / "dotfiles");
             Write(f.parent_path() / "dotfiles" / "addresses.json", user_json);
             // The link stores this text as it is. Read from the link's folder it leads to
             // dotfiles under the temporary directory.
             fs::create_symlink("../dotfiles/addresses.json", f / "addresses.json");
           },
       .query = "my savings vault",
       .want_address = std::string(kUser),
       .want_desc = "my savings vault",
       .want_lines = {warning},
       .want_stamp = "mtime"},
      {.name = "a dangling link",
       .files = [](const fs::path& f) { fs::create_symlink("gone.json", f / "addresses.json"); },
       .query = "WBTC",
       .want_address = std::string(kWbtc),
       .want_desc = "WBTC token",
       .want_lines = {"reading addresses from ~/addresses.json failed: open " + (folder_ / "gone.json").string() +
                          ": No such file or directory. Ignored.\n",
                      warning,
                      "reading addresses from ~/addresses.json failed: open " + (folder_ / "gone.json").string() +
                          ": No such file or directory. Ignored.\n"},
       .want_stamp = "0"},
  };
  // Relative links must not depend on where the program was started.
  const fs::path start = fs::current_path();
  // From here "../dotfiles/addresses.json" would point one level above the temporary directory,
  // where the test puts nothing. Resolving the link against the working directory instead of its
  // own folder would therefore fail the case.
  fs::current_path(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the database and the stamp away along with the user files, so every case is a first
    // start. The dotfiles folder lies outside and needs its own removal.
    fs::remove_all(folder_);
    fs::remove_all(folder_.parent_path() / "dotfiles");
    fs::create_directories(folder_);
    c.files(folder_);
    auto book = Book();
    auto got = book->GetAddressFromString(c.query);
    if (c.want_address.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->first, c.want_address);
      EXPECT_EQ(got->second, c.want_desc);
    }
    const auto lines = sink_->lines();
    // Has to stop the test on a mismatch, since the loop below indexes want_lines with positions
    // of lines.
    ASSERT_EQ(lines.size(), c.want_lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = c.want_lines[i];
      // The wanted text before "*" must be a prefix. The line end is checked apart, because the
      // open rest would otherwise hide a missing newline.
      if (want.ends_with("*")) {
        EXPECT_TRUE(lines[i].starts_with(want.substr(0, want.size() - 1))) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("\n"));
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
    // The words "mtime" and "sum" are turned into numbers only now, as the files did not exist
    // when the table was written. "0" is compared as it stands: it is the stamp when no user file
    // could be read.
    std::string stamp = c.want_stamp;
    if (stamp == "mtime") stamp = Nanos(folder_ / "addresses.json");
    if (stamp == "sum") {
      stamp = std::to_string(std::stoll(Nanos(folder_ / "addresses.json")) + std::stoll(Nanos(folder_ / "secrets.json")));
    }
    EXPECT_EQ(Stamp(), stamp);
  }
  fs::current_path(start);
}

// The file exists and passes Lstat, but reading it is refused. Unlike a file with bad JSON, which
// is stamped with its time, this one gives "0", so once it can be read the stamp differs and the
// index is built anew.
TEST_F(AddressBookTest, UnreadableAddressesFileLeavesOnlyTheBuiltInEntries) {
  Write(folder_ / "addresses.json", fmt::format(R"({{"{}": "my savings vault"}})", kUser));
  fs_.unreadable = (folder_ / "addresses.json").string();
  auto book = Book();
  auto got = book->RelevantAddresses("my savings vault");
  EXPECT_EQ(std::find(got.addresses.begin(), got.addresses.end(), kUser), got.addresses.end());
  const std::string line = "reading addresses from ~/addresses.json failed: open " + fs_.unreadable +
                           ": Permission denied. Ignored.\n";
  auto lines = sink_->lines();
  // One message from each side, as both try the file on their own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
  EXPECT_EQ(Stamp(), "0");
}

// User entries win over project names, project names over token descriptions.
TEST_F(AddressBookTest, PrecedenceOfTheSources) {
  auto book = Book();
  auto tokens = book->AllTokenAddresses();
  // AllTokenAddresses keys by lower case, although both sources of this entry spell the address in
  // mixed case.
  EXPECT_EQ(tokens.at(Lower(std::string(kStablecoin))), "Stablecoin");  // over "USDC token"
  EXPECT_EQ(tokens.at(std::string(kWbtc)), "WBTC token");

  Write(folder_ / "addresses.json", fmt::format(R"({{"{}": "my dollars"}})", kStablecoin));
  book = Book();
  // Keeps just the hits for the stablecoin's address, so the result shows which descriptions that
  // address can be found under. A one-element result also proves that the sources were merged into
  // a single entry.
  auto fuzzy_names = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const auto& r : book->FuzzyAddresses(query)) {
      if (r.entry.address == Lower(std::string(kStablecoin))) out.push_back(r.entry.desc);
    }
    return out;
  };
  EXPECT_EQ(fuzzy_names("my dollars"), std::vector<std::string>{"my dollars"});
  // Neither "my dollars" nor a hex address contains a "t", so these two queries cannot match the
  // user's entry by scattered letters. A hit here would mean that a replaced name is still in the
  // list.
  EXPECT_TRUE(fuzzy_names("Stablecoin").empty());
  EXPECT_TRUE(fuzzy_names("USDC token").empty());
  for (const auto& e : book->FuzzySource()) {
    EXPECT_EQ(e.address, Lower(e.address));
    if (e.address == kWbtc) {
      // Spaces in the description become "_" and the address follows after another "_", as in
      // "WBTC_token_0x2260...". FuzzyScore gives a bonus after "_", so each word, and the address
      // too, counts as a start.
      EXPECT_EQ(e.search_string, std::string("WBTC_token_") + std::string(kWbtc));
    }
  }
  // The index holds the user's file with the token list over it, never the project names.
  auto indexed = book->IndexAddresses("Stablecoin");
  for (const auto& r : indexed) EXPECT_NE(r.entry.desc, "Stablecoin");
}

// Counts the DROP statement as the sign of a rebuild, since Index::Load runs it only when the
// stored stamp or table does not fit. The temporary books die at the end of their statement and
// release the database for the next one.
TEST_F(AddressBookTest, TouchingTheUserFileRebuildsAtTheNextStart) {
  Write(folder_ / "addresses.json", fmt::format(R"({{"{}": "my savings vault"}})", kUser));
  (void)Book()->IndexAddresses("vault");
  EXPECT_EQ(Count("DROP TABLE IF EXISTS addresses"), 1);
  (void)Book()->IndexAddresses("vault");
  EXPECT_EQ(Count("DROP TABLE IF EXISTS addresses"), 1);  // the same stamp: kept
  // Sets the time explicitly, so the test depends neither on waiting nor on how finely the file
  // system records times.
  fs::last_write_time(folder_ / "addresses.json", fs::last_write_time(folder_ / "addresses.json") + std::chrono::seconds(5));
  auto book = Book();
  auto hits = book->IndexAddresses("my savings vault");
  EXPECT_EQ(Count("DROP TABLE IF EXISTS addresses"), 2);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].entry.address, kUser);
  EXPECT_EQ(Stamp(), Nanos(folder_ / "addresses.json"));
  // Count takes this same mutex, which is not recursive, so it must not be called while this lock
  // is held.
  std::lock_guard lock(mu_);
  // The extension may be loaded from disk, but none of the statements seen across the three books
  // may ask DuckDB to install it.
  for (const auto& sql : statements_) EXPECT_EQ(sql.find("INSTALL"), std::string::npos) << sql;
}

// Eight first lookups at once: each side is made once, each message printed once.
TEST_F(AddressBookTest, ConcurrentFirstLookupsBuildEachSideOnce) {
  auto book = Book();
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto got = book->GetAddressFromString("WBTC");
      if (got && got->first == kWbtc) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_EQ(fs_.lstats, 2);  // one look at the user file per side
  EXPECT_EQ(Count("DROP TABLE IF EXISTS addresses"), 1);
  EXPECT_EQ(Count("LOAD fts"), 1);
  // The three lines are the missing-file message from each side and one warning about the
  // extension. More would mean that some thread built a side again.
  EXPECT_EQ(sink_->lines().size(), 3u) << ::testing::PrintToString(sink_->lines());
}

// Started again as a child by the test below, with PELTO_HOLD_DUCKDB naming a database
// file, this binary holds that file open until it is killed and never reaches the tests.
const bool kLockHolder = [] {
  const char* path = std::getenv("PELTO_HOLD_DUCKDB");
  if (path == nullptr) return false;
  auto db = duckdb::Database::Open({.path = path, .extension_directory = std::string(path) + ".ext"});
  // Leaves without destructors or exit handlers, as the program is still in the middle of its
  // static initialization.
  if (!db) std::_Exit(3);
  std::fputs("holding\n", stdout);
  // Stdout is a pipe here and fully buffered, and this process never exits normally, so without
  // the flush the parent would not see the word.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}();

// DuckDB lets one process at a time open a file for writing, so the holder has to be a real second
// process and not another handle in this one.
TEST_F(AddressBookTest, ADatabaseHeldByAnotherProcessFailsOnceAndTheFuzzySideStillAnswers) {
  const std::string db = (folder_ / "addressbook.duckdb").string();
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  // "/proc/self/exe" starts this very binary again, and the variable sends it into kLockHolder
  // with the book's own database path.
  auto child = base::Child::Start(
      base::Ctx::Background(),
      {.args = {"/proc/self/exe"},
       .env = std::vector<std::string>{"PELTO_HOLD_DUCKDB=" + db},
       .output = base::ProcessOutput::Stream([&](std::string_view chunk) {
         if (chunk.find("holding") == std::string_view::npos) return;
         std::lock_guard lock(m);
         holding = true;
         cv.notify_all();
       })});
  ASSERT_TRUE(child) << child.error().message();
  {
    // Held only inside this block, because the output callback needs the same mutex.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding || child->WaitFor(std::chrono::milliseconds(0)).has_value(); });
    ASSERT_TRUE(holding) << child->Wait().output << child->Wait().error_output;
  }
  auto book = Book();
  auto first = book->RelevantAddresses("WBTC");
  // Asking twice shows that the failed open is remembered: the line counted below must appear
  // once, while both answers still come from the fuzzy side.
  auto second = book->RelevantAddresses("WBTC");
  for (const auto* got : {&first, &second}) {
    ASSERT_FALSE(got->addresses.empty());
    EXPECT_EQ(got->addresses[0], kWbtc);
  }
  int failures = 0;
  for (const auto& line : sink_->lines()) {
    if (line.starts_with("Getting address db failed: failed to open duckdb: ")) ++failures;
  }
  EXPECT_EQ(failures, 1) << ::testing::PrintToString(sink_->lines());
  // The child would otherwise hold the file forever, as it has no end of its own.
  child->Stop();
}

TEST(AddressScanning, ScanForAddressesAndPathToAddress) {
  const std::string a(40, 'a');
  // Forty digits in mixed case, so a match also shows that the case of the text is kept.
  const std::string b = "0123456789abcdefABCDEF0123456789abcdefAB";
  struct ScanCase {
    std::string text;
    std::vector<std::string> want;
  };
  const ScanCase scans[] = {
      {.text = "to 0x" + a + " now", .want = {"0x" + a}},
      {.text = "0x" + a, .want = {"0x" + a}},              // at the end
      {.text = "0X" + a + " ", .want = {}},                // the prefix is lower case only
      {.text = "0x" + a + "1", .want = {}},                // a 41st hex digit
      {.text = "0x" + a + ",0x" + b + ".", .want = {"0x" + a, "0x" + b}},  // two, left to right
      {.text = "0x" + a.substr(0, 39), .want = {}},
  };
  // Exactly forty hex digits count: 39 are too few, and a 41st voids the match instead of being
  // cut off.
  for (const auto& c : scans) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScanForAddresses(c.text), c.want);
  }
  struct PathCase {
    std::string text;
    std::string want;  // empty: "invalid filename"
  };
  const PathCase paths[] = {
      {.text = "/data/quillon/0x" + a + ".json", .want = "0x" + a},
      {.text = "/data/quillon/" + b + ".json", .want = b},  // without "0x"
      {.text = "/data/quillon/cache.json", .want = ""},
      {.text = "/data/quillon/0x" + a.substr(0, 39) + ".json", .want = ""},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.text);
    auto got = PathToAddress(c.text);
    // Looks at the file name only, accepts it with or without "0x" and returns it as written,
    // adding no prefix.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid filename");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(KnownTokens, ShippedRowsAndTheProjectStablecoin) {
  auto tokens = BuildKnownTokens(ProjectFixture());
  EXPECT_EQ(tokens.at("0x2260fac5e5542a773aa44fbcfedf7c193bc2c599"), "WBTC token");
  EXPECT_EQ(tokens.at("0xdac17f958d2ee523a2206206994597c13d831ec7"), "USDT token");
  EXPECT_EQ(tokens.at("0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"), "USDC token");
  EXPECT_EQ(tokens.at(std::string(kStablecoin)), "USDC token");  // the key as configured
  // Three shipped tokens plus the project's stablecoin; an empty project leaves the three.
  EXPECT_EQ(tokens.size(), 4u);
  EXPECT_EQ(BuildKnownTokens({}).size(), 3u);
}

}  // namespace
}  // namespace pelto::quillon::db
