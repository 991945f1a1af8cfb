/*
 * Implements the text conversion, byte conversion and larger arithmetic of a 256-bit unsigned
 * integer held in four 64-bit limbs. Limb sums, differences and products go through a 128-bit
 * intermediate whose upper half supplies the carry or borrow for the next limb. Two helpers
 * combine a limb array with a single word: the text constructor multiplies and adds a digit, while
 * str() and DivMod's short path divide. Both /= and %= run DivMod and keep one of its two results.
 */
#include "base/u256.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace pelto::base {
namespace {

using u128 = unsigned __int128;

// The texts Boost's checked cpp_int throws with, so a fault reads the same as before.
[[noreturn]] void ThrowOverflow() {
  throw std::overflow_error(
      "Unable to allocate sufficient storage for the value of the result: value overflows the maximum "
      "allowable magnitude.");
}
[[noreturn]] void ThrowDivisionByZero() { throw std::overflow_error("Integer Division by zero."); }

constexpr char kDigits[] = "0123456789abcdef";

// a = a * m + add; false when the result does not fit.
bool MulAddSmall(U256::Limbs& a, std::uint64_t m, std::uint64_t add) {
  u128 carry = add;
  for (auto& l : a) {
    // Cannot overflow 128 bits: the largest case, (2^64-1)*(2^64-1) + (2^64-1), is below 2^128.
    const u128 t = static_cast<u128>(l) * m + carry;
    l = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
  return carry == 0;
}

// a = a / d, returning the remainder; d != 0.
std::uint64_t DivSmall(U256::Limbs& a, std::uint64_t d) {
  u128 rem = 0;
  for (int i = 3; i >= 0; --i) {
    const u128 cur = rem << 64 | a[i];
    // rem is below d, so cur / d is below 2^64 and the cast loses nothing.
    a[i] = static_cast<std::uint64_t>(cur / d);
    rem = cur % d;
  }
  return static_cast<std::uint64_t>(rem);
}

}  // namespace

void U256::ThrowNegative() { throw std::range_error("Attempt to negate an unsigned number."); }
void U256::ThrowNarrowing() {
  throw std::overflow_error("Could not convert to the target type - -value is out of range.");
}

U256::U256(std::string_view text) {
  if (!text.empty() && text[0] == '-') ThrowNegative();
  std::uint64_t base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    // "010" drops its leading zero and reads "10" as 8; a lone "0" is too short to get here and
    // stays decimal.
    base = 8;
    text.remove_prefix(1);
  }
  for (char c : text) {
    std::uint64_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      // Above any base, so the one test below rejects both non-digits and digits too large for the
      // base, such as '9' in octal.
      d = 99;
    }
    if (d >= base) throw std::runtime_error("Unexpected character encountered in input.");
    if (!MulAddSmall(limbs_, base, d)) ThrowOverflow();
  }
}

U256 U256::FromBytes32(const std::array<std::uint8_t, 32>& big_endian) {
  U256 v;
  for (std::size_t i = 0; i < 32; ++i) {
    // Byte 0 lands in the top byte of limb 3 (shift 56), byte 31 in the bottom byte of limb 0
    // (shift 0).
    v.limbs_[3 - i / 8] |= static_cast<std::uint64_t>(big_endian[i]) << (8 * (7 - i % 8));
  }
  return v;
}

std::array<std::uint8_t, 32> U256::Bytes32() const {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(limbs_[3 - i / 8] >> (8 * (7 - i % 8)));
  }
  return out;
}

std::string U256::str() const {
  if (IsZero()) return "0";
  // Nineteen digits at a time: 10^19 is the largest power of ten below 2^64.
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;
  std::string out;
  Limbs v = limbs_;
  while ((v[0] | v[1] | v[2] | v[3]) != 0) {
    std::uint64_t r = DivSmall(v, kChunk);
    const bool last = (v[0] | v[1] | v[2] | v[3]) == 0;
    // A block that is not the last must give all nineteen digits: 10^19 leaves remainder 0, then
    // 1, which come out as nineteen zeros and a "1" before the reversal.
    for (int i = 0; i < 19 && (!last || r != 0); ++i) {
      out += static_cast<char>('0' + r % 10);
      r /= 10;
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string U256::Hex() const {
  if (IsZero()) return "0";
  std::string out;
  for (int i = 63; i >= 0; --i) {
    const unsigned nibble = static_cast<unsigned>(limbs_[i / 16] >> (4 * (i % 16)) & 15);
    if (out.empty() && nibble == 0) continue;
    out += kDigits[nibble];
  }
  return out;
}

std::size_t U256::BitLength() const {
  for (int i = 3; i >= 0; --i) {
    // The builtin is undefined for 0, hence the test first. For 2^128 limb 2 is 1, giving 128 + 64
    // - 63 = 129.
    if (limbs_[i] != 0) return static_cast<std::size_t>(64 * i + 64 - __builtin_clzll(limbs_[i]));
  }
  return 0;
}

U256& U256::operator+=(const U256& b) {
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(limbs_[i]) + b.limbs_[i] + carry;
    limbs_[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  if (carry != 0) ThrowOverflow();
  return *this;
}

U256& U256::operator-=(const U256& b) {
  // Tested before a limb changes, so the throw leaves *this intact and the top limb never has to
  // borrow.
  if (*this < b) ThrowNegative();
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(limbs_[i]) - b.limbs_[i] - borrow;
    limbs_[i] = static_cast<std::uint64_t>(t);
    // A negative difference wraps, setting all upper 64 bits; the lowest of them is the borrow.
    borrow = static_cast<std::uint64_t>(t >> 64) & 1;
  }
  return *this;
}

U256& U256::operator*=(const U256& b) {
  // Built aside, so a *= a reads unchanged operands and an overflow leaves *this as it was.
  std::array<std::uint64_t, 8> r{};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      // At most (2^64-1)^2 + 2*(2^64-1) = 2^128-1, which just fits.
      const u128 t = static_cast<u128>(limbs_[i]) * b.limbs_[j] + r[i + j] + carry;
      r[i + j] = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    r[i + 4] = static_cast<std::uint64_t>(carry);
  }
  if ((r[4] | r[5] | r[6] | r[7]) != 0) ThrowOverflow();
  std::copy(r.begin(), r.begin() + 4, limbs_.begin());
  return *this;
}

void U256::DivMod(const U256& a, const U256& b, U256& quotient, U256& remainder) {
  if (b.IsZero()) ThrowDivisionByZero();
  if (a < b) {
    quotient = 0;
    remainder = a;
    return;
  }
  if ((b.limbs_[1] | b.limbs_[2] | b.limbs_[3]) == 0) {
    Limbs q = a.limbs_;
    const std::uint64_t r = DivSmall(q, b.limbs_[0]);
    quotient = FromLimbs(q);
    remainder = r;
    return;
  }
  // Shift and subtract, one quotient bit at a time from the top bit of `a`. The running
  // remainder stays below b, but doubling it may pass 2^256: then it is above b for sure,
  // and the wrapped difference is the true one.
  Limbs q{}, r{};
  // For a = 2^65+1 and b = 2^64, r first reaches b at i = 1, which sets quotient bit 1 and clears
  // r; i = 0 then brings in the last bit, giving 2 remainder 1.
  for (std::size_t i = a.BitLength(); i-- > 0;) {
    const bool carry = (r[3] >> 63) != 0;
    // Top limb first, since each limb needs the old high bit of the one below.
    for (int k = 3; k > 0; --k) r[k] = r[k] << 1 | r[k - 1] >> 63;
    r[0] = r[0] << 1 | static_cast<std::uint64_t>(a.Bit(i));
    if (carry || FromLimbs(r) >= b) {
      std::uint64_t borrow = 0;
      for (int k = 0; k < 4; ++k) {
        const u128 t = static_cast<u128>(r[k]) - b.limbs_[k] - borrow;
        r[k] = static_cast<std::uint64_t>(t);
        borrow = static_cast<std::uint64_t>(t >> 64) & 1;
      }
      q[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  // Stored only once the loop has finished reading a, because /= and %= pass *this as dividend and
  // as a result.
  quotient = FromLimbs(q);
  remainder = FromLimbs(r);
}

U256& U256::operator/=(const U256& b) {
  U256 r;
  DivMod(*this, b, *this, r);
  return *this;
}

U256& U256::operator%=(const U256& b) {
  U256 q;
  DivMod(*this, b, q, *this);
  return *this;
}

U256& U256::operator<<=(std::size_t n) {
  if (n == 0 || IsZero()) return *this;
  // Testing n first keeps a huge count from wrapping the sum. A value of 1 may shift by 255 (1 +
  // 255 = 256) but not by 256.
  if (n >= 256 || BitLength() + n > 256) ThrowOverflow();
  const int whole = static_cast<int>(n / 64), part = static_cast<int>(n % 64);
  Limbs r{};
  for (int i = 3; i >= whole; --i) {
    r[i] = limbs_[i - whole] << part;
    // Shifting a 64-bit limb by 64 is undefined, so whole-limb shifts skip this. For n = 68, r[3]
    // is limb 2 << 4 joined with limb 1 >> 60.
    if (part != 0 && i - whole >= 1) r[i] |= limbs_[i - whole - 1] >> (64 - part);
  }
  limbs_ = r;
  return *this;
}

U256& U256::operator>>=(std::size_t n) {
  if (n >= 256) {
    limbs_ = {};
    return *this;
  }
  const std::size_t whole = n / 64, part = n % 64;
  Limbs r{};
  for (std::size_t i = 0; i + whole < 4; ++i) {
    r[i] = limbs_[i + whole] >> part;
    if (part != 0 && i + whole + 1 < 4) r[i] |= limbs_[i + whole + 1] << (64 - part);
  }
  limbs_ = r;
  return *this;
}

std::ostream& operator<<(std::ostream& out, const U256& v) { return out << v.str(); }

}  // namespace pelto::base
