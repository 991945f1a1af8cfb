// An unsigned 256-bit integer, the word of the Ethereum data model, in four 64-bit limbs.
//
// Checked: arithmetic whose result leaves 0 .. 2^256 - 1 throws (a programming fault, never
// a silent wrap): std::overflow_error past the top (+, *, << losing set bits), on division by
// zero and when a value does not fit the integer type it is converted to; std::range_error
// below zero (-, construction from a negative integer). These are the exceptions and
// boundaries Boost's checked 256-bit cpp_int throws, which this type replaced in the faces,
// so that they do not put Boost.Multiprecision in front of every unit that includes them.
// Values that come from outside go through the Result-returning parsers in eth/bytes.h, which
// fail instead.
//
// A value type: copies are independent; every function is pure and safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace pelto::base {

class U256 {
 public:
  using Limbs = std::array<std::uint64_t, 4>;  // least significant first

  constexpr U256() = default;
  template <std::integral T>
  constexpr U256(T v) {  // NOLINT: implicit, as an integer literal is
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) ThrowNegative();
    }
    limbs_[0] = static_cast<std::uint64_t>(v);
  }
  // Text as a C++ literal reads: decimal, "0x" hex, or octal after a leading "0"; "" is zero.
  // Throws std::runtime_error on another character, std::range_error on a minus sign and
  // std::overflow_error past 2^256 - 1. For program constants; text from outside goes
  // through ParseDecimal / ParseQuantity.
  explicit U256(std::string_view text);
  explicit U256(const char* text) : U256(std::string_view(text)) {}
  explicit U256(const std::string& text) : U256(std::string_view(text)) {}

  static constexpr U256 FromLimbs(const Limbs& limbs) {
    U256 v;
    v.limbs_ = limbs;
    return v;
  }
  constexpr const Limbs& limbs() const { return limbs_; }

  static U256 FromBytes32(const std::array<std::uint8_t, 32>& big_endian);
  std::array<std::uint8_t, 32> Bytes32() const;

  // Decimal digits ("0" for zero), as cpp_int and the string streams name it.
  std::string str() const;
  // Lower-case hex digits without prefix or leading zeros ("0" for zero).
  std::string Hex() const;

  // Number of significant bits (0 for zero), and bit `i` (0 = least significant).
  std::size_t BitLength() const;
  constexpr bool Bit(std::size_t i) const { return i < 256 && (limbs_[i / 64] >> (i % 64) & 1) != 0; }

  constexpr bool IsZero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }
  constexpr explicit operator bool() const { return !IsZero(); }
  // Throws std::overflow_error when the value does not fit T.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr explicit operator T() const {
    if (limbs_[1] != 0 || limbs_[2] != 0 || limbs_[3] != 0 ||
        limbs_[0] > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      ThrowNarrowing();
    }
    return static_cast<T>(limbs_[0]);
  }

  friend constexpr bool operator==(const U256&, const U256&) = default;
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
  }

  U256& operator+=(const U256& b);
  U256& operator-=(const U256& b);
  U256& operator*=(const U256& b);
  U256& operator/=(const U256& b);
  U256& operator%=(const U256& b);
  U256& operator<<=(std::size_t n);
  U256& operator>>=(std::size_t n);
  constexpr U256& operator&=(const U256& b) {
    for (int i = 0; i < 4; ++i) limbs_[i] &= b.limbs_[i];
    return *this;
  }
  constexpr U256& operator|=(const U256& b) {
    for (int i = 0; i < 4; ++i) limbs_[i] |= b.limbs_[i];
    return *this;
  }
  constexpr U256& operator^=(const U256& b) {
    for (int i = 0; i < 4; ++i) limbs_[i] ^= b.limbs_[i];
    return *this;
  }
  U256& operator++() { return *this += 1; }
  U256& operator--() { return *this -= 1; }
  U256 operator++(int) {
    U256 old = *this;
    *this += 1;
    return old;
  }
  U256 operator--(int) {
    U256 old = *this;
    *this -= 1;
    return old;
  }

  friend U256 operator+(U256 a, const U256& b) { return a += b; }
  friend U256 operator-(U256 a, const U256& b) { return a -= b; }
  friend U256 operator*(U256 a, const U256& b) { return a *= b; }
  friend U256 operator/(U256 a, const U256& b) { return a /= b; }
  friend U256 operator%(U256 a, const U256& b) { return a %= b; }
  friend constexpr U256 operator&(U256 a, const U256& b) { return a &= b; }
  friend constexpr U256 operator|(U256 a, const U256& b) { return a |= b; }
  friend constexpr U256 operator^(U256 a, const U256& b) { return a ^= b; }
  template <std::integral T>
  friend U256 operator<<(U256 a, T n) {
    return a <<= ShiftCount(n);
  }
  template <std::integral T>
  friend U256 operator>>(U256 a, T n) {
    return a >>= ShiftCount(n);
  }
  friend constexpr U256 operator~(U256 a) {
    for (auto& l : a.limbs_) l = ~l;
    return a;
  }

  // Quotient and remainder in one division; throws std::overflow_error on a zero divisor.
  static void DivMod(const U256& a, const U256& b, U256& quotient, U256& remainder);

  friend std::ostream& operator<<(std::ostream& out, const U256& v);

 private:
  [[noreturn]] static void ThrowNegative();
  [[noreturn]] static void ThrowNarrowing();
  template <std::integral T>
  static std::size_t ShiftCount(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) ThrowNegative();
    }
    return static_cast<std::size_t>(n);
  }

  Limbs limbs_{};
};

}  // namespace pelto::base
