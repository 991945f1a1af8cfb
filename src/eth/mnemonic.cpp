/*
 * Converts between raw entropy and a checksummed list of words, and stretches a mnemonic into a
 * 64-byte seed. Entropy and words are two packings of one bit string, the entropy followed by the
 * leading bits of its SHA-256, cut into 11-bit indexes into a sorted word list built on first use.
 * Validation is a full decode whose entropy is dropped. Seed derivation is a separate path: it
 * hashes the normalised text itself and consults neither the word list nor the checksum.
 */
#include "eth/mnemonic.h"

#include <algorithm>
#include <cstdlib>

#include <botan/hash.h>
#include <botan/pwdhash.h>
#include <fmt/format.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "base/utf8.h"

namespace pelto::eth {
namespace internal {
extern const char kBip39English[];
}  // namespace internal

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words are views into text, so they last only as long as its buffer. Runs of whitespace make
// no empty words, and blank text gives an empty vector.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// NFKD through ICU's C interface, so that every copy of the text sits in a buffer of ours
// that is wiped when freed.
base::Result<SecureBytes> Nfkd(std::string_view text) {
  if (IsAscii(text)) return SecureBytes(text.begin(), text.end());
  if (!base::IsValidUtf8(text)) return base::Fail("mnemonic: text is not valid UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkd = unorm2_getNFKDInstance(&status);
  if (U_FAILURE(status)) return base::Fail(fmt::format("mnemonic: NFKD unavailable: {}", u_errorName(status)));

  // A UTF-8 byte yields at most one UTF-16 unit, so the byte count is enough; the extra unit
  // leaves room for a terminator.
  Botan::secure_vector<UChar> utf16(text.size() + 1);
  int32_t len16 = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return base::Fail(fmt::format("mnemonic: {}", u_errorName(status)));

  // Compatibility decomposition grows text by at most 18 code units per unit.
  Botan::secure_vector<UChar> normalized(static_cast<std::size_t>(len16) * 18 + 1);
  int32_t len_norm = unorm2_normalize(nfkd, utf16.data(), len16, normalized.data(),
                                      static_cast<int32_t>(normalized.size()), &status);
  if (U_FAILURE(status)) return base::Fail(fmt::format("mnemonic: {}", u_errorName(status)));

  // One UTF-16 unit needs at most 3 bytes of UTF-8, and a surrogate pair 4 bytes for its two
  // units.
  SecureBytes out(static_cast<std::size_t>(len_norm) * 3 + 1);
  int32_t len8 = 0;
  u_strToUTF8(reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()), &len8, normalized.data(),
              len_norm, &status);
  if (U_FAILURE(status)) return base::Fail(fmt::format("mnemonic: {}", u_errorName(status)));
  // Cuts off the unused tail; left in, its bytes would be hashed into the seed.
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

SecureBytes Sha256(ByteView data) {
  auto h = Botan::HashFunction::create_or_throw("SHA-256");
  h->update(data.data(), data.size());
  return h->final();
}

}  // namespace

// The words are views into the embedded text, not copies. The sort order checked here is what lets
// MnemonicToEntropy use a binary search.
const std::vector<std::string_view>& EnglishWordList() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w;
    std::string_view all = internal::kBip39English;
    while (!all.empty()) {
      std::size_t nl = all.find('\n');
      w.push_back(all.substr(0, nl));
      all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    }
    // The build embeds the list; a different count means a broken build, not bad input.
    if (w.size() != 2048 || !std::is_sorted(w.begin(), w.end())) std::abort();
    return w;
  }();
  return words;
}

base::Result<std::string> EntropyToMnemonic(ByteView entropy) {
  std::size_t bits = entropy.size() * 8;
  if (bits < 128 || bits > 256 || bits % 32 != 0) return base::Fail("mnemonic: entropy must be 16 to 32 bytes, a multiple of 4");
  SecureBytes checksum = Sha256(entropy);
  // For 16 bytes, 128 entropy bits plus 4 checksum bits make 132, which is 12 words of 11 bits.
  std::size_t cs_bits = bits / 32;
  auto bit = [&](std::size_t i) -> unsigned {
    std::uint8_t byte = i < bits ? entropy[i / 8] : checksum[(i - bits) / 8];
    return (byte >> (7 - i % 8)) & 1;
  };
  const auto& list = EnglishWordList();
  std::string out;
  for (std::size_t w = 0; w < (bits + cs_bits) / 11; ++w) {
    unsigned index = 0;
    // Most significant bit first; 11 bits cannot exceed 2047, so the index is always inside the
    // list.
    for (std::size_t b = 0; b < 11; ++b) index = index << 1 | bit(w * 11 + b);
    if (w > 0) out += ' ';
    out += list[index];
  }
  return out;
}

base::Result<std::string> NewMnemonic(int words) {
  if (words < 12 || words > 24 || words % 3 != 0) return base::Fail("mnemonic: word count must be 12, 15, 18, 21 or 24");
  // 4 bytes for every 3 words: 12 words take 16 bytes and 24 take 32. The check above keeps the
  // division exact.
  Bytes entropy = base::RandomBytes(static_cast<std::size_t>(words) * 4 / 3);
  auto m = EntropyToMnemonic(entropy);
  // Reached whether or not the conversion succeeded, so the raw entropy is wiped on both results.
  Botan::secure_scrub_memory(entropy.data(), entropy.size());
  return m;
}

base::Result<SecureBytes> MnemonicToEntropy(std::string_view mnemonic) {
  std::vector<std::string_view> words = SplitWords(mnemonic);
  if (words.size() < 12 || words.size() > 24 || words.size() % 3 != 0)
    return base::Fail("mnemonic: word count must be 12, 15, 18, 21 or 24");
  const auto& list = EnglishWordList();
  // For 12 words there are 132 bits: 132 / 33 = 4 of checksum and 128 of entropy. They are packed
  // into 17 bytes, with the last 4 bits left zero.
  std::size_t total_bits = words.size() * 11;
  std::size_t cs_bits = total_bits / 33;
  std::size_t bits = total_bits - cs_bits;
  SecureBytes packed((total_bits + 7) / 8);
  for (std::size_t w = 0; w < words.size(); ++w) {
    auto it = std::lower_bound(list.begin(), list.end(), words[w]);
    // lower_bound gives the first word not less than the one sought, so "abou" lands on "about"
    // and only the equality test refuses it.
    if (it == list.end() || *it != words[w])
      return base::Fail(fmt::format("mnemonic: word {} is not in the word list", w + 1));
    unsigned index = static_cast<unsigned>(it - list.begin());
    for (std::size_t b = 0; b < 11; ++b) {
      if ((index >> (10 - b)) & 1) {
        std::size_t i = w * 11 + b;
        // Index 3 as the twelfth word sets bits 130 and 131, which makes packed[16] 0x30.
        packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | (0x80 >> (i % 8)));
      }
    }
  }
  SecureBytes entropy(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(bits / 8));
  SecureBytes checksum = Sha256(entropy);
  for (std::size_t i = 0; i < cs_bits; ++i) {
    unsigned want = (checksum[i / 8] >> (7 - i % 8)) & 1;
    std::size_t at = bits + i;
    unsigned have = (packed[at / 8] >> (7 - at % 8)) & 1;
    if (want != have) return base::Fail("mnemonic: checksum mismatch");
  }
  return entropy;
}

base::Status ValidateMnemonic(std::string_view mnemonic) {
  PELTO_TRY(MnemonicToEntropy(mnemonic));
  return base::Ok();
}

base::Result<SecureBytes> MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase) {
  PELTO_ASSIGN_OR_RETURN(SecureBytes password, Nfkd(mnemonic));
  PELTO_ASSIGN_OR_RETURN(SecureBytes pass, Nfkd(passphrase));
  // Spelt as characters so that no terminating zero enters the salt; an empty passphrase leaves
  // just these 8 bytes.
  SecureBytes salt = {'m', 'n', 'e', 'm', 'o', 'n', 'i', 'c'};
  salt.insert(salt.end(), pass.begin(), pass.end());
  SecureBytes seed(64);
  try {
    auto pbkdf2 = Botan::PasswordHashFamily::create_or_throw("PBKDF2(SHA-512)")->from_params(2048);
    pbkdf2->derive_key(seed.data(), seed.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                       salt.data(), salt.size());
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("mnemonic: seed derivation failed: {}", e.what()));
  }
  return seed;
}

}  // namespace pelto::eth
