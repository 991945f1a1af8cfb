// Shared fixture of the memory tests: the ingestion fixture's real SQLite database,
// in-memory vector store and fake embedder, a clock the test sets, and the memory
// service over them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "services/memory_service.h"
#include "services/testing/ingestion_fixture.h"

namespace pelto::services::testing {

class SetClock final : public base::TimeSource {
 public:
  explicit SetClock(base::WallTime t) : now_(t) {}
  void Set(base::WallTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Status Sleep(const base::Ctx&, base::Duration) const override { return base::Ok(); }

 private:
  mutable std::mutex mu_;
  base::WallTime now_;  // guarded by mu_
};

// 2026-01-15 10:00:00 UTC.
inline base::WallTime FixtureStart() { return base::WallTime(std::chrono::seconds(1768471200)); }

inline std::int64_t MillisOf(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class MemoryFixture : public IngestionFixture {
 protected:
  void SetUp() override {
    IngestionFixture::SetUp();
    memories_ = NewService(store_);
  }
  std::shared_ptr<MemoryService> NewService(std::shared_ptr<DuckDBStore> store) {
    auto svc = NewMemoryService(db_, {.store = std::move(store), .embedder = embedder_, .clock = &clock_});
    EXPECT_TRUE(svc) << svc.error().message();
    return svc ? *svc : nullptr;
  }
  // A memory whose summary lies at `x` on the first axis.
  Memory Remember(const std::string& title, const std::string& summary, float x, const std::string& category = "fact") {
    if (!summary.empty()) embedder_->Set(summary, {x, 0, 0, 0});
    auto m = memories_->CreateMemory(ctx_, {.Category = category, .Title = title, .Summary = summary});
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Memory{};
  }
  // File chunks' vectors, which share the table with the memories.
  void ChunkVectors(int n, float from, float step) {
    std::vector<VectorRecord> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back({.id = "chunk-" + std::to_string(i), .file_id = "file-1", .embedding = {from + step * i, 0, 0, 0}});
    }
    ASSERT_TRUE(store_->UpsertVectors(ctx_, rows));
  }
  std::int64_t VectorsOf(const std::string& id) {
    const duckdb::Value args[] = {id};
    auto rows = store_->Database().Query(ctx_, "SELECT count(*) FROM vectors WHERE id = ? AND file_id = ''", args);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::get<int64_t>(rows->rows.at(0).at(0)) : -1;
  }
  static std::vector<std::string> Titles(const std::vector<MemorySearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.Memory.Title);
    return out;
  }

  SetClock clock_{FixtureStart()};
  std::shared_ptr<MemoryService> memories_;
};

}  // namespace pelto::services::testing
