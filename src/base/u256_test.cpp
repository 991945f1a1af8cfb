/*
 * Checks the 256-bit integer against Boost's checked type by reducing each operation to text:
 * either the decimal result or the name of the exception thrown. Fixed tables pin limb edges,
 * range edges and text forms to literal answers, and a seeded random run then compares the two
 * types over operands of widely varying length. The last test applies the same text comparison to
 * BigInt and CppInt, adding signs, results past 256 bits, and copying and moving. Since results
 * are compared as decimal text, the str() checks underpin the rest.
 */
#include "base/u256.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <typeinfo>

#include "base/big_int.h"
#include "base/cpp_int.h"

namespace pelto::base {
namespace {

// The checked Boost type U256 replaced: every operation must give its result, or throw
// where it throws.
using Reference = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    256, 256, boost::multiprecision::unsigned_magnitude, boost::multiprecision::checked, void>>;

Reference Ref(const U256& v) { return Reference(ToCppInt(v)); }

// "value" or the name of the exception it throws.
template <class F>
std::string Outcome(F&& f) {
  // The order of the handlers matters: overflow_error and range_error both derive from
  // runtime_error, so catching that first would hide which one was thrown. Exceptions of other
  // types pass through and fail the test.
  try {
    return f();
  } catch (const std::overflow_error&) {
    return "overflow_error";
  } catch (const std::range_error&) {
    return "range_error";
  } catch (const std::runtime_error&) {
    return "runtime_error";
  }
}

// One operation of a table row on any of the integer types (the expression templates of
// Boost's types are made values before their text is read).
template <class T>
std::string Apply(char op, const T& a, const T& b) {
  // '<' and '>' stand for the shifts << and >>. Their right operand is narrowed to unsigned, so a
  // table row must keep its shift count within that type.
  switch (op) {
    case '+': return T(a + b).str();
    case '-': return T(a - b).str();
    case '*': return T(a * b).str();
    case '/': return T(a / b).str();
    case '%': return T(a % b).str();
    case '<': return T(a << static_cast<unsigned>(b)).str();
    default: return T(a >> static_cast<unsigned>(b)).str();
  }
}

// 2^256 - 1, the largest value U256 holds.
const std::string kMax = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

TEST(U256, OperationsAtTheBoundaries) {
  struct Case {
    std::string a;
    char op;
    std::string b;
    std::string want;  // decimal result, or the exception thrown
  };
  // Values around 2^64 force a carry or borrow from one limb into the next: 2^64 - 1 must empty
  // limb 1 and fill limb 0.
  const std::string two64 = "18446744073709551616", two64m1 = "18446744073709551615";
  const std::string two128 = "340282366920938463463374607431768211456";
  // Rows come in pairs around an edge: 1 << 255 fits and 1 << 256 throws, while 0 << 1000 stays 0
  // because no set bit is lost. The maximum is (2^128-1) * 2^128 + (2^128-1), so dividing it by
  // 2^128 gives the same number as quotient and remainder, and the two-limb-plus divisor sends it
  // through the bit-by-bit division.
  for (const Case& c : {
           Case{"0", '+', "0", "0"},
           Case{"1", '+', "1", "2"},
           Case{two64m1, '+', "1", two64},
           Case{kMax, '+', "0", kMax},
           Case{kMax, '+', "1", "overflow_error"},
           Case{kMax, '+', kMax, "overflow_error"},
           Case{"0", '-', "0", "0"},
           Case{two64, '-', "1", two64m1},
           Case{"0", '-', "1", "range_error"},
           Case{two64m1, '-', two64, "range_error"},
           Case{kMax, '-', kMax, "0"},
           Case{two64m1, '*', two64m1, "340282366920938463426481119284349108225"},
           Case{two128, '*', two128, "overflow_error"},
           Case{kMax, '*', "1", kMax},
           Case{kMax, '*', "2", "overflow_error"},
           Case{kMax, '*', "0", "0"},
           Case{kMax, '/', "1", kMax},
           Case{kMax, '/', kMax, "1"},
           Case{"0", '/', "7", "0"},
           Case{"1", '/', "0", "overflow_error"},
           Case{"0", '/', "0", "overflow_error"},
           Case{kMax, '/', two128, "340282366920938463463374607431768211455"},
           Case{kMax, '%', two128, "340282366920938463463374607431768211455"},
           Case{kMax, '%', "10", "5"},
           Case{"1", '%', "0", "overflow_error"},
           Case{"1", '<', "255", "57896044618658097711785492504343953926634992332820282019728792003956564819968"},
           Case{"1", '<', "256", "overflow_error"},
           Case{"0", '<', "1000", "0"},
           Case{kMax, '<', "1", "overflow_error"},
           Case{two64m1, '<', "64", "340282366920938463444927863358058659840"},
           Case{kMax, '>', "255", "1"},
           Case{kMax, '>', "256", "0"},
           Case{kMax, '>', "1000", "0"},
           Case{two128, '>', "64", two64},
       }) {
    SCOPED_TRACE(c.a + " " + c.op + " " + c.b);
    // Parsed outside Outcome, so an operand that fails to parse fails the test instead of passing
    // for the operation's own exception.
    const U256 a(c.a), b(c.b);
    const auto ours = Outcome([&] { return Apply(c.op, a, b); });
    const auto reference = Outcome([&] { return Apply(c.op, Ref(a), Ref(b)); });
    // The literal guards against both types being wrong in the same way; the comparison after it
    // guards against a mistaken literal.
    EXPECT_EQ(ours, c.want);
    EXPECT_EQ(ours, reference);
  }
}

TEST(U256, TextAndConversions) {
  struct Case {
    std::string text;
    std::string want;  // decimal, or the exception thrown
    std::string hex;
  };
  // 10^19 and 10^38 are exact powers of the block size str() divides by, so their lower blocks are
  // all zeros that must still be printed. "09" fails because the leading zero makes it octal, and
  // "0x1" followed by 64 zeros is 2^256, one past the top.
  for (const Case& c : {
           Case{"", "0", "0"},
           Case{"0", "0", "0"},
           Case{"1", "1", "1"},
           Case{"0x1f", "31", "1f"},
           Case{"0XFF", "255", "ff"},
           Case{"010", "8", "8"},
           Case{"18446744073709551615", "18446744073709551615", "ffffffffffffffff"},
           Case{"10000000000000000000", "10000000000000000000", "8ac7230489e80000"},
           Case{"100000000000000000000000000000000000000", "100000000000000000000000000000000000000",
                "4b3b4ca85a86c47a098a224000000000"},
           Case{kMax, kMax, std::string(64, 'f')},
           Case{"0x" + std::string(64, 'f'), kMax, std::string(64, 'f')},
           Case{"115792089237316195423570985008687907853269984665640564039457584007913129639936", "overflow_error", ""},
           Case{"0x1" + std::string(64, '0'), "overflow_error", ""},
           Case{"-1", "range_error", ""},
           Case{"12a", "runtime_error", ""},
           Case{"09", "runtime_error", ""},
       }) {
    SCOPED_TRACE(c.text);
    // Parsing is what is under test here, so the construction sits inside Outcome.
    EXPECT_EQ(Outcome([&] { return U256(c.text).str(); }), c.want);
    EXPECT_EQ(Outcome([&] { return Reference(c.text).str(); }), c.want);
    // Rows that throw leave hex empty; building the value here, outside Outcome, would let the
    // exception escape.
    if (!c.hex.empty()) {
      EXPECT_EQ(U256(c.text).Hex(), c.hex);
    }
  }

  // Narrowing throws where the value does not fit, at the type's own boundary.
  const U256 two64 = U256(std::numeric_limits<std::uint64_t>::max()) + 1;
  EXPECT_EQ(static_cast<std::uint64_t>(two64 - 1), std::numeric_limits<std::uint64_t>::max());
  // The low limb of 2^64 is 0 and would fit by itself, so this passes only if the upper limbs are
  // examined too.
  EXPECT_THROW((void)static_cast<std::uint64_t>(two64), std::overflow_error);
  EXPECT_EQ(static_cast<std::int64_t>(U256(std::numeric_limits<std::int64_t>::max())),
            std::numeric_limits<std::int64_t>::max());
  // 2^63 fits the low limb but is one more than the signed maximum.
  EXPECT_THROW((void)static_cast<std::int64_t>(U256(1) << 63), std::overflow_error);
  EXPECT_EQ(static_cast<std::uint8_t>(U256(255)), 255);
  EXPECT_THROW((void)static_cast<std::uint8_t>(U256(256)), std::overflow_error);
  EXPECT_THROW(U256(-1), std::range_error);
  // The sign must be caught before the count becomes a size_t; otherwise -1 would turn into a huge
  // count and give overflow_error instead.
  EXPECT_THROW((void)(U256(1) << -1), std::range_error);

  // Big-endian words and bits.
  std::array<std::uint8_t, 32> word{};
  // The two end bytes differ so that a reversed byte order shows: read backwards, the value would
  // be 2^248 + 2^7 instead of 2^255 + 1.
  word[0] = 0x80;
  word[31] = 0x01;
  const U256 v = U256::FromBytes32(word);
  EXPECT_EQ(v, (U256(1) << 255) + 1);
  EXPECT_EQ(v.Bytes32(), word);
  EXPECT_EQ(v.BitLength(), 256u);
  // Bit 256 is past the last limb and must read as unset.
  EXPECT_TRUE(v.Bit(255) && v.Bit(0) && !v.Bit(1) && !v.Bit(256));
  EXPECT_EQ(U256().BitLength(), 0u);
  EXPECT_EQ(U256(1).BitLength(), 1u);
  EXPECT_EQ((U256(1) << 128).BitLength(), 129u);

  // BigInt crosses to U256 at the same boundaries.
  EXPECT_EQ(static_cast<U256>(BigInt(kMax)).str(), kMax);
  // BigInt holds 2^256 without trouble, so the throw has to come from the conversion.
  EXPECT_THROW((void)static_cast<U256>(BigInt(kMax) + 1), std::overflow_error);
  EXPECT_THROW((void)static_cast<U256>(BigInt(-1)), std::range_error);
  EXPECT_EQ(BigInt(U256(kMax)).str(), kMax);
}

// Random operands of every length against the Boost type, outcome by outcome.
TEST(U256, AgreesWithCppIntOnRandomValues) {
  // A fixed seed gives the same operands on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261219);
  auto random_value = [&] {
    // Four random limbs alone would nearly always give a value close to 256 bits long, so that
    // products overflow and quotients stay tiny. The random right shift spreads the lengths out.
    U256::Limbs limbs{rng(), rng(), rng(), rng()};
    U256 v = U256::FromLimbs(limbs);
    return v >> static_cast<unsigned>(rng() % 257);  // every bit length, zero included
  };
  // Paired by position with the reference list below: a new operation needs an entry at the same
  // index in both. The shifts take b % 260, so counts run from 0 to 259 and cross the 256 edge.
  // The comparison entry prints "10" for less, "01" for equal and "00" for greater.
  const std::vector<std::pair<std::string, std::function<std::string(const U256&, const U256&)>>> ops = {
      {"+", [](const U256& a, const U256& b) { return (a + b).str(); }},
      {"-", [](const U256& a, const U256& b) { return (a - b).str(); }},
      {"*", [](const U256& a, const U256& b) { return (a * b).str(); }},
      {"/", [](const U256& a, const U256& b) { return (a / b).str(); }},
      {"%", [](const U256& a, const U256& b) { return (a % b).str(); }},
      {"&", [](const U256& a, const U256& b) { return (a & b).str(); }},
      {"|", [](const U256& a, const U256& b) { return (a | b).str(); }},
      {"^", [](const U256& a, const U256& b) { return (a ^ b).str(); }},
      {"<<", [](const U256& a, const U256& b) { return (a << static_cast<unsigned>(b % 260)).str(); }},
      {">>", [](const U256& a, const U256& b) { return (a >> static_cast<unsigned>(b % 260)).str(); }},
      {"<=>", [](const U256& a, const U256& b) { return std::to_string((a <=> b) < 0) + std::to_string(a == b); }},
  };
  const std::vector<std::function<std::string(const Reference&, const Reference&)>> reference = {
      [](const Reference& a, const Reference& b) { return Reference(a + b).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a - b).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a * b).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a / b).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a % b).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a & b).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a | b).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a ^ b).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a << static_cast<unsigned>(b % 260)).str(); },
      [](const Reference& a, const Reference& b) { return Reference(a >> static_cast<unsigned>(b % 260)).str(); },
      [](const Reference& a, const Reference& b) { return std::to_string(a < b) + std::to_string(a == b); },
  };
  for (int i = 0; i < 3000; ++i) {
    const U256 a = random_value(), b = random_value();
    const Reference ra = Ref(a), rb = Ref(b);
    // Assertions that stop at the first mismatch are used throughout this loop, so one fault does
    // not repeat over thousands of pairs.
    ASSERT_EQ(a.str(), ra.str());
    ASSERT_EQ(a.Hex(), ra.str(0, std::ios_base::hex));
    // A nonzero value prints without a leading zero, so the constructor reads the text back as
    // decimal and not as octal.
    ASSERT_EQ(U256(a.str()), a);
    ASSERT_EQ(U256::FromBytes32(a.Bytes32()), a);
    ASSERT_EQ(U256FromCppInt(ToCppInt(a)), a);
    // msb gives the index of the highest set bit, hence the + 1; zero has no such bit and is
    // handled apart.
    ASSERT_EQ(a.BitLength(), a.IsZero() ? 0 : msb(ra) + 1);
    for (std::size_t k = 0; k < ops.size(); ++k) {
      ASSERT_EQ(Outcome([&] { return ops[k].second(a, b); }), Outcome([&] { return reference[k](ra, rb); }))
          << a << " " << ops[k].first << " " << b;
    }
  }
}

TEST(BigInt, KeepsCppIntResults) {
  struct Case {
    std::string a;
    char op;
    std::string b;
    std::string want;
  };
  // Signed rules differ by operation: -7 / 2 truncates to -3 with remainder -1 (-3 * 2 - 1 = -7),
  // while -7 >> 1 rounds down to -4. Results just past 2^256 - 1 in either direction must come out
  // whole, not throw.
  for (const Case& c : {
           Case{"-7", '/', "2", "-3"},
           Case{"-7", '%', "2", "-1"},
           Case{"-7", '>', "1", "-4"},
           Case{"7", '/', "0", "overflow_error"},
           Case{kMax, '+', "1", "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
           Case{"-" + kMax, '-', "1", "-115792089237316195423570985008687907853269984665640564039457584007913129639936"},
           Case{kMax, '*', kMax,
                "13407807929942597099574024998205846127479365820592393377723561443721764030073315392623399665776056285720"
                "014482370779510884422601683867654778417822746804225"},
           Case{"1", '<', "300", ""},
       }) {
    SCOPED_TRACE(c.a + " " + c.op + " " + c.b);
    const BigInt a(c.a), b(c.b);
    const CppInt x(c.a), y(c.b);
    const auto ours = Outcome([&] { return Apply(c.op, a, b); });
    const auto reference = Outcome([&] { return Apply(c.op, x, y); });
    EXPECT_EQ(ours, reference);
    // The 1 << 300 row gives no literal and relies on the CppInt comparison alone.
    if (!c.want.empty()) {
      EXPECT_EQ(ours, c.want);
    }
  }

  // Copies are independent, including values too big for the in-place limbs.
  BigInt big = BigInt(1) << 1000;
  BigInt copy = big;
  copy += 1;
  // If the two shared storage, adding 1 to the copy would change big as well and the difference
  // would be 0.
  EXPECT_EQ(copy - big, 1);
  BigInt moved = std::move(copy);
  EXPECT_EQ(moved - big, 1);
  EXPECT_EQ(big.BitLength(), 1001u);
  EXPECT_EQ(BigInt(-5).Sign(), -1);
  // The length counts the magnitude only: 5 is 101 in binary, three bits.
  EXPECT_EQ(BigInt(-5).BitLength(), 3u);
  EXPECT_EQ(static_cast<std::int64_t>(BigInt(-5)), -5);
  // 10^21 is 5^21 * 2^21 and 5^21 is below 2^53, so a double holds it exactly and the equality is
  // fair. It also exceeds 2^64, so one 64-bit limb cannot hold it.
  EXPECT_EQ(static_cast<double>(BigInt("1000000000000000000000")), 1e21);
  EXPECT_LT(BigInt(-1), BigInt(U256(0)));
  EXPECT_EQ(BigInt(U256(kMax)), BigInt(kMax));
}

}  // namespace
}  // namespace pelto::base
