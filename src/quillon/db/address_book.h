// The address book: turns free text (a contract name, a token symbol, a description or
// an address) into an address with a description, and names known addresses.
//
// It merges the built-in token list (BuildKnownTokens), the project's own contracts (its
// options' project_tokens: builtin::BuildProjectTokens of the creator's settings) and the
// user's files "addresses.json" and "secrets.json" of
// the chain-tool folder, and searches them two ways: the index (quillon/db/index: the
// DuckDB table "addresses", by full text and edit distance) and an in-memory fuzzy match.
// User entries win over project names, project names over token descriptions.
//
// Problems and progress go to the sink (standard output by default), in the lines that
// docs/chain-access.md lists; missing or broken user files never fail a lookup.
//
// Thread-safe. The fuzzy source and the index are each made once, on first use, under a
// once-only guard (several first lookups at once build each side once), and only read
// afterwards: later changes of the user files reach them at the next start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "duckdb/database.h"
#include "eth/fixed_bytes.h"
#include "logger/logger.h"

namespace pelto::quillon::db {

namespace index {
class Index;
}

struct AddressDesc {
  std::string address{};
  std::string desc{};
  std::string search_string{};  // empty in index results
};

// Three lists of the same length.
struct Matches {
  std::vector<std::string> addresses{};
  std::vector<std::string> descriptions{};
  std::vector<std::int64_t> scores{};
};

struct ScoredAddress {
  AddressDesc entry{};
  std::int64_t score = 0;
};

// Address text -> description of the built-in tokens: the shipped rows, and the project
// stablecoin's address (the "Stablecoin" entry of `project_tokens`) as "USDC token".
// Keys are kept exactly as written.
std::map<std::string, std::string> BuildKnownTokens(const std::map<std::string, std::string>& project_tokens);

// The most bytes "addresses.json" or "secrets.json" may hold.
inline constexpr std::size_t kMaxAddressFileBytes = 32u << 20;

struct Options {
  std::string folder{};  // the chain-tool folder
  const base::FileSystem* fs = &base::RealFileSystem();
  std::shared_ptr<logger::Sink> sink = logger::StdoutSink();
  // Empty: "duckdb-extensions" beside the index file.
  std::string extension_directory{};
  // Absent: no project contracts, and BuildKnownTokens(project_tokens).
  std::optional<std::map<std::string, std::string>> known_tokens{};
  std::optional<std::map<std::string, std::string>> project_tokens{};
  // Sees every statement of the index (tests).
  duckdb::Observer observer{};
};

class AddressBook {
 public:
  explicit AddressBook(Options options);
  ~AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  // Lower-cased address -> description: the known tokens, then the project's contract
  // names over them.
  std::map<std::string, std::string> AllTokenAddresses() const;
  // Every entry of AllTokenAddresses, then the user files' entries over them, keyed by
  // address (keys converted leniently: eth::AddressFromHexLenient).
  std::map<eth::Address, std::string> NewDefaultAddressDatabase() const;
  // Lower-cased address -> description: AllTokenAddresses, then NewDefaultAddressDatabase
  // over it.
  std::map<std::string, std::string> AllAddresses() const;

  // The fuzzy side's entries (lower-case address, description, and the search text: the
  // description with spaces as "_", "_", the address), made on first use.
  const std::vector<AddressDesc>& FuzzySource();
  // Up to 10 fuzzy matches of `query` (spaces as "_"), best first.
  std::vector<ScoredAddress> FuzzyAddresses(std::string_view query);
  // Up to 20 index results. The lookup that opens the index and fails writes "Getting
  // address db failed: <error>" and returns nothing; later ones search what it has.
  std::vector<ScoredAddress> IndexAddresses(std::string_view query);

  // The index results, then the fuzzy ones whose address (in any case) is not among them.
  // The index's addresses keep their stored case, the fuzzy ones are lower case, and the
  // two sides' scores are on different scales.
  Matches RelevantAddresses(std::string_view text);
  // The first of them, or "no address was found for '<text>'".
  base::Result<std::pair<std::string, std::string>> RelevantAddress(std::string_view text);
  // The first of them; else the first address written in the text, with "Unknown"; else
  // "address not found for \"<text>\"".
  base::Result<std::pair<std::string, std::string>> GetAddressFromString(std::string_view text);

 private:
  struct Files;
  std::map<std::string, std::string> FuzzyUserEntries() const;
  void Print(const std::string& line) const;

  const Options options_;
  std::once_flag fuzzy_once_;
  std::vector<AddressDesc> fuzzy_;  // written once under fuzzy_once_
  std::once_flag index_once_;
  std::unique_ptr<index::Index> index_;  // written once under index_once_
};

// The process-wide address book over paths::Quillon(), writing to standard output; it
// names no project contract.
AddressBook& ProcessAddressBook();

// Every "0x" followed by 40 hex digits and then the end or a character that is not a hex
// digit, left to right, without overlap: an address followed by a 41st hex digit does not
// count, and the prefix must be lower case.
std::vector<std::string> ScanForAddresses(std::string_view text);

// The first run of 40 hex digits in `text`, with the "0x" before it when there is one; or
// "invalid filename".
base::Result<std::string> PathToAddress(std::string_view text);

}  // namespace pelto::quillon::db
