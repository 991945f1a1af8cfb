#include "orvane/tools/builtin/office/office_tools.h"

#include <gtest/gtest.h>

namespace pelto::orvane::tools::builtin::office {
namespace {

TEST(OfficeTools, Registers) {
  ToolRegistry registry;
  ASSERT_TRUE(RegisterOfficeWord(registry));
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::office
