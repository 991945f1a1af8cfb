/*
 * Implements BigInt as a thin layer over a cpp_int that is built by placement new inside storage_.
 * Each constructor starts the lifetime of that number, the operators and queries reach it in place
 * through Of, and the destructor ends it by hand. ToCppInt and U256FromCppInt carry values between
 * U256's four 64-bit limbs and cpp_int, with range checks on the way back.
 */
#include "base/big_int.h"

#include <ostream>
#include <stdexcept>

#include "base/cpp_int.h"

namespace pelto::base {
namespace {

// The constructors write a CppInt straight into storage_, so one that is larger or more strictly
// aligned must stop the build.
static_assert(sizeof(CppInt) <= sizeof(BigInt) && alignof(CppInt) <= alignof(BigInt),
              "BigInt's storage does not hold a cpp_int");

const CppInt& Of(const BigInt& v) { return AsCppInt(v); }
CppInt& Of(BigInt& v) { return AsCppInt(v); }

}  // namespace

CppInt ToCppInt(const U256& v) {
  CppInt out;
  const auto& limbs = v.limbs();
  // Index 3 is the most significant limb, so it goes in first and the later shifts move it up:
  // limbs {5, 1, 0, 0} give 2^64 + 5.
  for (int i = 3; i >= 0; --i) {
    out <<= 64;
    out |= limbs[i];
  }
  return out;
}

U256 U256FromCppInt(const CppInt& v) {
  if (v < 0) throw std::range_error("Attempt to negate an unsigned number.");
  // msb throws on zero, hence the test before it. It counts from 0: 2^256 - 1 has msb 255 and
  // passes, 2^256 has msb 256 and throws.
  if (v != 0 && msb(v) >= 256) {
    throw std::overflow_error(
        "Unable to allocate sufficient storage for the value of the result: value overflows the maximum "
        "allowable magnitude.");
  }
  U256::Limbs limbs{};
  CppInt rest = v;
  for (auto& l : limbs) {
    l = static_cast<std::uint64_t>(rest & std::numeric_limits<std::uint64_t>::max());
    rest >>= 64;
  }
  return U256::FromLimbs(limbs);
}

BigInt::BigInt() noexcept { new (storage_) CppInt(); }
BigInt::BigInt(const U256& v) : BigInt() { Of(*this) = ToCppInt(v); }
BigInt::BigInt(std::string_view text) : BigInt() { Of(*this) = CppInt(std::string(text)); }
BigInt::BigInt(const BigInt& other) { new (storage_) CppInt(Of(other)); }
// The source still holds a live CppInt after the move, which its own destructor ends.
BigInt::BigInt(BigInt&& other) noexcept { new (storage_) CppInt(std::move(Of(other))); }
BigInt& BigInt::operator=(const BigInt& other) {
  Of(*this) = Of(other);
  return *this;
}
BigInt& BigInt::operator=(BigInt&& other) noexcept {
  Of(*this) = std::move(Of(other));
  return *this;
}
BigInt::~BigInt() { Of(*this).~CppInt(); }

void BigInt::SetSigned(std::int64_t v) { Of(*this) = v; }
void BigInt::SetUnsigned(std::uint64_t v) { Of(*this) = v; }

std::string BigInt::str() const { return Of(*this).str(); }
int BigInt::Sign() const { return Of(*this).sign(); }
// msb rejects zero and negative values, so zero is answered apart and the magnitude is taken
// first: -256 gives msb 8, hence 9 bits.
std::size_t BigInt::BitLength() const { return Of(*this).is_zero() ? 0 : msb(abs(Of(*this))) + 1; }
BigInt::operator U256() const { return U256FromCppInt(Of(*this)); }
int BigInt::Compare(const BigInt& a, const BigInt& b) { return Of(a).compare(Of(b)); }

template <class T>
T BigInt::ConvertTo() const {
  return Of(*this).convert_to<T>();
}
// The template's body is visible only in this unit, so a conversion to an integral type outside
// this list compiles but does not link.
template signed char BigInt::ConvertTo<signed char>() const;
template unsigned char BigInt::ConvertTo<unsigned char>() const;
template char BigInt::ConvertTo<char>() const;
template short BigInt::ConvertTo<short>() const;
template unsigned short BigInt::ConvertTo<unsigned short>() const;
template int BigInt::ConvertTo<int>() const;
template unsigned BigInt::ConvertTo<unsigned>() const;
template long BigInt::ConvertTo<long>() const;
template unsigned long BigInt::ConvertTo<unsigned long>() const;
template long long BigInt::ConvertTo<long long>() const;
template unsigned long long BigInt::ConvertTo<unsigned long long>() const;
template double BigInt::ConvertTo<double>() const;

BigInt& BigInt::operator+=(const BigInt& b) {
  Of(*this) += Of(b);
  return *this;
}
BigInt& BigInt::operator-=(const BigInt& b) {
  Of(*this) -= Of(b);
  return *this;
}
BigInt& BigInt::operator*=(const BigInt& b) {
  Of(*this) *= Of(b);
  return *this;
}
BigInt& BigInt::operator/=(const BigInt& b) {
  Of(*this) /= Of(b);
  return *this;
}
BigInt& BigInt::operator%=(const BigInt& b) {
  Of(*this) %= Of(b);
  return *this;
}
BigInt& BigInt::operator<<=(std::size_t n) {
  Of(*this) <<= n;
  return *this;
}
// Differs from division for negative values: -5 >> 1 is -3, while -5 / 2 is -2.
BigInt& BigInt::operator>>=(std::size_t n) {
  Of(*this) >>= n;
  return *this;
}
BigInt& BigInt::operator&=(const BigInt& b) {
  Of(*this) &= Of(b);
  return *this;
}
BigInt& BigInt::operator|=(const BigInt& b) {
  Of(*this) |= Of(b);
  return *this;
}
BigInt& BigInt::operator^=(const BigInt& b) {
  Of(*this) ^= Of(b);
  return *this;
}
BigInt operator-(const BigInt& a) { return FromCppInt(-Of(a)); }
BigInt Pow(const BigInt& v, unsigned exponent) { return FromCppInt(boost::multiprecision::pow(Of(v), exponent)); }

// Going through str() prints decimal whatever base the stream is set to.
std::ostream& operator<<(std::ostream& out, const BigInt& v) { return out << v.str(); }

}  // namespace pelto::base
