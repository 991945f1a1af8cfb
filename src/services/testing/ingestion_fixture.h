// Shared fixture of the ingestion tests: a real SQLite database and an in-memory vector
// store in a fresh folder with its files folder, the table-driven fake embedder answering
// every text with a vector of its own, the file loader, and the default logger's records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/generated/queries.h"
#include "database/service.h"
#include "database/sqlite.h"
#include "services/duckdb_store.h"
#include "services/file_loader.h"
#include "services/testing/fake_embedder.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::services::testing {

inline constexpr int kTestDimension = 4;

// A vector of its own for each text, the same on every call.
inline std::vector<float> VectorOf(const std::string& text) {
  const std::size_t h = std::hash<std::string>{}(text);
  std::vector<float> v(kTestDimension);
  for (int i = 0; i < kTestDimension; ++i) v[i] = static_cast<float>((h >> (i * 8)) & 0xff) / 255.0f;
  return v;
}

class IngestionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Service::Open((dir_ / "selvarin.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto store = NewDuckDBStore("", kTestDimension,
                                {.observer = [this](std::string_view sql) {
                                   std::lock_guard lock(statements_mu_);
                                   statements_.emplace_back(sql);
                                 },
                                 .extension_directory = (dir_ / "ext").string()});
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    embedder_ = std::make_shared<FakeEmbedder>(kTestDimension);
    embedder_->SetFallback(VectorOf);
    loader_ = std::make_shared<FileLoader>();
    std::filesystem::create_directories(files_ / "uploads");
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    if (db_) (void)db_->Close();
  }

  // A file below the files folder's "uploads" (or at an absolute path), written whole.
  std::string Write(const std::string& name, const std::string& content) {
    std::filesystem::path p = name.starts_with("/") ? std::filesystem::path(name) : files_ / "uploads" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // One integer of a query on the SQLite handle.
  std::int64_t Count(const std::string& sql, std::vector<database::Value> args = {}) {
    std::int64_t n = -1;
    auto st = db_->DB()->Query(base::Ctx::Background(), sql, args, [&](const database::Row& r) -> base::Result<bool> {
      n = r.Int64(0);
      return false;
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  std::string Str(const std::string& sql, std::vector<database::Value> args = {}) {
    std::string out = "<none>";
    auto st = db_->DB()->Query(base::Ctx::Background(), sql, args, [&](const database::Row& r) -> base::Result<bool> {
      out = r.IsNull(0) ? "<null>" : r.Text(0);
      return false;
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return out;
  }
  // The vectors stored under a file id.
  std::int64_t Vectors(const std::string& file_id) {
    const duckdb::Value args[] = {file_id};
    auto rows = store_->Database().Query(base::Ctx::Background(), "SELECT count(*) FROM vectors WHERE file_id = ?", args);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::get<int64_t>(rows->rows.at(0).at(0)) : -1;
  }
  std::vector<std::string> StoreStatements() {
    std::lock_guard lock(statements_mu_);
    return statements_;
  }
  bool Logged(std::string_view prefix) const {
    for (const auto& m : log_.messages()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }
  database::generated::Queries& Q() { return db_->Queries(); }

  testkit::TempDir dir_{"ingestion"};
  std::filesystem::path files_ = dir_ / "files";
  testkit::LogCapture log_;
  std::shared_ptr<database::Service> db_;
  std::shared_ptr<DuckDBStore> store_;
  std::shared_ptr<FakeEmbedder> embedder_;
  std::shared_ptr<FileLoader> loader_;
  std::mutex statements_mu_;
  std::vector<std::string> statements_;
  base::Ctx ctx_ = base::Ctx::Background();
};

}  // namespace pelto::services::testing
