// Conversation threads: branches of a topic that start at one of its messages and keep
// messages of their own, which a chat turn in that thread uses as its whole history.
// Safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "database/service.h"

namespace pelto::binder {
class Binder;
}

namespace pelto::services {

inline constexpr std::string_view kThreadContinuation = "continuation";
inline constexpr std::string_view kThreadStandalone = "standalone";

struct CreateThreadRequest {
  std::string source_message_id{};
  std::string topic_id{};
  std::string title{};
  std::string type{};
  std::string parent_thread_id{};
};
PELTO_JSON(CreateThreadRequest, PELTO_FIELD(source_message_id, "source_message_id"), PELTO_FIELD(topic_id, "topic_id"),
           PELTO_FIELD(title, "title", base::kOmitEmpty), PELTO_FIELD(type, "type"),
           PELTO_FIELD(parent_thread_id, "parent_thread_id", base::kOmitEmpty))

struct CreateThreadResponse {
  std::string thread_id{};
  std::string title{};
  std::string type{};
  std::string status{};
  std::int64_t created_at = 0;
  std::string error{};
};
PELTO_JSON(CreateThreadResponse, PELTO_FIELD(thread_id, "thread_id"), PELTO_FIELD(title, "title"),
           PELTO_FIELD(type, "type"), PELTO_FIELD(status, "status"), PELTO_FIELD(created_at, "created_at"),
           PELTO_FIELD(error, "error", base::kOmitEmpty))

struct ListThreadsRequest {
  std::string topic_id{};
};
PELTO_JSON(ListThreadsRequest, PELTO_FIELD(topic_id, "topic_id"))

struct ThreadInfo {
  std::string id{};
  std::string title{};
  std::string type{};
  std::string status{};
  std::string topic_id{};
  std::string source_message_id{};
  std::string parent_thread_id{};
  std::int64_t last_active_at = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
PELTO_JSON(ThreadInfo, PELTO_FIELD(id, "id"), PELTO_FIELD(title, "title"), PELTO_FIELD(type, "type"),
           PELTO_FIELD(status, "status"), PELTO_FIELD(topic_id, "topic_id"),
           PELTO_FIELD(source_message_id, "source_message_id"),
           PELTO_FIELD(parent_thread_id, "parent_thread_id", base::kOmitEmpty),
           PELTO_FIELD(last_active_at, "last_active_at"), PELTO_FIELD(created_at, "created_at"),
           PELTO_FIELD(updated_at, "updated_at"))

class ThreadManagementService {
 public:
  // `time` null: the system clock (times are milliseconds since the epoch).
  explicit ThreadManagementService(std::shared_ptr<database::Service> db, const base::TimeSource* time = nullptr);

  // Fails with "source_message_id is required", "topic_id is required", or
  // "Failed to create thread: <database error>" with the database error as its cause.
  base::Result<CreateThreadResponse> CreateThread(const base::Ctx& ctx, const CreateThreadRequest& request);
  // Most recently active first.
  base::Result<std::vector<ThreadInfo>> ListThreadsByTopic(const base::Ctx& ctx, const ListThreadsRequest& request);
  // A missing thread fails with "failed to get thread: " around database::kErrNoRows.
  base::Result<ThreadInfo> GetThread(const base::Ctx& ctx, const std::string& thread_id);
  base::Status UpdateThreadStatus(const base::Ctx& ctx, const std::string& thread_id, const std::string& status);
  base::Status UpdateThreadLastActive(const base::Ctx& ctx, const std::string& thread_id);
  // Deleting a thread that does not exist succeeds; its messages are kept.
  base::Status DeleteThread(const base::Ctx& ctx, const std::string& thread_id);
  // Oldest first.
  base::Result<std::vector<database::generated::Message>> GetThreadMessages(const base::Ctx& ctx,
                                                                            const std::string& thread_id);

 private:
  std::int64_t NowMillis() const;
  base::Status Touch(const base::Ctx& ctx, const std::string& thread_id, const std::string* status,
                     std::string_view failure);

  const std::shared_ptr<database::Service> db_;
  const base::TimeSource& time_;
};

void BindThreadManagementService(binder::Binder& b, ThreadManagementService* service);

}  // namespace pelto::services
