// Boost's cpp_int for the few units that compute with it (base/big_int.cpp, the ABI decoder,
// tests that use Boost as the reference), and the explicit conversions between it and the
// faces' integers (U256, BigInt), which do not include Boost. Never include it from a public
// header: that is the compile cost the two types exist to keep out. A library that includes
// it links Boost::headers itself.
#pragma once

#include <new>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/big_int.h"
#include "base/u256.h"

namespace pelto::base {

using CppInt = boost::multiprecision::cpp_int;

namespace internal {

struct BigIntAccess {
  static CppInt& Of(BigInt& v) { return *std::launder(reinterpret_cast<CppInt*>(v.storage_)); }
  static const CppInt& Of(const BigInt& v) { return *std::launder(reinterpret_cast<const CppInt*>(v.storage_)); }
};

}  // namespace internal

// The value a BigInt holds, in place (no copy).
inline const CppInt& AsCppInt(const BigInt& v) { return internal::BigIntAccess::Of(v); }
inline CppInt& AsCppInt(BigInt& v) { return internal::BigIntAccess::Of(v); }

inline BigInt FromCppInt(CppInt v) {
  BigInt out;
  AsCppInt(out) = std::move(v);
  return out;
}

CppInt ToCppInt(const U256& v);
// Throws as the U256 conversion of BigInt does: std::range_error below zero,
// std::overflow_error past 2^256 - 1.
U256 U256FromCppInt(const CppInt& v);

}  // namespace pelto::base
