/*
 * Runs enrichment tasks on a shared task group in two lanes, image and video, each with its own
 * concurrency limit and FIFO queue. A submitted task starts at once if its lane has a free place
 * and otherwise waits in the queue. When a task finishes, its place passes straight to the next
 * queued one, so no dispatcher thread is needed. Once the group's context is done, new work is
 * refused and waiting tasks are dropped with a log line.
 */
#include "services/enrichment_pool.h"

#include <deque>
#include <list>
#include <algorithm>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "logger/logger.h"

namespace pelto::services {

namespace {

struct RunningTask {
  std::string file_id;
  base::CancelFunc cancel;
};

struct Lane {
  const char* name;  // the task's name in the group
  int limit = 1;
  EnrichmentBody body;
  // Guarded by State::mu (the analysis cannot name a lock of the enclosing owner).
  int running = 0;
  std::deque<EnrichmentTask> queue;
};

}  // namespace

// Held by shared_ptr because each started task captures it and may still be running after the pool
// object is destroyed.
struct EnrichmentPool::State : std::enable_shared_from_this<EnrichmentPool::State> {
  base::TaskGroup* tasks = nullptr;
  mutable base::Mutex mu;
  Lane lanes[2];
  // A list, since each task keeps an iterator to its own entry while others insert and erase
  // around it.
  std::list<RunningTask> running PELTO_GUARDED_BY(mu);

  Lane& LaneOf(EnrichmentKind k) { return lanes[k == EnrichmentKind::kImage ? 0 : 1]; }

  // Starts `task` as a task of the group; the caller has counted it as running. On
  // refusal the lane gives back its place and drops what waits.
  bool Start(Lane& lane, EnrichmentTask task) {
    // Also keeps `lane` valid, as that reference points into this State.
    auto self = shared_from_this();
    const bool started = tasks->Go(lane.name, [self, &lane, task](const base::Ctx& group_ctx) -> base::Status {
      auto [ctx, cancel] = base::WithCancel(group_ctx);
      std::list<RunningTask>::iterator entry;
      {
        base::MutexLock lock(self->mu);
        entry = self->running.insert(self->running.end(), RunningTask{.file_id = task.file_id, .cancel = cancel});
      }
      base::Status st = base::Ok();
      // A task cancelled before this point skips its body but still passes its place on below.
      if (!ctx.done() && lane.body) st = lane.body(ctx, task);
      cancel();
      {
        base::MutexLock lock(self->mu);
        self->running.erase(entry);
      }
      self->Next(lane);
      if (!st) logger::Printf("[ERROR] Async: enrichment failed: file_id={} error={}", task.file_id, st.error().message());
      // A failed body is only logged; the group is told Ok.
      return base::Ok();
    });
    if (!started) {
      logger::Printf("[WARN] Async: enrichment dropped at shutdown: file_id={} filename={}", task.file_id, task.filename);
      Drop(lane);
    }
    return started;
  }

  // Hands the lane's place to the next queued task, or frees it.
  void Next(Lane& lane) {
    // `running` stays unchanged on a handover: at limit 2 with one task queued, a finishing task
    // leaves it at 2, and only an empty queue lowers it to 1.
    if (tasks->ctx().done()) return Drop(lane);
    EnrichmentTask next;
    {
      base::MutexLock lock(mu);
      if (lane.queue.empty()) {
        --lane.running;
        return;
      }
      next = std::move(lane.queue.front());
      lane.queue.pop_front();
    }
    (void)Start(lane, std::move(next));
  }

  // The group refuses work: the lane's place is given back and nothing queued is started.
  void Drop(Lane& lane) {
    // Swapped out so that logging happens after the lock is released.
    std::deque<EnrichmentTask> dropped;
    {
      base::MutexLock lock(mu);
      --lane.running;
      dropped.swap(lane.queue);
    }
    for (const auto& t : dropped) {
      logger::Printf("[WARN] Async: enrichment dropped at shutdown: file_id={} filename={}", t.file_id, t.filename);
    }
  }
};

EnrichmentPool::EnrichmentPool(base::TaskGroup* tasks, EnrichmentPoolOptions options)
    : state_(std::make_shared<State>()) {
  state_->tasks = tasks;
  state_->lanes[0].name = "image enrichment";
  // With a limit of 0 every task would queue and none would ever finish to start it.
  state_->lanes[0].limit = std::max(1, options.image_workers);
  state_->lanes[0].body = std::move(options.image_body);
  state_->lanes[1].name = "video enrichment";
  state_->lanes[1].limit = std::max(1, options.video_workers);
  state_->lanes[1].body = std::move(options.video_body);
}

EnrichmentPool::~EnrichmentPool() = default;

bool EnrichmentPool::Submit(EnrichmentKind kind, EnrichmentTask task) {
  Lane& lane = state_->LaneOf(kind);
  {
    base::MutexLock lock(state_->mu);
    if (state_->tasks->ctx().done()) {
      logger::Printf("[WARN] Async: enrichment not started (shutting down): file_id={}", task.file_id);
      return false;
    }
    if (lane.running >= lane.limit) {
      lane.queue.push_back(std::move(task));
      return true;
    }
    // Counted under the same lock as the check, so two callers cannot both take the last place.
    ++lane.running;
  }
  return state_->Start(lane, std::move(task));
}

void EnrichmentPool::CancelFile(const std::string& file_id) {
  // Collected under the lock, called after it is released.
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(state_->mu);
    for (auto& lane : state_->lanes) {
      std::erase_if(lane.queue, [&](const EnrichmentTask& t) { return t.file_id == file_id; });
    }
    for (const auto& r : state_->running) {
      if (r.file_id == file_id) cancels.push_back(r.cancel);
    }
  }
  for (auto& c : cancels) c();
}

int EnrichmentPool::Running(EnrichmentKind kind) const {
  base::MutexLock lock(state_->mu);
  return state_->LaneOf(kind).running;
}

int EnrichmentPool::Queued(EnrichmentKind kind) const {
  base::MutexLock lock(state_->mu);
  return static_cast<int>(state_->LaneOf(kind).queue.size());
}

}  // namespace pelto::services
