#include "services/internal/flat_vectors.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <queue>
#include <set>
#include <thread>

namespace pelto::services::internal {
namespace {

// DuckDB adds up each distance component by component in float, one row at a time; a
// sum taken in another order differs in its last bits, which near an inner product of -1
// moves the similarity 1 / (1 + d) visibly. So a register holds eight rows, one a lane,
// each summed in DuckDB's order: the rows are stored in blocks of eight, component by
// component (block b, component i, lane l at ((b * dimension) + i) * 8 + l), and each
// step broadcasts one query component against one contiguous load. The compiler makes
// an AVX2 and a baseline copy of each kernel and picks one at load time; products are
// never fused into additions (DuckDB's build does not fuse them either).
using V8 = float __attribute__((vector_size(32)));
using V8View = float __attribute__((vector_size(32), aligned(4), may_alias));
#define PELTO_LOAD(p) (*reinterpret_cast<const V8View*>(p))
#define PELTO_STORE(p, v) (*reinterpret_cast<V8View*>(p) = (v))

__attribute__((target_clones("avx2", "default"))) void BlockDistances(Metric metric, const float* q, const float* block,
                                                                       size_t n, float* out) {
  switch (metric) {
    case Metric::kEuclidean: {
      V8 acc{};
      for (size_t i = 0; i < n; ++i) {
        const V8 d = PELTO_LOAD(block + i * kLanes) - q[i];
        acc += d * d;
      }
      for (size_t l = 0; l < kLanes; ++l) out[l] = std::sqrt(acc[l]);
      return;
    }
    case Metric::kNegativeInnerProduct: {
      V8 acc{};
      for (size_t i = 0; i < n; ++i) acc += PELTO_LOAD(block + i * kLanes) * q[i];
      for (size_t l = 0; l < kLanes; ++l) out[l] = -acc[l];
      return;
    }
    case Metric::kCosine: {
      V8 dot{}, norm_x{}, norm_y{};
      for (size_t i = 0; i < n; ++i) {
        const V8 x = PELTO_LOAD(block + i * kLanes);
        const float y = q[i];
        dot += x * y;
        norm_x += x * x;
        norm_y += y * y;
      }
      for (size_t l = 0; l < kLanes; ++l) {
        const float similarity = dot[l] / std::sqrt(norm_x[l] * norm_y[l]);
        out[l] = 1.0f - std::max(-1.0f, std::min(similarity, 1.0f));
      }
      return;
    }
  }
}

// DuckDB's order: numbers ascending, then NaN, then NULL; equal keys by row.
bool Before(const FlatHit& a, const FlatHit& b) {
  if (a.null != b.null) return b.null;
  if (!a.null) {
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an != bn) return bn;
    if (!an && a.distance != b.distance) return a.distance < b.distance;
  }
  return a.row < b.row;
}

// Rows handed to a thread at a time: large enough that taking one costs nothing, small
// enough that threads finish together.
constexpr size_t kBlockRows = 256 * kLanes;
// Below this many floats a search runs on the calling thread: waking the pool would
// cost more than it saves.
constexpr size_t kParallelFloats = size_t{1} << 20;

}  // namespace

ScanPool::ScanPool(int threads) : threads_(std::max(1, threads)) {
  for (int i = 1; i < threads_; ++i) {
    group_.Go("vector scan", [this, i](const base::Ctx&) { Work(i); });
  }
}

ScanPool::~ScanPool() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void ScanPool::Work(int index) {
  uint64_t seen = 0;
  while (true) {
    const std::function<void(int)>* job = nullptr;
    {
      base::MutexLock lock(mu_);
      cv_.wait(lock, [&]() PELTO_REQUIRES(mu_) { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
    }
    (*job)(index);
    base::MutexLock lock(mu_);
    if (--pending_ == 0) cv_.notify_all();
  }
}

void ScanPool::Run(const std::function<void(int)>& fn) {
  base::MutexLock run(run_mu_);
  if (threads_ > 1) {
    base::MutexLock lock(mu_);
    job_ = &fn;
    pending_ = threads_ - 1;
    ++generation_;
  }
  cv_.notify_all();
  fn(0);
  if (threads_ > 1) {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() PELTO_REQUIRES(mu_) { return pending_ == 0; });
    job_ = nullptr;
  }
}

int PhysicalCores() {
  // Logical processors that share a core list the same siblings.
  std::set<std::string> cores;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(name[3]))) continue;
    std::ifstream in(entry.path() / "topology" / "thread_siblings_list");
    std::string siblings;
    if (in && std::getline(in, siblings)) cores.insert(siblings);
  }
  if (!cores.empty()) return static_cast<int>(cores.size());
  return std::max(1u, std::thread::hardware_concurrency());
}

Metric MetricOf(std::string_view name) {
  if (name == "cosine") return Metric::kCosine;
  if (name == "inner_product") return Metric::kNegativeInnerProduct;
  return Metric::kEuclidean;
}

size_t FlatVectors::Bytes() const {
  size_t bytes = data_.capacity() * sizeof(float) + file_of_.capacity() * sizeof(uint32_t) + has_vector_.capacity();
  for (const auto& id : ids_) bytes += sizeof(std::string) + (id.size() > 15 ? id.capacity() : 0);
  // The map from id to row: a node and a copy of the key per row, a bucket pointer each.
  bytes += row_of_.size() * (sizeof(std::string) + sizeof(size_t) + 2 * sizeof(void*)) + row_of_.bucket_count() * sizeof(void*);
  return bytes;
}

uint32_t FlatVectors::Intern(std::string_view file_id) {
  if (files_.empty()) {
    files_.emplace_back();
    file_code_.emplace(std::string(), 0);
  }
  auto it = file_code_.find(std::string(file_id));
  if (it != file_code_.end()) return it->second;
  const auto code = static_cast<uint32_t>(files_.size());
  files_.emplace_back(file_id);
  file_code_.emplace(std::string(file_id), code);
  return code;
}

void FlatVectors::Upsert(std::string_view id, std::string_view file_id, std::span<const float> embedding) {
  const uint32_t file = Intern(file_id);
  auto it = row_of_.find(std::string(id));
  size_t row;
  if (it != row_of_.end()) {
    row = it->second;
  } else {
    row = ids_.size();
    ids_.emplace_back(id);
    file_of_.push_back(0);
    has_vector_.push_back(0);
    if (row % kLanes == 0) data_.resize(data_.size() + kLanes * dimension_, 0.0f);
    row_of_.emplace(std::string(id), row);
  }
  file_of_[row] = file;
  has_vector_[row] = embedding.empty() ? 0 : 1;
  float* dst = Lane(row);
  for (size_t i = 0; i < dimension_; ++i) dst[i * kLanes] = embedding.empty() ? 0.0f : embedding[i];
}

void FlatVectors::RemoveRow(size_t row) {
  // The last row moves into the gap, so the array stays dense.
  const size_t last = ids_.size() - 1;
  row_of_.erase(ids_[row]);
  if (row != last) {
    ids_[row] = std::move(ids_[last]);
    file_of_[row] = file_of_[last];
    has_vector_[row] = has_vector_[last];
    float* dst = Lane(row);
    const float* src = Lane(last);
    for (size_t i = 0; i < dimension_; ++i) dst[i * kLanes] = src[i * kLanes];
    row_of_[ids_[row]] = row;
  }
  ids_.pop_back();
  file_of_.pop_back();
  has_vector_.pop_back();
  if (last % kLanes == 0) {
    data_.resize(last / kLanes * kLanes * dimension_);
  } else {
    float* gone = Lane(last);
    for (size_t i = 0; i < dimension_; ++i) gone[i * kLanes] = 0.0f;
  }
}

void FlatVectors::Erase(std::string_view id) {
  auto it = row_of_.find(std::string(id));
  if (it != row_of_.end()) RemoveRow(it->second);
}

void FlatVectors::EraseFile(std::string_view file_id) {
  auto code = file_code_.find(std::string(file_id));
  if (code == file_code_.end()) return;
  for (size_t row = ids_.size(); row-- > 0;) {
    if (file_of_[row] == code->second) RemoveRow(row);
  }
}

std::vector<FlatHit> FlatVectors::Search(std::span<const float> query, size_t limit, Metric metric, const Filter& filter,
                                         ScanPool* pool) const {
  std::vector<uint8_t> wanted(files_.size(), 1);
  switch (filter.of) {
    case Filter::Kind::kAll:
      break;
    case Filter::Kind::kChunks:
      if (!wanted.empty()) wanted[0] = 0;
      break;
    case Filter::Kind::kMemories:
      std::fill(wanted.begin(), wanted.end(), 0);
      if (!wanted.empty()) wanted[0] = 1;
      break;
    case Filter::Kind::kFiles:
      std::fill(wanted.begin(), wanted.end(), 0);
      for (const auto& f : filter.file_ids) {
        auto it = file_code_.find(f);
        if (it != file_code_.end()) wanted[it->second] = 1;
      }
      break;
  }
  const size_t rows = ids_.size();
  if (limit == 0 || rows == 0) return {};

  auto worse = [](const FlatHit& a, const FlatHit& b) { return Before(a, b); };  // max-heap: the worst on top
  const int threads = pool != nullptr && rows * dimension_ >= kParallelFloats ? pool->Threads() : 1;
  std::vector<std::vector<FlatHit>> found(threads);
  std::atomic<size_t> next{0};
  auto scan = [&](int index) {
    std::priority_queue<FlatHit, std::vector<FlatHit>, decltype(worse)> best(worse);
    while (true) {
      const size_t first = next.fetch_add(kBlockRows, std::memory_order_relaxed);
      if (first >= rows) break;
      const size_t end = std::min(rows, first + kBlockRows);
      float distances[kLanes];
      for (size_t row = first; row < end; ++row) {
        if (row % kLanes == 0 || row == first) {
          bool any = false;
          const size_t block = row / kLanes;
          for (size_t r = block * kLanes; r < std::min(end, (block + 1) * kLanes); ++r) any = any || wanted[file_of_[r]];
          if (!any) {
            row = std::min(end, (block + 1) * kLanes) - 1;
            continue;
          }
          BlockDistances(metric, query.data(), data_.data() + block * kLanes * dimension_, dimension_, distances);
        }
        if (!wanted[file_of_[row]]) continue;
        FlatHit hit{.row = row, .distance = distances[row % kLanes], .null = has_vector_[row] == 0};
        if (hit.null) hit.distance = 0;
        if (best.size() < limit) {
          best.push(hit);
        } else if (Before(hit, best.top())) {
          best.pop();
          best.push(hit);
        }
      }
    }
    auto& out = found[index];
    out.reserve(best.size());
    while (!best.empty()) {
      out.push_back(best.top());
      best.pop();
    }
  };
  if (threads > 1) {
    pool->Run([&](int index) {
      if (index < threads) scan(index);
    });
  } else {
    scan(0);
  }
  std::vector<FlatHit> all;
  for (auto& part : found) all.insert(all.end(), part.begin(), part.end());
  const size_t keep = std::min(limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), Before);
  all.resize(keep);
  return all;
}

}  // namespace pelto::services::internal
