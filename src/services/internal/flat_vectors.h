// The store's vectors as one contiguous float array beside their ids, for exact searches
// that read memory at its speed instead of DuckDB's row groups, and the pool of threads
// that scans it.
//
// Thread safety: FlatVectors is not synchronised (the store guards it with a
// reader-writer lock: searches share it, writes own it); ScanPool::Run may be called from
// any thread, one run at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"

namespace pelto::services::internal {

// A fixed set of threads that live as long as the pool, started through one task group.
class ScanPool {
 public:
  explicit ScanPool(int threads);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  int Threads() const { return threads_; }
  // Runs fn(0) .. fn(Threads() - 1) at once, fn(0) on the calling thread, and returns
  // when all have.
  void Run(const std::function<void(int)>& fn);

 private:
  void Work(int index);

  const int threads_;
  base::Mutex run_mu_;  // one run at a time
  base::Mutex mu_;
  base::CondVar cv_;
  uint64_t generation_ PELTO_GUARDED_BY(mu_) = 0;
  int pending_ PELTO_GUARDED_BY(mu_) = 0;
  const std::function<void(int)>* job_ PELTO_GUARDED_BY(mu_) = nullptr;
  bool stop_ PELTO_GUARDED_BY(mu_) = false;
  base::TaskGroup group_;                           // last: joined before the rest goes
};

// The physical cores of this machine (logical processors sharing a core counted once),
// at least 1.
int PhysicalCores();

enum class Metric { kEuclidean, kCosine, kNegativeInnerProduct };
Metric MetricOf(std::string_view name);

// Rows stored side by side in one block (see flat_vectors.cpp).
inline constexpr size_t kLanes = 8;

struct FlatHit {
  size_t row = 0;
  float distance = 0;
  bool null = false;  // the row has no vector: DuckDB's distance is NULL, sorted last
};

class FlatVectors {
 public:
  explicit FlatVectors(size_t dimension) : dimension_(dimension) {}

  size_t Dimension() const { return dimension_; }
  size_t Rows() const { return ids_.size(); }
  size_t Bytes() const;
  const std::string& ID(size_t row) const { return ids_[row]; }

  // `embedding` empty stores a row without a vector; otherwise it has Dimension() values.
  void Upsert(std::string_view id, std::string_view file_id, std::span<const float> embedding);
  void Erase(std::string_view id);
  void EraseFile(std::string_view file_id);

  // Which rows a search considers.
  struct Filter {
    enum class Kind { kAll, kChunks, kFiles, kMemories } of = Kind::kAll;
    std::vector<std::string> file_ids{};
  };
  // The nearest `limit` rows to `query` (Dimension() values), nearest first; equal
  // distances in row order, NaN after every number and rows without a vector last, as
  // DuckDB orders them. Runs on `pool` when given and the array is large enough.
  std::vector<FlatHit> Search(std::span<const float> query, size_t limit, Metric metric, const Filter& filter,
                              ScanPool* pool) const;

 private:
  uint32_t Intern(std::string_view file_id);
  // The first component of `row`; the next ones follow kLanes floats apart.
  float* Lane(size_t row) { return data_.data() + (row / kLanes) * kLanes * dimension_ + row % kLanes; }
  void RemoveRow(size_t row);

  size_t dimension_;
  std::vector<float> data_;  // blocks of kLanes rows, component-major within a block
  std::vector<std::string> ids_;
  std::vector<uint32_t> file_of_;  // index into files_
  std::vector<uint8_t> has_vector_;
  std::unordered_map<std::string, size_t> row_of_;
  std::vector<std::string> files_;  // interned file ids; 0 is the empty one (memories)
  std::unordered_map<std::string, uint32_t> file_code_;
};

}  // namespace pelto::services::internal
