#include "quillon/util/tokens.h"

#include <gtest/gtest.h>

namespace pelto::quillon::util {
namespace {

TEST(TokenFacts, IsRealAddressBounds) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0x0000000000000000000000000000000000000001", false},
      {"0x000000000000000000000000ffffffffffffffffffffffffff", false},  // 2^104 - 1
      {"0x00000000000000000000000100000000000000000000000000", true},   // 2^104
      {"0xffffffffffffffffffffffffffffffffffffffff", true},             // 2^160 - 1
      {"0x10000000000000000000000000000000000000000", false},           // 2^160
      {"0xdAC17F958D2ee523a2206206994597C13D831ec7", true},
      {"0b1" + std::string(120, '0'), true},
      {"0o" + std::string(40, '7'), true},
      {"0" + std::string(40, '7'), true},
      {"0x_dac1_7f95_8d2e_e523_a220_6206_9945_97c1_3d83_1ec7", true},
      {"0xdac1__7f958d2ee523a2206206994597c13d831ec7", false},
      {"0xdac17f958d2ee523a2206206994597c13d831ec7_", false},
      {"0x" + std::string(64, 'f'), false},  // a 32-byte value
      {"12345", false},
      {"hello", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsRealAddress(text), want) << text;
}

}  // namespace
}  // namespace pelto::quillon::util
