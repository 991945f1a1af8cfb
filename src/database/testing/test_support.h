// Shared fixture of the database tests: a fresh folder per test and a service opened on
// it with its printed lines captured, and the records it logged while opening.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "database/service.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::database::testing {

using testkit::TempDir;

struct Captured {
  std::mutex mu;
  std::vector<std::string> printed;
  std::vector<std::string> logged;  // "message k=v" of the records logged by the last open
};

inline ServiceOptions CapturingOptions(Captured& out, std::string seed_path, std::string key_path) {
  ServiceOptions o;
  o.print = [&out](std::string_view line) {
    std::lock_guard lock(out.mu);
    out.printed.emplace_back(line);
  };
  o.seed_path = std::move(seed_path);
  o.key_path = std::move(key_path);
  return o;
}

class DatabaseTest : public ::testing::Test {
 protected:
  std::string DbPath() const { return (dir_.path() / "data" / "selvarin.db").string(); }
  std::string SeedPath() const { return (dir_.path() / "seed_data.sql").string(); }
  // The key file sits in a configuration folder of the test's own, outside the data folder.
  std::string KeyPath() const { return (dir_.path() / "config" / "selvarin.key").string(); }

  base::Result<std::unique_ptr<Service>> OpenService() {
    captured_.printed.clear();
    log_.Clear();
    auto opened = Service::Open(DbPath(), CapturingOptions(captured_, SeedPath(), KeyPath()));
    captured_.logged = log_.lines();
    return opened;
  }
  Service& Svc() {
    if (!svc_) {
      auto s = OpenService();
      if (!s) ADD_FAILURE() << s.error().message();
      svc_ = std::move(*s);
    }
    return *svc_;
  }
  // One value of a single-value query on the shared handle.
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    auto st = Svc().DB()->Query(base::Ctx::Background(), sql, {}, [&](const Row& r) -> base::Result<bool> {
      n = r.Int64(0);
      return false;
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  void Exec(const std::string& sql) {
    auto st = Svc().DB()->ExecScript(base::Ctx::Background(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  TempDir dir_;
  testkit::LogCapture log_;
  Captured captured_;
  std::unique_ptr<Service> svc_;
  base::Ctx ctx_ = base::Ctx::Background();
};

}  // namespace pelto::database::testing
