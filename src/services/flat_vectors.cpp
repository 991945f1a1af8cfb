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

// Eight lanes in one register where the machine has AVX2; the compiler makes an AVX2
// and a baseline copy of each kernel and picks one at load time.
// Kept out of function signatures (passing one by value would depend on the clone's ABI):
// loads go through an unaligned, aliasing view and sums through a macro.
using V8 = float __attribute__((vector_size(32)));
using V8View = float __attribute__((vector_size(32), aligned(4), may_alias));
#define PELTO_LOAD(p) (*reinterpret_cast<const V8View*>(p))
#define PELTO_SUM(v) ((v)[0] + (v)[1] + (v)[2] + (v)[3] + (v)[4] + (v)[5] + (v)[6] + (v)[7])

__attribute__((target_clones("avx2", "default"))) float SquaredDistance(const float* a, const float* b, size_t n) {
  V8 s0{}, s1{}, s2{}, s3{};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    V8 d0 = PELTO_LOAD(a + i) - PELTO_LOAD(b + i), d1 = PELTO_LOAD(a + i + 8) - PELTO_LOAD(b + i + 8);
    V8 d2 = PELTO_LOAD(a + i + 16) - PELTO_LOAD(b + i + 16), d3 = PELTO_LOAD(a + i + 24) - PELTO_LOAD(b + i + 24);
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  for (; i + 8 <= n; i += 8) {
    V8 d = PELTO_LOAD(a + i) - PELTO_LOAD(b + i);
    s0 += d * d;
  }
  const V8 total = (s0 + s1) + (s2 + s3);
  float s = PELTO_SUM(total);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

__attribute__((target_clones("avx2", "default"))) float Dot(const float* a, const float* b, size_t n) {
  V8 s0{}, s1{}, s2{}, s3{};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 += PELTO_LOAD(a + i) * PELTO_LOAD(b + i);
    s1 += PELTO_LOAD(a + i + 8) * PELTO_LOAD(b + i + 8);
    s2 += PELTO_LOAD(a + i + 16) * PELTO_LOAD(b + i + 16);
    s3 += PELTO_LOAD(a + i + 24) * PELTO_LOAD(b + i + 24);
  }
  for (; i + 8 <= n; i += 8) s0 += PELTO_LOAD(a + i) * PELTO_LOAD(b + i);
  const V8 total = (s0 + s1) + (s2 + s3);
  float s = PELTO_SUM(total);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target_clones("avx2", "default"))) void DotAndNorms(const float* a, const float* b, size_t n, float* dot,
                                                                    float* norm_a, float* norm_b) {
  V8 d0{}, d1{}, a0{}, a1{}, b0{}, b1{};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const V8 x0 = PELTO_LOAD(a + i), x1 = PELTO_LOAD(a + i + 8), y0 = PELTO_LOAD(b + i), y1 = PELTO_LOAD(b + i + 8);
    d0 += x0 * y0;
    d1 += x1 * y1;
    a0 += x0 * x0;
    a1 += x1 * x1;
    b0 += y0 * y0;
    b1 += y1 * y1;
  }
  const V8 dv = d0 + d1, av = a0 + a1, bv = b0 + b1;
  float d = PELTO_SUM(dv), na = PELTO_SUM(av), nb = PELTO_SUM(bv);
  for (; i < n; ++i) {
    d += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  *dot = d;
  *norm_a = na;
  *norm_b = nb;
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
constexpr size_t kBlockRows = 2048;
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
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void ScanPool::Work(int index) {
  uint64_t seen = 0;
  while (true) {
    const std::function<void(int)>* job = nullptr;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
    }
    (*job)(index);
    std::lock_guard lock(mu_);
    if (--pending_ == 0) cv_.notify_all();
  }
}

void ScanPool::Run(const std::function<void(int)>& fn) {
  std::lock_guard run(run_mu_);
  if (threads_ > 1) {
    std::lock_guard lock(mu_);
    job_ = &fn;
    pending_ = threads_ - 1;
    ++generation_;
  }
  cv_.notify_all();
  fn(0);
  if (threads_ > 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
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

float Distance(Metric metric, const float* a, const float* b, size_t n) {
  switch (metric) {
    case Metric::kEuclidean:
      return std::sqrt(SquaredDistance(a, b, n));
    case Metric::kNegativeInnerProduct:
      return -Dot(a, b, n);
    case Metric::kCosine: {
      float dot = 0, na = 0, nb = 0;
      DotAndNorms(a, b, n, &dot, &na, &nb);
      const float similarity = dot / std::sqrt(na * nb);
      return 1.0f - std::max(-1.0f, std::min(similarity, 1.0f));
    }
  }
  return 0;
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
    data_.resize(data_.size() + dimension_);
    row_of_.emplace(std::string(id), row);
  }
  file_of_[row] = file;
  has_vector_[row] = embedding.empty() ? 0 : 1;
  float* dst = data_.data() + row * dimension_;
  if (embedding.empty()) {
    std::fill(dst, dst + dimension_, 0.0f);
  } else {
    std::copy(embedding.begin(), embedding.end(), dst);
  }
}

void FlatVectors::RemoveRow(size_t row) {
  // The last row moves into the gap, so the array stays dense.
  const size_t last = ids_.size() - 1;
  row_of_.erase(ids_[row]);
  if (row != last) {
    ids_[row] = std::move(ids_[last]);
    file_of_[row] = file_of_[last];
    has_vector_[row] = has_vector_[last];
    std::copy(data_.begin() + last * dimension_, data_.begin() + (last + 1) * dimension_, data_.begin() + row * dimension_);
    row_of_[ids_[row]] = row;
  }
  ids_.pop_back();
  file_of_.pop_back();
  has_vector_.pop_back();
  data_.resize(last * dimension_);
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
      for (size_t row = first; row < end; ++row) {
        if (!wanted[file_of_[row]]) continue;
        FlatHit hit{.row = row, .distance = 0, .null = has_vector_[row] == 0};
        if (!hit.null) hit.distance = Distance(metric, query.data(), data_.data() + row * dimension_, dimension_);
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
