/*
 * Binds a real Service to a binder and calls it as the page would, by numeric id with JSON
 * arguments. It first checks the list of registered methods, then sends calls through to a
 * temporary directory. The calls share one file, so the write has to come before the read and the
 * search in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "localfs/binding.h"
#include "testkit/temp_dir.h"

namespace pelto::localfs {
namespace {

using ::testing::ElementsAre;
using base::Json;

const base::Ctx kCtx = base::Ctx::Background();

TEST(BindingTest, EveryMethodAnswersByNumber) {
  binder::Binder b;
  Service svc;
  BindService(b, &svc);
  std::vector<std::string> names;
  for (const auto& m : b.Methods()) {
    names.push_back(m.name);
    EXPECT_EQ(m.id, binder::MethodId(m.name));
    // The context is not counted: OpenFileOrFolder takes a path and a flag, the others a single
    // parameter.
    EXPECT_EQ(m.arity, m.name.ends_with("OpenFileOrFolder") ? 2 : 1) << m.name;
  }
  const std::string p = "pelto/localfs.Service.";
  // ElementsAre also compares order, so this list has to follow the sequence of registrations in
  // BindService.
  EXPECT_THAT(names, ElementsAre(p + "ListFiles", p + "ReadFile", p + "ReadFiles", p + "WriteFile", p + "EditFile",
                                 p + "SearchFiles", p + "MoveFiles", p + "RenameFile", p + "GrepContent",
                                 p + "GlobFiles", p + "RunCommand", p + "GetCommandOutput", p + "KillCommand",
                                 p + "OpenFile", p + "OpenFolder", p + "OpenFileOrFolder"));

  testkit::TempDir dir("localfs-bind");
  const std::string file = (dir / "n.txt").string();
  // The outer array holds one element per parameter, here a single record.
  auto call = [&](const std::string& method, Json args) { return b.Call(kCtx, binder::MethodId(p + method), args); };

  auto wrote = call("WriteFile", Json::array({{{"path", file}, {"content", "a\nb"}}}));
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ((*wrote)["success"], true);

  // The file holds "a\nb", so loc {2, 2} yields just its second line.
  auto read = call("ReadFile", Json::array({{{"path", file}, {"loc", {2, 2}}}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ((*read)["content"], "b");

  // Upper-case "B" finds "b" only because of "-i"; "-n" puts the 2 between path and text.
  auto grep = call("GrepContent", Json::array({{{"pattern", "B"}, {"path", file}, {"-i", true}, {"-n", true}}}));
  ASSERT_TRUE(grep) << grep.error().message();
  EXPECT_EQ((*grep)["matches"], Json::array({file + ":2:b"}));

  // Where a result and an error both exist, the page gets the error alone.
  auto edit = call("EditFile", Json::array({{{"file_path", file}, {"old_string", "zzz"}, {"new_string", "y"}}}));
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message(), "old_string not found in file");
  // The new name replaces the last path component, so the message names x in the same directory as
  // the target.
  auto rename = call("RenameFile", Json::array({{{"path", (dir / "gone").string()}, {"newName", "x"}}}));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message(),
            "rename " + (dir / "gone").string() + " " + (dir / "x").string() + ": No such file or directory");
  auto kill = call("KillCommand", Json::array({{{"shell_id", "shell_1"}}}));
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().message(), "shell command not found");
  // The bracket is never closed, which makes the pattern malformed.
  auto glob = call("GlobFiles", Json::array({{{"pattern", "[x"}}}));
  ASSERT_FALSE(glob);
  EXPECT_EQ(glob.error().message(), "failed to glob files: syntax error in pattern");

  auto run = call("RunCommand", Json::array({{{"command", "echo hi"}}}));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ((*run)["output"], "hi\n");
  auto search = call("SearchFiles", Json::array({{{"keywords", "nothing-like-it"}, {"directory", dir.string()}}}));
  ASSERT_TRUE(search);
  // A search without hits reaches the page as null, not as an empty array.
  EXPECT_TRUE(search->is_null());
}

}  // namespace
}  // namespace pelto::localfs
