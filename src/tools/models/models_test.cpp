/*
 * Runs the index reader on a temporary folder: with no index file, with a good index that holds a
 * few odd entries, and with texts that are not a mapping at all. One reader serves throughout, so
 * each load has to read the file afresh.
 */
#include "tools/models/models.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace pelto::tools::models {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ModelIndex, ReadsEntriesAndTreatsABadIndexAsEmpty) {
  testkit::TempDir dir{"models"};
  auto index = Models::NewWithPaths(dir.path().string());
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->get()->path(), (dir / "models").string());
  EXPECT_TRUE(fs::is_directory(dir / "models")) << "the folder is made";
  EXPECT_THAT(index->get()->LoadIndex(), IsEmpty()) << "no index file";

  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before the next load; opening it truncates, so each call replaces the whole index.
  auto write = [&](const std::string& text) { std::ofstream(dir / "models" / ".index.yaml") << text; };
  write(R"(sd-turbo:
  model_files: [turbo.gguf, vae.gguf]
  proj_file: p.gguf
  downloaded: true
  validated: yes
  type: diffusion
chat:
  model_files: [c.gguf]
  downloaded: true
  validated: false
odd:
  model_files: not-a-list
  downloaded: maybe
scalar: 3
)");
  auto got = index->get()->LoadIndex();
  // The map's [] below would insert a missing name, so the count is checked first; "scalar" is the
  // entry left out.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got["sd-turbo"].model_files, ElementsAre("turbo.gguf", "vae.gguf"));
  EXPECT_EQ(got["sd-turbo"].proj_file, "p.gguf");
  EXPECT_TRUE(got["sd-turbo"].downloaded);
  EXPECT_TRUE(got["sd-turbo"].validated);
  EXPECT_EQ(got["sd-turbo"].type, "diffusion");
  EXPECT_FALSE(got["chat"].validated);
  EXPECT_EQ(got["chat"].type, "");
  EXPECT_THAT(got["odd"].model_files, IsEmpty());
  EXPECT_FALSE(got["odd"].downloaded);

  for (const std::string bad : {"a: [unclosed", "- a list\n- not a map\n", "just text"}) {
    write(bad);
    EXPECT_THAT(index->get()->LoadIndex(), IsEmpty()) << bad;
  }
}

}  // namespace
}  // namespace pelto::tools::models
