#include "main/methods.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace pelto::main {
namespace {

TEST(MethodListTest, NumbersAreFnv1aOfQualifiedNamesAndUnique) {
  auto methods = BoundMethods();
  ASSERT_FALSE(methods.empty());
  std::set<std::uint32_t> seen;
  for (const auto& m : methods) {
    EXPECT_EQ(m.id, binder::MethodId(m.name));
    EXPECT_TRUE(seen.insert(m.id).second) << m.name;
  }
  // Registration order follows the service list: the query set first, the shell's last.
  EXPECT_TRUE(methods.front().name.starts_with("pelto/database/generated.Queries.")) << methods.front().name;
  EXPECT_TRUE(methods.back().name.starts_with("pelto/shell.KeyValueStore.")) << methods.back().name;
}

TEST(MethodListTest, DocumentListsEveryBoundMethod) {
  std::ifstream in(std::string(PELTO_SOURCE_DIR) + "/docs/bridge.md");
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  auto want = ReplaceMethodTable(doc, MethodTable(BoundMethods()));
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_TRUE(*want == doc) << "docs/bridge.md is out of date: run build/src/main/pelto-methods docs/bridge.md";
}

}  // namespace
}  // namespace pelto::main
