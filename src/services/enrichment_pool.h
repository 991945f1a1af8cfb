// The queue that background enrichment of imported images and videos runs from: two
// lanes, images and videos, each running at most its own number of tasks at once, so a
// few thousand imported images never start as many recognition programs together.
//
// Each running task is a named task of the owner's TaskGroup with a context of its own
// under the group's: cancelling the group ends the running tasks (and the programs they
// run), and the tasks still queued are then dropped with a log line, never started.
// CancelFile drops a file's queued task and ends its running one. A queued task holds
// only its five values; the lane's body is shared.
//
// Thread safety: every member may be called from any thread, also from inside a task.
// Tasks own the pool's state, so they may outlive the pool (though the owner joins the
// group first).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/task.h"

namespace pelto::services {

// The five values an enrichment task is given.
struct EnrichmentTask {
  std::string file_path{};
  std::string filename{};
  std::string document_id{};
  std::string file_id{};
  bool enable_rag = false;
};

enum class EnrichmentKind { kImage, kVideo };

using EnrichmentBody = std::function<base::Status(const base::Ctx&, const EnrichmentTask&)>;

struct EnrichmentPoolOptions {
  int image_workers = 2;  // below 1: 1
  int video_workers = 1;  // below 1: 1
  EnrichmentBody image_body{};  // empty: the task does nothing
  EnrichmentBody video_body{};
};

class EnrichmentPool {
 public:
  // `tasks` must outlive every task the pool starts (the application's group does).
  EnrichmentPool(base::TaskGroup* tasks, EnrichmentPoolOptions options);
  ~EnrichmentPool();
  EnrichmentPool(const EnrichmentPool&) = delete;
  EnrichmentPool& operator=(const EnrichmentPool&) = delete;

  // Runs the task now when its lane has room, else queues it. False when the group no
  // longer takes work (the task is dropped).
  bool Submit(EnrichmentKind kind, EnrichmentTask task);
  // Drops the file's queued tasks and cancels its running ones.
  void CancelFile(const std::string& file_id);

  // For tests and the log: tasks running and waiting in a lane.
  int Running(EnrichmentKind kind) const;
  int Queued(EnrichmentKind kind) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelto::services
