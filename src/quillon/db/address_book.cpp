/*
 * Finds addresses for free text by asking two sources and joining their answers. IndexAddresses
 * opens a database index and FuzzyAddresses matches against a list in memory; each is prepared
 * under its own once flag on first use, from the token lists and the user's files.
 * RelevantAddresses puts the index hits first and adds the fuzzy hits that are new, and
 * GetAddressFromString falls back to an address written in the text. Trouble with the user's files
 * leaves out their entries, and the lookup goes on.
 */
#include "quillon/db/address_book.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "eth/address.h"
#include "paths/paths.h"
#include "quillon/db/index/index.h"
#include "quillon/db/internal/fuzzy.h"

namespace pelto::quillon::db {
namespace {

constexpr std::size_t kMaxFuzzyResults = 10;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when n hex digits start at position at. More may follow, so a caller that needs an exact
// length must check the next character itself.
bool HexRun(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return false;
  for (std::size_t k = at; k < at + n; ++k) {
    if (!IsHex(text[k])) return false;
  }
  return true;
}

// Changes ASCII letters only, which is enough for hex addresses; it brings two spellings of one
// address to the same key.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

base::Result<std::map<std::string, std::string>> DecodeMap(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(base::Json json, base::ParseJson(text));
  std::map<std::string, std::string> out;
  PELTO_TRY(base::FromJson(json, out));
  return out;
}

std::int64_t UnixNanos(const base::FileInfo& info) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(info.modified.time_since_epoch()).count();
}

}  // namespace

// The user's files as the two sides read them.
struct AddressBook::Files {
  // Borrowed, so a Files object must not outlive the options it was made from.
  const Options& options;

  // "addresses.json", or the target of a link in its place (one hop; a relative target
  // is taken from the link's folder, as the link itself would be resolved).
  base::Result<std::string> AddressesPath() const {
    const std::string path = Join(options.folder, "addresses.json");
    // Lstat describes the link itself; a call that followed it would report the target and hide
    // that there is a link.
    PELTO_ASSIGN_OR_RETURN(base::FileInfo info, options.fs->Lstat(path));
    if (!info.is_symlink) return path;
    auto target = options.fs->ReadLink(path);
    if (!target) return base::Fail(std::move(target).error());
    if (target->starts_with('/')) return std::move(*target);
    return Join(options.folder, *target);
  }

  base::Result<std::map<std::string, std::string>> Secrets() const {
    PELTO_ASSIGN_OR_RETURN(std::string text,
                           options.fs->ReadFile(Join(options.folder, "secrets.json"), kMaxAddressFileBytes));
    return DecodeMap(text);
  }

  static std::string Failed(const base::Error& e) {
    return fmt::format("reading addresses from ~/addresses.json failed: {}. Ignored.\n", e.message());
  }
};

namespace {

// project_tokens is filled first because BuildKnownTokens reads it. Afterwards both optionals hold
// a value, and the members dereference them without a test; options_ is const, so this has to
// happen before it is initialized.
Options WithTokens(Options options) {
  if (!options.project_tokens) options.project_tokens.emplace();
  if (!options.known_tokens) options.known_tokens = BuildKnownTokens(*options.project_tokens);
  return options;
}

}  // namespace

AddressBook::AddressBook(Options options) : options_(WithTokens(std::move(options))) {}

// Defined here because the header only declares index::Index, and destroying the unique_ptr needs
// the complete type.
AddressBook::~AddressBook() = default;

// A failed write is dropped on purpose: a message that cannot be shown must not fail a lookup.
void AddressBook::Print(const std::string& line) const { (void)options_.sink->Write(line); }

std::map<std::string, std::string> AddressBook::AllTokenAddresses() const {
  const auto& known = *options_.known_tokens;
  const auto& project = *options_.project_tokens;
  std::map<std::string, std::string> out;
  for (const auto& [address, desc] : known) out[Lower(address)] = desc;
  // Assigned after the known tokens, so a project name replaces a token description for the same
  // address.
  for (const auto& [address, name] : project) out[Lower(address)] = name;
  return out;
}

std::map<std::string, std::string> AddressBook::FuzzyUserEntries() const {
  const Files files{.options = options_};
  auto read = [&]() -> base::Result<std::map<std::string, std::string>> {
    PELTO_ASSIGN_OR_RETURN(std::string path, files.AddressesPath());
    PELTO_ASSIGN_OR_RETURN(std::string text, options_.fs->ReadFile(path, kMaxAddressFileBytes));
    return DecodeMap(text);
  };
  auto entries = read();
  // When "addresses.json" cannot be read or decoded, "secrets.json" is not tried either, and only
  // the token lists remain.
  if (!entries) {
    Print(Files::Failed(entries.error()));
    return {};
  }
  auto secrets = files.Secrets();
  // Unlike the first file, a missing or broken "secrets.json" is passed over without a message.
  if (!secrets) return std::move(*entries);
  // On an identical key the entry from "secrets.json" replaces the one from "addresses.json".
  for (auto& [k, v] : *secrets) (*entries)[k] = std::move(v);
  return std::move(*entries);
}

// Keying by the parsed address joins spellings that differ only in case, which the user's raw keys
// may do. The user's entries come second and so win.
std::map<eth::Address, std::string> AddressBook::NewDefaultAddressDatabase() const {
  std::map<eth::Address, std::string> out;
  for (const auto& [address, desc] : AllTokenAddresses()) out[eth::AddressFromHexLenient(address)] = desc;
  for (const auto& [address, desc] : FuzzyUserEntries()) out[eth::AddressFromHexLenient(address)] = desc;
  return out;
}

std::map<std::string, std::string> AddressBook::AllAddresses() const {
  std::map<std::string, std::string> out = AllTokenAddresses();
  // The addresses go back to lower-case text so that they meet the keys already in out and replace
  // their descriptions.
  for (const auto& [address, desc] : NewDefaultAddressDatabase()) out[Lower(eth::ChecksumHex(address))] = desc;
  return out;
}

// The list is built once and not changed afterwards, so the returned reference can be read from
// several threads without a lock. A token described as "USDC token" gets a search text that starts
// with "USDC_token_0x".
const std::vector<AddressDesc>& AddressBook::FuzzySource() {
  std::call_once(fuzzy_once_, [this] {
    for (const auto& [address, desc] : AllAddresses()) {
      std::string search = desc;
      for (char& c : search) {
        if (c == ' ') c = '_';
      }
      fuzzy_.push_back({.address = address, .desc = desc, .search_string = search + "_" + address});
    }
  });
  return fuzzy_;
}

std::vector<ScoredAddress> AddressBook::FuzzyAddresses(std::string_view query) {
  std::string pattern(query);
  // The search texts hold "_" in place of spaces, so the query has to be changed the same way to
  // match them.
  for (char& c : pattern) {
    if (c == ' ') c = '_';
  }
  const auto& source = FuzzySource();
  auto found = internal::FuzzyFind(pattern, source.size(),
                                   [&](std::size_t k) -> std::string_view { return source[k].search_string; });
  std::vector<ScoredAddress> out;
  for (const auto& m : found) {
    if (out.size() == kMaxFuzzyResults) break;
    out.push_back({.entry = source[m.index], .score = m.score});
  }
  return out;
}

std::vector<ScoredAddress> AddressBook::IndexAddresses(std::string_view query) {
  // Local to the call, so only the caller that runs the once block reports a failed opening.
  // Others skip the message and search index_.
  std::optional<base::Error> failure;
  std::call_once(index_once_, [&] {
    const Files files{.options = options_};
    // The data and change stamp of the index: the token list rides on a readable
    // "addresses.json" only, and never holds the project's names.
    auto data = [&]() -> index::Data {
      auto path = files.AddressesPath();
      if (!path) {
        Print(Files::Failed(path.error()));
        // No usable file gives an empty data set with the fixed stamp "0", distinct from the stamp
        // of a file that was read.
        return {.entries = {}, .stamp = "0"};
      }
      auto text = options_.fs->ReadFile(*path, kMaxAddressFileBytes);
      if (!text) {
        Print(Files::Failed(text.error()));
        return {.entries = {}, .stamp = "0"};
      }
      auto info = options_.fs->Stat(*path);
      if (!info) {
        Print(Files::Failed(info.error()));
        return {.entries = {}, .stamp = "0"};
      }
      std::int64_t stamp = UnixNanos(*info);
      auto entries = DecodeMap(*text);
      if (!entries) {
        Print(Files::Failed(entries.error()));
        // The file exists but does not decode, so it keeps its own time as the stamp although it
        // gives no entries.
        return {.entries = {}, .stamp = std::to_string(stamp)};
      }
      if (auto secrets = files.Secrets()) {
        for (auto& [k, v] : *secrets) (*entries)[k] = std::move(v);
      }
      // The times are added, so a newer version of either file moves the stamp: 1000 and 500 give
      // 1500, and touching the second at 700 gives 1700.
      if (auto secrets_info = options_.fs->Stat(Join(options_.folder, "secrets.json"))) {
        stamp += UnixNanos(*secrets_info);
      }
      const auto& known = *options_.known_tokens;
      for (const auto& [address, desc] : known) (*entries)[address] = desc;
      return {.entries = std::move(*entries), .stamp = std::to_string(stamp)};
    }();
    auto [opened, status] = index::Index::Open(
        {
            .folder = options_.folder,
            .db_path = Join(options_.folder, "addressbook.duckdb"),
            .stamp_path = Join(options_.folder, "addressbook.hash"),
            .extension_directory = options_.extension_directory,
            .fs = options_.fs,
            .sink = options_.sink,
            .observer = options_.observer,
        },
        data);
    // Stored before the status is checked, because later calls search index_ without testing it.
    // Open therefore has to hand back an index even when it reports a failure.
    index_ = std::move(opened);
    if (!status) failure = std::move(status).error();
  });
  if (failure) {
    Print(fmt::format("Getting address db failed: {}\n", failure->message()));
    return {};
  }
  std::vector<ScoredAddress> out;
  for (auto& hit : index_->Search(query)) {
    out.push_back({.entry = {.address = std::move(hit.address), .desc = std::move(hit.description)}, .score = hit.score});
  }
  return out;
}

Matches AddressBook::RelevantAddresses(std::string_view text) {
  Matches out;
  std::vector<std::string> seen;
  for (auto& r : IndexAddresses(text)) {
    // The lower-case copy is taken before the address is moved out on the next line. Index
    // addresses keep their stored case while fuzzy ones are lower case, so a plain comparison
    // would miss duplicates.
    seen.push_back(Lower(r.entry.address));
    out.addresses.push_back(std::move(r.entry.address));
    out.descriptions.push_back(std::move(r.entry.desc));
    out.scores.push_back(r.score);
  }
  for (auto& r : FuzzyAddresses(text)) {
    // seen is not extended here: the fuzzy addresses come from map keys and cannot repeat among
    // themselves.
    if (std::find(seen.begin(), seen.end(), Lower(r.entry.address)) != seen.end()) continue;
    out.addresses.push_back(std::move(r.entry.address));
    out.descriptions.push_back(std::move(r.entry.desc));
    out.scores.push_back(r.score);
  }
  return out;
}

// Takes the head of the joined list, which is an index hit whenever the index found something,
// even if a fuzzy hit has a higher score.
base::Result<std::pair<std::string, std::string>> AddressBook::RelevantAddress(std::string_view text) {
  Matches m = RelevantAddresses(text);
  if (m.addresses.empty()) return base::Fail(fmt::format("no address was found for '{}'", text));
  return std::make_pair(std::move(m.addresses[0]), std::move(m.descriptions[0]));
}

base::Result<std::pair<std::string, std::string>> AddressBook::GetAddressFromString(std::string_view text) {
  if (auto found = RelevantAddress(text)) return found;
  auto written = ScanForAddresses(text);
  if (!written.empty()) return std::make_pair(std::move(written[0]), std::string("Unknown"));
  return base::Fail(fmt::format("address not found for \"{}\"", text));
}

// Created on the first call, which the language makes safe across threads, and never deleted, so
// it stays usable while other static objects are destroyed at exit.
AddressBook& ProcessAddressBook() {
  static auto* book = new AddressBook({.folder = paths::Quillon()});
  return *book;
}

std::vector<std::string> ScanForAddresses(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos + 42 <= text.size()) {
    // An address takes 42 characters: "0x" and 40 digits. A 41st hex digit rejects the match, and
    // the size test before it keeps the read inside the text.
    if (text[pos] == '0' && text[pos + 1] == 'x' && HexRun(text, pos + 2, 40) &&
        (pos + 42 == text.size() || !IsHex(text[pos + 42]))) {
      out.emplace_back(text.substr(pos, 42));
      // Skipping that character loses nothing: it is not a hex digit, so it cannot be the "0" of
      // another address. At the end of the text pos passes the size by one, which only ends the
      // loop.
      pos += 43;  // the character after the address is part of the match
      continue;
    }
    ++pos;
  }
  return out;
}

base::Result<std::string> PathToAddress(std::string_view text) {
  for (std::size_t pos = 0; pos + 40 <= text.size(); ++pos) {
    // Tested before the bare run so that the prefix is kept: at the "0" of "0x" the bare test
    // would fail on the "x", and two steps later it would return the digits alone.
    if (pos + 42 <= text.size() && text[pos] == '0' && text[pos + 1] == 'x' && HexRun(text, pos + 2, 40)) {
      return std::string(text.substr(pos, 42));
    }
    // No check on what follows, unlike ScanForAddresses: a run of 64 digits gives its first 40.
    if (HexRun(text, pos, 40)) return std::string(text.substr(pos, 40));
  }
  return base::Fail("invalid filename");
}

}  // namespace pelto::quillon::db
