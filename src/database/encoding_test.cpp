// Replies written straight into the page's buffer must keep the text that the JSON tree
// gave them: every record and every statement's result, over the sample values.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "database/generated/queries.h"
#include "database/testgen/queries.h"
#include "database/testing/json_samples.h"

namespace pelto::database {
namespace generated {
void CompareEncodings(int variant, const testing::EncodingCheck& check);
}
namespace testgen {
void CompareEncodings(int variant, const testing::EncodingCheck& check);
}

namespace {

struct QuerySet {
  const char* name;
  void (*compare)(int, const testing::EncodingCheck&);
  int results;  // statements that answer a value
};

TEST(StreamedReplyTest, KeepsTheTreesTextForEveryRecordAndStatement) {
  const QuerySet sets[] = {
      {"generated", &generated::CompareEncodings, generated::kStatementsOne + generated::kStatementsMany},
      {"testgen", &testgen::CompareEncodings, testgen::kStatementsOne + testgen::kStatementsMany},
  };
  for (const auto& set : sets) {
    for (int variant = 0; variant < testing::kSampleSeeds; ++variant) {
      std::set<std::string> statements;
      int records = 0;
      int mismatches = 0;
      set.compare(variant, [&](std::string_view kind, std::string_view name, const std::string& tree,
                               const std::string& streamed) {
        if (kind == "record") {
          ++records;
        } else {
          statements.insert(std::string(name));
        }
        // One report per variant is enough to find the field; a broken writer would
        // otherwise print every case.
        if (tree != streamed && mismatches++ == 0) {
          ADD_FAILURE() << set.name << " " << kind << " " << name << " (sample " << variant << ")\n  tree:     " << tree
                        << "\n  streamed: " << streamed;
        }
      });
      EXPECT_EQ(mismatches, 0) << set.name << " sample " << variant;
      EXPECT_EQ(static_cast<int>(statements.size()), set.results) << set.name;
      EXPECT_GT(records, 0) << set.name;
    }
  }
}

}  // namespace
}  // namespace pelto::database
