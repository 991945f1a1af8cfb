/*
 * Stores and reads threads through the database's generated queries and exposes the operations to
 * the page through the binder. Each call checks its required ids first, runs its queries, and
 * wraps a database error in a message of its own. Rows leave as plain structs in which a NULL
 * column reads as an empty string, except for messages, which are returned as the database rows.
 * Both update calls go through one helper, which also moves the thread's activity time. The
 * service keeps no state besides the database handle and the clock.
 */
#include "services/thread_service.h"

#include "base/encoding.h"
#include "binder/binder.h"
#include "logger/logger.h"

namespace pelto::services {
namespace {

// A status or parent that is NULL becomes "", so callers cannot tell NULL from an empty text.
ThreadInfo Info(const database::generated::Thread& t) {
  return ThreadInfo{.id = t.ID,
                    .title = t.Title,
                    .type = t.Type,
                    .status = t.Status.Valid ? t.Status.String : std::string(),
                    .topic_id = t.TopicID,
                    .source_message_id = t.SourceMessageID,
                    .parent_thread_id = t.ParentThreadID.Valid ? t.ParentThreadID.String : std::string(),
                    .last_active_at = t.LastActiveAt,
                    .created_at = t.CreatedAt,
                    .updated_at = t.UpdatedAt};
}

// Run before any query, so an empty id gets this message and not the database's "no rows" error.
base::Status RequireId(const std::string& thread_id) {
  if (thread_id.empty()) return base::Fail("thread_id is required");
  return base::Ok();
}

}  // namespace

// The clock is held by reference and not owned: a caller that passes one must keep it alive as
// long as the service.
ThreadManagementService::ThreadManagementService(std::shared_ptr<database::Service> db, const base::TimeSource* time)
    : db_(std::move(db)), time_(time ? *time : base::SystemTime()) {}

std::int64_t ThreadManagementService::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time_.Now().time_since_epoch()).count();
}

base::Result<CreateThreadResponse> ThreadManagementService::CreateThread(const base::Ctx& ctx,
                                                                         const CreateThreadRequest& request) {
  if (request.source_message_id.empty()) return base::Fail("source_message_id is required");
  if (request.topic_id.empty()) return base::Fail("topic_id is required");
  // Only the exact text "standalone" is kept. Anything else, such as "Standalone" or an empty
  // type, becomes a continuation and is not refused.
  const std::string type =
      request.type == kThreadStandalone ? std::string(kThreadStandalone) : std::string(kThreadContinuation);
  // An id shorter than 8 characters is used whole: "abcde" gives "Thread from message abcde".
  const std::string title = request.title.empty()
                                ? "Thread from message " + request.source_message_id.substr(0, 8)
                                : request.title;
  // Read once, so a new thread has equal creation, update and activity times.
  const std::int64_t now = NowMillis();
  // Only emptiness was checked above. A topic that does not exist is refused by the database here
  // and comes back as the wrapped error below.
  auto row = db_->Queries().CreateThread(
      ctx, {.ID = base::NewUuid(),
            .Title = title,
            .Type = type,
            .Status = {.String = "active", .Valid = true},
            .TopicID = request.topic_id,
            .SourceMessageID = request.source_message_id,
            // The column refers to another thread: no parent is NULL, never "".
            .ParentThreadID = {.String = request.parent_thread_id, .Valid = !request.parent_thread_id.empty()},
            .LastActiveAt = now,
            .CreatedAt = now,
            .UpdatedAt = now});
  if (!row) {
    logger::Error("Failed to create thread", {{"error", row.error()}});
    return base::Fail(base::Errorf("Failed to create thread: {}", row.error()));
  }
  logger::Info("Created thread", {{"thread_id", row->ID}, {"type", row->Type}, {"from_message", request.source_message_id}});
  // Answers from the stored row, so the caller sees the title and type that were chosen, not the
  // ones requested.
  return CreateThreadResponse{.thread_id = row->ID,
                              .title = row->Title,
                              .type = row->Type,
                              .status = row->Status.String,
                              .created_at = row->CreatedAt,
                              .error = {}};
}

base::Result<std::vector<ThreadInfo>> ThreadManagementService::ListThreadsByTopic(const base::Ctx& ctx,
                                                                                  const ListThreadsRequest& request) {
  if (request.topic_id.empty()) return base::Fail("topic_id is required");
  auto rows = db_->Queries().ListThreadsByTopic(ctx, request.topic_id);
  if (!rows) return base::Fail(base::Errorf("failed to list threads: {}", rows.error()));
  std::vector<ThreadInfo> out;
  out.reserve(rows->size());
  // Keeps the order of the query, which is what puts the most recently active thread first.
  for (const auto& t : *rows) out.push_back(Info(t));
  return out;
}

base::Result<ThreadInfo> ThreadManagementService::GetThread(const base::Ctx& ctx, const std::string& thread_id) {
  if (auto st = RequireId(thread_id); !st) return base::Fail(st.error());
  auto row = db_->Queries().GetThread(ctx, thread_id);
  if (!row) return base::Fail(base::Errorf("failed to get thread: {}", row.error()));
  return Info(*row);
}

// Shared by both updates. A null `status` keeps the stored one, even when that is NULL; `failure`
// is the prefix for an error of the update itself, while a failed read has its own prefix.
base::Status ThreadManagementService::Touch(const base::Ctx& ctx, const std::string& thread_id,
                                            const std::string* status, std::string_view failure) {
  if (auto st = RequireId(thread_id); !st) return st;
  // The update writes title and status as well as the times, so the current values must be read
  // first to be carried over. This read is also what makes an unknown id fail with kErrNoRows.
  auto row = db_->Queries().GetThread(ctx, thread_id);
  if (!row) return base::Fail(base::Errorf("failed to get thread: {}", row.error()));
  const std::int64_t now = NowMillis();
  auto updated = db_->Queries().UpdateThread(
      ctx, {.Title = row->Title,
            .Status = status ? database::NullString{.String = *status, .Valid = true} : row->Status,
            .LastActiveAt = now,
            .UpdatedAt = now,
            .ID = thread_id});
  if (!updated) return base::Fail(base::Errorf("{}: {}", failure, updated.error()));
  return base::Ok();
}

base::Status ThreadManagementService::UpdateThreadStatus(const base::Ctx& ctx, const std::string& thread_id,
                                                         const std::string& status) {
  // The status text is stored as given, with no list of allowed values. A failure returns here, so
  // the log line below appears only after a successful update.
  PELTO_TRY(Touch(ctx, thread_id, &status, "failed to update thread status"));
  logger::Info("Updated thread status", {{"thread_id", thread_id}, {"status", status}});
  return base::Ok();
}

base::Status ThreadManagementService::UpdateThreadLastActive(const base::Ctx& ctx, const std::string& thread_id) {
  return Touch(ctx, thread_id, nullptr, "failed to update thread last active");
}

base::Status ThreadManagementService::DeleteThread(const base::Ctx& ctx, const std::string& thread_id) {
  if (auto st = RequireId(thread_id); !st) return st;
  // An id without a row is no error for this query, so deleting twice succeeds and the line below
  // is logged both times.
  if (auto st = db_->Queries().DeleteThread(ctx, thread_id); !st) {
    return base::Fail(base::Errorf("failed to delete thread: {}", st.error()));
  }
  logger::Info("Deleted thread", {{"thread_id", thread_id}});
  return base::Ok();
}

base::Result<std::vector<database::generated::Message>> ThreadManagementService::GetThreadMessages(
    const base::Ctx& ctx, const std::string& thread_id) {
  if (auto st = RequireId(thread_id); !st) return base::Fail(st.error());
  // The thread column of a message can be NULL, so the id is passed as a nullable string marked
  // valid; messages outside a thread do not match.
  auto rows = db_->Queries().ListMessagesByThread(ctx, {.String = thread_id, .Valid = true});
  if (!rows) return base::Fail(base::Errorf("failed to get thread messages: {}", rows.error()));
  return rows;
}

// The page calls a method by the service name, a dot and the method name, for example
// "pelto/services.ThreadManagementService.GetThread". Changing any of these strings breaks its
// callers even though the C++ still compiles.
void BindThreadManagementService(binder::Binder& b, ThreadManagementService* s) {
  b.Service("pelto/services.ThreadManagementService", s)
      .Method("CreateThread", &ThreadManagementService::CreateThread)
      .Method("DeleteThread", &ThreadManagementService::DeleteThread)
      .Method("GetThread", &ThreadManagementService::GetThread)
      .Method("GetThreadMessages", &ThreadManagementService::GetThreadMessages)
      .Method("ListThreadsByTopic", &ThreadManagementService::ListThreadsByTopic)
      .Method("UpdateThreadLastActive", &ThreadManagementService::UpdateThreadLastActive)
      .Method("UpdateThreadStatus", &ThreadManagementService::UpdateThreadStatus);
}

}  // namespace pelto::services
