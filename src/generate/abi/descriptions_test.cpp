// The ABI descriptions against the compiled test contracts and against their own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "eth/testing/contracts.h"
#include "generate/abi/cashbackdistributor/cashbackdistributor.h"
#include "generate/abi/miningdistributor/miningdistributor.h"
#include "generate/abi/mockstablecoin/mockstablecoin.h"
#include "generate/abi/otcmarket/otcmarket.h"
#include "generate/abi/peltotoken/peltotoken.h"
#include "generate/abi/referraldistributor/referraldistributor.h"
#include "generate/abi/revenuedistributor/revenuedistributor.h"
#include "generate/abi/vault/vault.h"

namespace pelto::generate::abi {
namespace {

// Compared as plain JSON values: key order inside objects does not matter, entry order is
// normalised by kind and name.
using Plain = nlohmann::json;

// Parses with exceptions turned off, so malformed text records a test failure and comes back as a
// discarded value instead of throwing.
Plain Normalised(std::string_view text) {
  Plain doc = Plain::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded());
  // Covers the discarded value too, which has no entries to sort.
  if (!doc.is_array()) return doc;
  std::vector<Plain> entries(doc.begin(), doc.end());
  std::sort(entries.begin(), entries.end(), [](const Plain& a, const Plain& b) {
    // The constructor entry has no name, so a missing key counts as an empty string instead of
    // throwing inside the comparison.
    return std::pair(a.value("type", ""), a.value("name", "")) < std::pair(b.value("type", ""), b.value("name", ""));
  });
  return Plain(entries);
}

struct Contract {
  std::string compiled;  // the Solidity contract
  std::string_view pretty;
  std::string_view compact;
  // Expected entry counts, compared in FollowTheirOwnLayout. The constructor is left out because
  // that test expects exactly one for every row.
  int functions, events, errors;
};

// Built on the first call and shared by the tests. The rows hold views, so the description texts
// must outlive the list.
const std::vector<Contract>& Contracts() {
  static const std::vector<Contract> all = {
      {"PeltoToken", peltotoken::PeltoTokenABIPretty, peltotoken::PeltoTokenABI, 21, 5, 10},
      {"OTCMarket", otcmarket::OTCMarketABIPretty, otcmarket::OTCMarketABI, 14, 4, 2},
      {"PaymentVault", vault::PaymentVaultABIPretty, vault::PaymentVaultABI, 6, 3, 4},
      {"MockStablecoin", mockstablecoin::MockStablecoinABIPretty, mockstablecoin::MockStablecoinABI, 10, 2, 6},
      {"DepositCashbackDistributor", cashbackdistributor::DepositCashbackDistributorABIPretty,
       cashbackdistributor::DepositCashbackDistributorABI, 22, 6, 5},
      {"MiningRewardDistributor", miningdistributor::MiningRewardDistributorABIPretty,
       miningdistributor::MiningRewardDistributorABI, 22, 6, 5},
      {"RevenueDistributor", revenuedistributor::RevenueDistributorABIPretty, revenuedistributor::RevenueDistributorABI, 8,
       3, 3},
      {"ReferralRewardDistributor", referraldistributor::ReferralRewardDistributorABIPretty,
       referraldistributor::ReferralRewardDistributorABI, 21, 6, 5},
  };
  return all;
}

// Every contract of the one list (contracts.txt) is checked here: a new one needs its row.
TEST(ContractDescriptions, CoverEveryListedContract) {
  std::ifstream in(std::filesystem::path(PELTO_SOURCE_DIR) / "src/generate/abi/contracts.txt");
  ASSERT_TRUE(in);
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    // Only a '#' in the first column marks a comment; an indented one would be read as an entry.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string folder, type;
    // The folder is read only to step past it; the second word is what must match a row's compiled
    // name.
    words >> folder >> type;
    listed.insert(type);
  }
  std::set<std::string> checked;
  for (const auto& c : Contracts()) checked.insert(c.compiled);
  // Set equality works both ways: a listed contract without a row fails, and so does a row that is
  // not listed.
  EXPECT_EQ(checked, listed);
}

TEST(ContractDescriptions, EqualTheCompiledContractsEntryForEntry) {
  for (const auto& c : Contracts()) {
    SCOPED_TRACE(c.compiled);
    auto compiled = eth::testing::LoadCompiledContract(c.compiled);
    // Must hold before the result is dereferenced. A failure leaves the whole test, so later rows
    // are not compared in that run.
    ASSERT_TRUE(compiled) << compiled.error().message();
    EXPECT_EQ(Normalised(c.pretty), Normalised(compiled->abi_json));

    // The compiler's method identifiers are our selectors, one for one.
    auto abi = eth::Abi::Parse(c.pretty);
    ASSERT_TRUE(abi) << abi.error().message();
    // The equal count catches a compiled method that the description lacks; the loop below only
    // catches the reverse.
    EXPECT_EQ(compiled->method_ids.size(), abi->methods().size());
    for (const auto& [name, m] : abi->methods()) {
      // Looked up by signature, not by name, because overloads share a name but have different
      // selectors.
      const auto* id = base::FindMember(compiled->method_ids, m.signature);
      ASSERT_NE(id, nullptr) << m.signature;
      EXPECT_EQ("0x" + id->get<std::string>(), eth::HexData(eth::ByteView(m.id.data(), m.id.size()))) << m.signature;
    }
  }
}

TEST(ContractDescriptions, FollowTheirOwnLayout) {
  for (const auto& c : Contracts()) {
    SCOPED_TRACE(c.compiled);
    // The compact text is the pretty one with every blank and line break removed.
    std::string stripped;
    // Blanks inside string values go as well, so "struct OTCMarket.Order[]" becomes
    // "structOTCMarket.Order[]" in the compact text.
    for (char ch : c.pretty) {
      if (ch != ' ' && ch != '\n') stripped += ch;
    }
    EXPECT_EQ(c.compact, stripped);
    // Tabs are not stripped above, so a tab in the pretty text would have to appear in the compact
    // one to match, and then fails here.
    EXPECT_EQ(c.compact.find_first_of(" \n\t"), std::string_view::npos);

    // The key checks below need keys in the order they were written, which Plain does not keep, so
    // this parse uses base::ParseJson.
    auto doc = base::ParseJson(c.pretty);
    ASSERT_TRUE(doc);
    // Constructor, functions, events, errors; each group in byte order of names.
    const std::vector<std::string> kinds = {"constructor", "function", "event", "error"};
    std::size_t kind = 0;
    std::string last_name;
    std::map<std::string, int> counts;
    for (const auto& entry : *doc) {
      const std::string type = entry["type"];
      EXPECT_EQ(entry.begin().key(), "type");
      // The cursor only moves forward. An event after an error starts at kind 3, finds no match,
      // reaches 4 and fails the assertion below. Clearing the name lets each group start afresh:
      // event "Approval" may follow function "transfer", although 'A' sorts before 't'.
      while (kind < kinds.size() && kinds[kind] != type) {
        ++kind;
        last_name.clear();
      }
      ASSERT_LT(kind, kinds.size()) << "entry out of order: " << type;
      const std::string name = entry.value("name", "");
      // Equal names pass, so overloads may stand next to each other. Byte order puts capitals
      // before small letters.
      EXPECT_LE(last_name, name);
      last_name = name;
      ++counts[type];
      for (const auto& list : {"inputs", "outputs"}) {
        // Not every kind has both lists; events and errors, for example, have no outputs.
        if (!entry.contains(list)) continue;
        for (const auto& p : entry[list]) {
          std::vector<std::string> keys;
          for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
          // Builds the exact key order for this parameter. An event input gives name, type,
          // indexed, internalType; a function's struct parameter gives name, type, internalType,
          // components. Fields nested inside components are not visited.
          std::vector<std::string> want = {"name", "type"};
          if (type == "event") want.push_back("indexed");
          want.push_back("internalType");
          if (p.contains("components")) want.push_back("components");
          EXPECT_EQ(keys, want);
        }
      }
    }
    // Indexing the map yields 0 for a kind that never appeared, so a missing group shows up as a
    // count mismatch.
    EXPECT_EQ(counts["constructor"], 1);
    EXPECT_EQ(counts["function"], c.functions);
    EXPECT_EQ(counts["event"], c.events);
    EXPECT_EQ(counts["error"], c.errors);
  }
  // Fixed samples of how blanks in values are treated: the compact text loses them, the pretty
  // text keeps them.
  EXPECT_NE(otcmarket::OTCMarketABI.find(R"("internalType":"contractIERC20")"), std::string_view::npos);
  EXPECT_NE(otcmarket::OTCMarketABI.find(R"("internalType":"structOTCMarket.Order[]")"), std::string_view::npos);
  EXPECT_NE(otcmarket::OTCMarketABIPretty.find(R"("internalType": "struct OTCMarket.Order[]")"), std::string_view::npos);
}

TEST(ContractDescriptions, ParseOnceAndShareTheResult) {
  auto first = peltotoken::PeltoTokenParsedABI();
  auto second = peltotoken::PeltoTokenParsedABI();
  ASSERT_TRUE(first && second);
  // Compares addresses, not contents: both calls must hand out the same parsed object, so a second
  // parse with equal contents would fail.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->methods().size(), 21u);
  auto referral = referraldistributor::ReferralRewardDistributorParsedABI();
  ASSERT_TRUE(referral);
  EXPECT_NE((*referral)->Method("claimRewards"), nullptr);
}

}  // namespace
}  // namespace pelto::generate::abi
