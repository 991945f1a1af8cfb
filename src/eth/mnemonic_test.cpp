/*
 * Checks the mnemonic functions against a JSON file of known vectors, then against hand-written
 * edge cases. The vectors fix exact results in both directions and for the seed. The other tests
 * cover what validation refuses, the sizes of fresh mnemonics, and the difference between
 * validation, which ignores extra whitespace, and seed derivation, which does not.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "eth/mnemonic.h"

namespace pelto::eth {
namespace {

base::Json LoadVectors() {
  std::ifstream in(PELTO_TESTDATA_DIR "/bip39-vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return *base::ParseJson(ss.str());
}

// Drops the first two characters of HexData's result, because the vectors are compared as bare hex
// digits.
std::string Hex(const SecureBytes& b) { return HexData(ByteView(b.data(), b.size())).substr(2); }

TEST(Mnemonic, WordList) {
  const auto& words = EnglishWordList();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
}

TEST(Mnemonic, PublishedVectors) {
  base::Json v = LoadVectors();
  const std::string passphrase = v["passphrase"];
  ASSERT_EQ(v["vectors"].size(), 24u);
  for (const auto& c : v["vectors"]) {
    const std::string entropy = c["entropy"], mnemonic = c["mnemonic"], seed = c["seed"];
    SCOPED_TRACE(mnemonic);
    EXPECT_EQ(*EntropyToMnemonic(*base::HexDecode(entropy)), mnemonic);
    auto back = MnemonicToEntropy(mnemonic);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Hex(*back), entropy);
    EXPECT_EQ(Hex(*MnemonicToSeed(mnemonic, passphrase)), seed);
  }
}

TEST(Mnemonic, ValidationRefusals) {
  // Holds eleven words, so a case appends one more to reach a valid count; "eleven words" uses it
  // bare and "thirteen words" appends two.
  const std::string twelve = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
  struct Case {
    std::string name;
    std::string mnemonic;
    // Compared with the whole message, so rewording an error in the implementation breaks these
    // cases.
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", twelve + " about", ""},
      {"extra whitespace between words", "  abandon abandon abandon abandon abandon abandon\tabandon abandon abandon "
                                         "abandon abandon\n about ",
       ""},
      {"bad checksum", twelve + " abandon", "mnemonic: checksum mismatch"},
      {"unknown word", twelve + " abou", "mnemonic: word 12 is not in the word list"},
      {"capitalised word", "Abandon" + twelve.substr(7) + " about", "mnemonic: word 1 is not in the word list"},
      {"eleven words", twelve, "mnemonic: word count must be 12, 15, 18, 21 or 24"},
      {"thirteen words", twelve + " about about", "mnemonic: word count must be 12, 15, 18, 21 or 24"},
      {"empty", "", "mnemonic: word count must be 12, 15, 18, 21 or 24"},
  };
  for (const Case& c : cases) {
    auto st = ValidateMnemonic(c.mnemonic);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(Mnemonic, NewMnemonicsAreValidAndDistinct) {
  for (int words : {12, 15, 18, 21, 24}) {
    auto m = NewMnemonic(words);
    ASSERT_TRUE(m);
    // Words are joined by single spaces, so there is one more word than there are spaces.
    std::size_t count = std::count(m->begin(), m->end(), ' ') + 1;
    EXPECT_EQ(count, static_cast<std::size_t>(words));
    EXPECT_TRUE(ValidateMnemonic(*m));
    // The second call draws at least 128 fresh random bits, so an equal result by chance is not a
    // practical concern.
    EXPECT_NE(*m, *NewMnemonic(words));
  }
  EXPECT_FALSE(NewMnemonic(13));
  // 27 is a multiple of 3 and fails only on the upper limit, while 13 is in range and fails only
  // on divisibility.
  EXPECT_FALSE(NewMnemonic(27));
  EXPECT_FALSE(EntropyToMnemonic(Bytes(15, 0)));
}

TEST(MnemonicSeed, NormalisesUnicodeButUsesTheTextAsGiven) {
  const std::string m = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  // Composed and decomposed forms, and compatibility forms, give one seed.
  EXPECT_EQ(*MnemonicToSeed(m, "caf\xc3\xa9"), *MnemonicToSeed(m, "cafe\xcc\x81"));
  // The left side is "pass" in fullwidth letters, which compatibility decomposition turns into
  // plain ASCII; canonical decomposition alone would leave them as they are.
  EXPECT_EQ(*MnemonicToSeed(m, "\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93"), *MnemonicToSeed(m, "pass"));
  EXPECT_NE(*MnemonicToSeed(m, "pass"), *MnemonicToSeed(m, ""));
  // Spaces are not cleaned up: the seed of a double-spaced text differs.
  std::string doubled = m;
  doubled.insert(doubled.find(' '), " ");
  EXPECT_TRUE(ValidateMnemonic(doubled));
  EXPECT_NE(*MnemonicToSeed(doubled, ""), *MnemonicToSeed(m, ""));
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the passphrase is refused before any
  // hashing.
  EXPECT_FALSE(MnemonicToSeed(m, "\xff\xfe"));
}

}  // namespace
}  // namespace pelto::eth
