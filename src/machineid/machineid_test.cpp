/*
 * Checks the derived id against a published HMAC vector, then the error texts, the file fallback
 * and the reading of the source at each call. Fixed and Failing take the place of the operating
 * system, so tests built on them do not depend on the machine. The file test uses a temporary
 * folder, and the last test compares against whatever this machine holds.
 */
#include "machineid/machineid.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace pelto::machineid {
namespace {

namespace fs = std::filesystem;

Source Fixed(std::string id) {
  return [id] { return base::Result<std::string>(id); };
}
Source Failing(std::string why) {
  return [why] { return base::Result<std::string>(base::Fail(why)); };
}

// The key, "Jefe", goes in as the machine id and the data as the application id; swapping the two
// in ProtectedID would change the digest.
TEST(ProtectedID, IsHmacSha256KeyedByTheMachineId) {
  // RFC 4231, test case 2.
  auto id = ProtectedID("what do ya want for nothing?", Fixed("Jefe"));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(ProtectedID, StablePerApplicationLowerCaseAndKeyedByExactText) {
  Service svc(Fixed("4c4c4544-0042-3510-8052-B4C04F4D3732"));
  auto a = svc.GetProtectedID("selvarin-desktop");
  auto again = svc.GetProtectedID("selvarin-desktop");
  auto other = svc.GetProtectedID("another-app");
  auto empty = svc.GetProtectedID("");
  // An empty application id is accepted too and gives a full-length result.
  ASSERT_TRUE(a && again && other && empty);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *other);
  for (const auto& id : {*a, *other, *empty}) {
    EXPECT_EQ(id.size(), 64u);
    for (char c : id) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << id;
  }
  auto lowered = ProtectedID("selvarin-desktop", Fixed("4c4c4544-0042-3510-8052-b4c04f4d3732"));
  ASSERT_TRUE(lowered.has_value());
  EXPECT_NE(*lowered, *a) << "the machine id's own case is the key";
  auto id = svc.GetID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "4c4c4544-0042-3510-8052-B4C04F4D3732");
}

TEST(ID, FailuresCarryThePrefixOnceAndTwice) {
  Service svc(Failing("open /etc/machine-id: No such file or directory"));
  auto id = svc.GetID();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "machineid: open /etc/machine-id: No such file or directory");
  auto protected_id = svc.GetProtectedID("selvarin-desktop");
  ASSERT_FALSE(protected_id.has_value());
  EXPECT_EQ(protected_id.error().message(), "machineid: machineid: open /etc/machine-id: No such file or directory");
}

TEST(ID, ReadsTheSourceAtEveryCall) {
  int calls = 0;
  Service svc([&calls] { return base::Result<std::string>("id-" + std::to_string(++calls)); });
  EXPECT_EQ(*svc.GetID(), "id-1");
  EXPECT_EQ(*svc.GetID(), "id-2");
  (void)svc.GetProtectedID("x");
  // Two GetID calls and one GetProtectedID, which reads the source through ID.
  EXPECT_EQ(calls, 3);
}

TEST(ReadFirstFile, TrimsAndFallsBack) {
  testkit::TempDir dir("machineid");
  auto file = [&](const std::string& name, const std::string& text) {
    auto p = (dir / name).string();
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before ReadFirstFile opens it.
    std::ofstream(p) << text;
    return p;
  };
  const std::string good = file("good", "0123abcd\n");
  const std::string padded = file("padded", "  ef01 \r\n");
  const std::string blank = file("blank", " \n");
  const std::string missing = (dir / "missing").string();
  // {good, missing} shows that the search ends at the first usable file, {missing, blank} that the
  // last failure is the one reported.
  struct Case {
    std::vector<std::string> files;
    std::string want;  // the id, or the error text
  } cases[] = {
      {{good, padded}, "0123abcd"},
      {{missing, padded}, "ef01"},
      {{blank, good}, "0123abcd"},
      {{good, missing}, "0123abcd"},
      {{missing, missing}, "open " + missing + ": No such file or directory"},
      {{missing, blank}, blank + " is empty"},
  };
  for (const auto& c : cases) {
    auto got = ReadFirstFile(c.files);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(SystemSource, ReadsThisMachinesIdWhenItHasOne) {
  auto direct = ReadFirstFile({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  auto id = ID();
  // Holds with or without an id on this machine. Error texts are left out of the comparison
  // because ID adds a prefix that ReadFirstFile does not.
  EXPECT_EQ(id.has_value(), direct.has_value());
  if (direct) {
    EXPECT_EQ(*id, *direct);
  }
}

}  // namespace
}  // namespace pelto::machineid
