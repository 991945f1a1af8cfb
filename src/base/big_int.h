// A signed integer of any size: ABI values of every width and sign (int8 .. int256,
// uint8 .. uint256), the generated bindings' integer fields, the amounts quillon computes
// with (a gas cost is a 64-bit amount times a 256-bit price; a decimal amount typed in can
// have any length) and the ledger's balances and prices in base units (decimal text of any
// length in stored rows), so it is not bounded to 256 bits.
//
// Boost's cpp_int does the arithmetic, kept inside big_int.cpp: the face holds its storage
// in place and does not include Boost, so the units that only carry these values do not read
// Boost.Multiprecision (about 2 s of compile time each). Results, texts and exceptions are
// cpp_int's: division by zero throws std::overflow_error; a conversion to U256 throws
// std::range_error below zero and std::overflow_error past 2^256 - 1; a conversion to an
// integer type of a value it cannot hold is cpp_int's (clamped for signed types, reduced for
// unsigned ones, std::range_error for a negative value to an unsigned one). Units that
// compute with cpp_int itself convert through base/cpp_int.h.
//
// A value type: copies are independent; every function is pure and safe from any thread.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/u256.h"

namespace pelto::base {

namespace internal {
struct BigIntAccess;
}

class BigInt {
 public:
  BigInt() noexcept;
  template <std::integral T>
  BigInt(T v) : BigInt() {  // NOLINT: implicit, as an integer literal is
    if constexpr (std::is_signed_v<T>) {
      SetSigned(static_cast<std::int64_t>(v));
    } else {
      SetUnsigned(static_cast<std::uint64_t>(v));
    }
  }
  BigInt(const U256& v);  // NOLINT: implicit, every 256-bit value is one
  // Text as cpp_int reads it: optional '-', then decimal, "0x" hex or octal after a leading
  // "0"; "" is zero. Throws std::runtime_error on another character. For program constants.
  explicit BigInt(std::string_view text);
  explicit BigInt(const char* text) : BigInt(std::string_view(text)) {}
  explicit BigInt(const std::string& text) : BigInt(std::string_view(text)) {}

  BigInt(const BigInt& other);
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(const BigInt& other);
  BigInt& operator=(BigInt&& other) noexcept;
  ~BigInt();

  // Decimal digits with a leading '-' below zero.
  std::string str() const;
  // -1, 0 or 1.
  int Sign() const;
  // Significant bits of the magnitude (0 for zero).
  std::size_t BitLength() const;

  explicit operator bool() const { return Sign() != 0; }
  // Throws std::range_error below zero, std::overflow_error past 2^256 - 1.
  explicit operator U256() const;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  explicit operator T() const {
    return ConvertTo<T>();
  }
  // The nearest double, as cpp_int's conversion gives it.
  explicit operator double() const { return ConvertTo<double>(); }

  friend bool operator==(const BigInt& a, const BigInt& b) { return Compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) { return Compare(a, b) <=> 0; }

  BigInt& operator+=(const BigInt& b);
  BigInt& operator-=(const BigInt& b);
  BigInt& operator*=(const BigInt& b);
  BigInt& operator/=(const BigInt& b);  // truncates towards zero
  BigInt& operator%=(const BigInt& b);  // takes the sign of the dividend
  BigInt& operator<<=(std::size_t n);
  BigInt& operator>>=(std::size_t n);  // rounds towards minus infinity
  BigInt& operator&=(const BigInt& b);
  BigInt& operator|=(const BigInt& b);
  BigInt& operator^=(const BigInt& b);
  BigInt& operator++() { return *this += 1; }
  BigInt& operator--() { return *this -= 1; }

  friend BigInt operator+(BigInt a, const BigInt& b) { return a += b; }
  friend BigInt operator-(BigInt a, const BigInt& b) { return a -= b; }
  friend BigInt operator*(BigInt a, const BigInt& b) { return a *= b; }
  friend BigInt operator/(BigInt a, const BigInt& b) { return a /= b; }
  friend BigInt operator%(BigInt a, const BigInt& b) { return a %= b; }
  friend BigInt operator&(BigInt a, const BigInt& b) { return a &= b; }
  friend BigInt operator|(BigInt a, const BigInt& b) { return a |= b; }
  friend BigInt operator^(BigInt a, const BigInt& b) { return a ^= b; }
  template <std::integral T>
  friend BigInt operator<<(BigInt a, T n) {
    return a <<= static_cast<std::size_t>(n);
  }
  template <std::integral T>
  friend BigInt operator>>(BigInt a, T n) {
    return a >>= static_cast<std::size_t>(n);
  }
  friend BigInt operator-(const BigInt& a);
  friend BigInt operator+(const BigInt& a) { return a; }
  // v to the power `exponent` (1 for exponent 0), as cpp_int's pow.
  friend BigInt Pow(const BigInt& v, unsigned exponent);

  friend std::ostream& operator<<(std::ostream& out, const BigInt& v);

 private:
  friend struct internal::BigIntAccess;

  void SetSigned(std::int64_t v);
  void SetUnsigned(std::uint64_t v);
  static int Compare(const BigInt& a, const BigInt& b);
  template <class T>
  T ConvertTo() const;

  // A cpp_int lives here (big_int.cpp checks that it fits).
  alignas(16) unsigned char storage_[32];
};

}  // namespace pelto::base
