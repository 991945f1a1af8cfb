/*
 * Drives the pool with real threads and checks its lane limits, its shutdown and its per-file
 * cancellation. Each test gives the pool bodies that record what happened in the test's own locals
 * under a mutex, and waits on a condition variable for a known state instead of sleeping. The
 * locals are declared before the group and the pool, and every test cancels and joins the group
 * before its last checks, so no body still uses them by then.
 */
#include "services/enrichment_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testkit/capture_sink.h"

namespace pelto::services {
namespace {

// How many bodies of one lane run at once, at most, and how many ran.
struct Overlap {
  std::mutex mu;
  std::condition_variable cv;
  int now = 0;
  int most = 0;
  int done = 0;

  // Raises the count of running bodies on entry and lowers it on exit; the highest value seen is
  // the lane's real overlap.
  base::Status Run() {
    {
      // The lock covers only the counting. Held through the yields below, it would make the bodies
      // take turns, and the overlap could never pass 1 whatever the lane did.
      std::lock_guard lock(mu);
      most = std::max(most, ++now);
    }
    // Long enough for the others to pile up if the lane let them.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    std::lock_guard lock(mu);
    --now;
    ++done;
    cv.notify_all();
    return base::Ok();
  }
  // Waits for at least n finished bodies, so it also returns at once when they finished before the
  // call.
  void WaitDone(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= n; });
  }
};

EnrichmentTask TaskOf(int i) {
  return {.file_path = "/f/" + std::to_string(i), .filename = std::to_string(i), .document_id = "d", .file_id = "file-" + std::to_string(i)};
}

TEST(EnrichmentPoolTest, LanesNeverRunMoreThanTheirSizeAndEveryTaskRuns) {
  Overlap images, videos;
  base::TaskGroup group;
  EnrichmentPool pool(&group, {.image_workers = 2,
                               .video_workers = 1,
                               .image_body = [&](const base::Ctx&, const EnrichmentTask&) { return images.Run(); },
                               .video_body = [&](const base::Ctx&, const EnrichmentTask&) { return videos.Run(); }});
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pool.Submit(EnrichmentKind::kImage, TaskOf(i)));
    // True for 0, 10, ... 90, which gives ten videos. Their numbers start at 1000, so no video
    // shares a file id with an image.
    if (i % 10 == 0) {
      ASSERT_TRUE(pool.Submit(EnrichmentKind::kVideo, TaskOf(1000 + i)));
    }
  }
  images.WaitDone(100);
  videos.WaitDone(10);
  EXPECT_LE(images.most, 2);
  EXPECT_EQ(videos.most, 1);
  EXPECT_EQ(images.done, 100);
  EXPECT_EQ(videos.done, 10);
  // A body counts itself done before it returns, so a lane may still hold a task here. Only after
  // the join is a running count of 0 certain.
  group.Cancel();
  EXPECT_TRUE(group.Join(std::chrono::seconds(5)).empty());
  EXPECT_EQ(pool.Running(EnrichmentKind::kImage), 0);
}

// Shutdown as the application does it: the group is cancelled and joined, then the store
// and the database close. Running tasks see their context end; queued ones never start.
TEST(EnrichmentPoolTest, ShutdownEndsRunningTasksAndDropsQueuedOnes) {
  testkit::LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int cancelled = 0;
  std::atomic<bool> closed{false};
  std::atomic<int> touched_after_close{0};
  base::TaskGroup group;
  {
    EnrichmentPool pool(&group, {.image_workers = 2,
                                 .image_body = [&](const base::Ctx& ctx, const EnrichmentTask&) -> base::Status {
                                   {
                                     std::lock_guard lock(mu);
                                     ++started;
                                     cv.notify_all();
                                   }
                                   ctx.Wait();
                                   if (closed) ++touched_after_close;  // would write into a closed store
                                   std::lock_guard lock(mu);
                                   ++cancelled;
                                   return base::Ok();
                                 }});
    // Two of the seven tasks fill the lane's two places and five stay queued.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.Submit(EnrichmentKind::kImage, TaskOf(i)));
    {
      std::unique_lock lock(mu);
      // Both bodies must have started before the group is cancelled, since the test expects
      // exactly two to start and to see their context end.
      cv.wait(lock, [&] { return started == 2; });
    }
    EXPECT_EQ(pool.Queued(EnrichmentKind::kImage), 5);
    group.Cancel();
    EXPECT_TRUE(group.Join(std::chrono::seconds(5)).empty());
    // Set only after the join, so a body that outlived it would be counted in touched_after_close.
    closed = true;
    EXPECT_FALSE(pool.Submit(EnrichmentKind::kImage, TaskOf(99)));
    EXPECT_EQ(pool.Queued(EnrichmentKind::kImage), 0);
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(touched_after_close, 0);
  int dropped = 0;
  for (const auto& m : log.messages()) dropped += m.starts_with("[WARN] Async: enrichment dropped at shutdown: ") ? 1 : 0;
  EXPECT_EQ(dropped, 5);
}

TEST(EnrichmentPoolTest, CancellingAFileDropsItsQueuedTaskAndEndsItsRunningOne) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  std::vector<std::string> ended_early;
  base::TaskGroup group;
  EnrichmentPool pool(&group, {.video_workers = 1,
                               .video_body = [&](const base::Ctx& ctx, const EnrichmentTask& t) -> base::Status {
                                 {
                                   std::lock_guard lock(mu);
                                   ran.push_back(t.file_id);
                                   cv.notify_all();
                                 }
                                 if (t.file_id == "file-1") {
                                   ctx.Wait();
                                   std::lock_guard lock(mu);
                                   ended_early.push_back(t.file_id);
                                 }
                                 return base::Ok();
                               }});
  ASSERT_TRUE(pool.Submit(EnrichmentKind::kVideo, TaskOf(1)));
  ASSERT_TRUE(pool.Submit(EnrichmentKind::kVideo, TaskOf(2)));
  ASSERT_TRUE(pool.Submit(EnrichmentKind::kVideo, TaskOf(3)));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !ran.empty(); });
  }
  // The order matters: file-1 still holds the only place while file-2 is dropped. Cancelling
  // file-1 first would free the lane, and file-2 could start before its own cancel.
  pool.CancelFile("file-2");
  pool.CancelFile("file-1");
  {
    std::unique_lock lock(mu);
    // The second entry can come only once file-1 has left the lane, and it must be file-3 because
    // file-2 is gone from the queue.
    cv.wait(lock, [&] { return ran.size() == 2; });
  }
  group.Cancel();
  EXPECT_TRUE(group.Join(std::chrono::seconds(5)).empty());
  EXPECT_EQ(ran, (std::vector<std::string>{"file-1", "file-3"}));
  EXPECT_EQ(ended_early, (std::vector<std::string>{"file-1"}));
}

}  // namespace
}  // namespace pelto::services
