// The agent's local file tools and the page's local system service.
//
// LocalSystemService is a thin layer over a local file-system Service: plain arguments,
// a background context for the file methods, and each answer wrapped in a state record,
// most with a short message for people. RunCommand in the foreground runs under the
// page call's context, so the command ends when the call does; one started in the
// background runs on by itself. RegisterLocalSystem
// makes a fresh Service and six tools over it; a second registration replaces them.
//
// Safe to call from several threads, as the Service beneath it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "binder/binder.h"
#include "localfs/records.h"
#include "localfs/service.h"
#include "orvane/tool_registry.h"

namespace pelto::orvane::tools::builtin::localsystem {

struct LocalFileListState {
  std::vector<localfs::LocalFileItem> list_results{};
};
PELTO_JSON(LocalFileListState, PELTO_FIELD(list_results, "listResults"))

struct LocalFileSearchState {
  std::optional<std::vector<localfs::LocalFileItem>> search_results{};  // null when nothing matched
};
PELTO_JSON(LocalFileSearchState, PELTO_FIELD(search_results, "searchResults"))

struct LocalReadFileState {
  localfs::LocalReadFileResult file_content{};
};
PELTO_JSON(LocalReadFileState, PELTO_FIELD(file_content, "fileContent"))

struct LocalReadFilesState {
  std::vector<localfs::LocalReadFileResult> files_content{};
};
PELTO_JSON(LocalReadFilesState, PELTO_FIELD(files_content, "filesContent"))

struct LocalRenameFileState {
  std::string old_path{};
  std::string new_path{};
  bool success = false;
  std::string error{};
};
PELTO_JSON(LocalRenameFileState, PELTO_FIELD(old_path, "oldPath"), PELTO_FIELD(new_path, "newPath"),
           PELTO_FIELD(success, "success"), PELTO_FIELD(error, "error", base::kOmitEmpty))

struct LocalMoveFilesState {
  std::vector<localfs::LocalMoveFilesResultItem> results{};
  std::int64_t success_count = 0;
  std::int64_t total_count = 0;
  std::string error{};  // never filled
};
PELTO_JSON(LocalMoveFilesState, PELTO_FIELD(results, "results"), PELTO_FIELD(success_count, "successCount"),
           PELTO_FIELD(total_count, "totalCount"), PELTO_FIELD(error, "error", base::kOmitEmpty))

template <typename R>
struct MessageState {
  std::string message{};
  R result{};
};
template <typename R>
auto PeltoJsonFields(const MessageState<R>*) {
  using PeltoSelf = MessageState<R>;
  return std::make_tuple(PELTO_FIELD(message, "message"), PELTO_FIELD(result, "result"));
}

using EditLocalFileState = MessageState<localfs::EditLocalFileResult>;
using RunCommandState = MessageState<localfs::RunCommandResult>;
using GetCommandOutputState = MessageState<localfs::GetCommandOutputResult>;
using KillCommandState = MessageState<localfs::KillCommandResult>;
using GrepContentState = MessageState<localfs::GrepContentResult>;
using GlobFilesState = MessageState<localfs::GlobFilesResult>;

class LocalSystemService {
 public:
  // `service` must outlive this one.
  explicit LocalSystemService(localfs::Service* service) : service_(service) {}

  base::Result<LocalFileListState> ListLocalFiles(const std::string& path) const;
  // `range` is the start and end line; [0, 0] (or fewer numbers) means [0, 200].
  base::Result<LocalReadFileState> ReadLocalFile(const std::string& path, const std::vector<std::int64_t>& range) const;
  LocalReadFilesState ReadLocalFiles(const std::vector<std::string>& paths) const;
  LocalFileSearchState SearchLocalFiles(const std::string& keywords, const std::string& directory) const;
  base::Result<localfs::WriteFileResult> WriteLocalFile(const std::string& path, const std::string& content) const;
  LocalRenameFileState RenameLocalFile(const std::string& path, const std::string& new_name) const;
  LocalMoveFilesState MoveLocalFiles(const std::vector<localfs::MoveLocalFileParams>& items) const;
  EditLocalFileState EditLocalFile(const std::string& file_path, const std::string& old_string,
                                   const std::string& new_string, bool replace_all) const;
  RunCommandState RunCommand(const base::Ctx& ctx, const std::string& command, const std::string& description,
                             bool run_in_background, std::int64_t timeout) const;
  GetCommandOutputState GetCommandOutput(const std::string& shell_id, const std::string& filter) const;
  KillCommandState KillCommand(const std::string& shell_id) const;
  GrepContentState GrepContent(const localfs::GrepContentParams& params) const;
  GlobFilesState GlobFiles(const std::string& pattern, const std::string& path) const;

  localfs::Service& service() const { return *service_; }

 private:
  localfs::Service* service_;
};

// --- the agent's tools ---

struct ListFilesInput {
  std::string path{};
};
PELTO_JSON(ListFilesInput, PELTO_FIELD(path, "path"))

struct ReadFileInput {
  std::string path{};
  std::vector<std::int64_t> loc{};
};
PELTO_JSON(ReadFileInput, PELTO_FIELD(path, "path"), PELTO_FIELD(loc, "loc", base::kOmitEmpty))

struct SearchFilesInput {
  std::string keywords{};
  std::string directory{};
};
PELTO_JSON(SearchFilesInput, PELTO_FIELD(keywords, "keywords"), PELTO_FIELD(directory, "directory", base::kOmitEmpty))

struct WriteFileInput {
  std::string path{};
  std::string content{};
};
PELTO_JSON(WriteFileInput, PELTO_FIELD(path, "path"), PELTO_FIELD(content, "content"))

struct RenameFileInput {
  std::string path{};
  std::string new_name{};
};
PELTO_JSON(RenameFileInput, PELTO_FIELD(path, "path"), PELTO_FIELD(new_name, "newName"))

struct MoveFilesInput {
  std::vector<localfs::MoveLocalFileParams> items{};
};
PELTO_JSON(MoveFilesInput, PELTO_FIELD(items, "items"))

// Registers the six "tolv-local-system__" tools over a new Service; stops at the first
// tool the registry refuses ("failed to register listLocalFiles: <error>").
base::Status RegisterLocalSystem(ToolRegistry& registry);

// The page's methods, under "pelto/orvane/tools/builtin.LocalSystemService.<Method>".
inline constexpr const char* kServiceName = "pelto/orvane/tools/builtin.LocalSystemService";
void BindLocalSystemService(binder::Binder& binder, LocalSystemService* service);

}  // namespace pelto::orvane::tools::builtin::localsystem
