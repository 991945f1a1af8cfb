/*
 * Offers the local file and command service to two kinds of callers, the page and the agent's
 * tools. The LocalSystemService methods pack their arguments into the parameter records of
 * localfs::Service and turn what comes back into state records, often with a message to display.
 * RegisterLocalSystem builds one service of its own and wraps six file operations as tools, which
 * check required fields, run the operation, log it and answer with JSON text.
 * BindLocalSystemService gives the page a wider set of methods by name, on a service supplied by
 * the caller.
 */
#include "orvane/tools/builtin/localsystem/local_system.h"

#include <algorithm>

#include "base/json_writer.h"
#include "logger/logger.h"
#include "orvane/tools/typed_tool.h"

namespace pelto::orvane::tools::builtin::localsystem {

namespace {

// The file methods' context: nothing they start ends with the caller's call.
const base::Ctx& Background() {
  // Made on the first call and kept until the program ends, so the returned reference stays valid.
  // C++ guards the initialisation of a static local, so tools running in parallel may get here
  // together.
  static const base::Ctx ctx = base::Ctx::Background();
  return ctx;
}

// Compact JSON with "<", ">" and "&" escaped, as the model receives records.
template <typename T>
std::string ToolJson(const T& value) {
  std::string out;
  base::JsonWriter w(out, /*escape_html=*/true);
  base::WriteJson(w, value);
  return out;
}

}  // namespace

// A failed listing leaves through the macro with the service's error; the state record exists only
// for a success.
base::Result<LocalFileListState> LocalSystemService::ListLocalFiles(const std::string& path) const {
  PELTO_ASSIGN_OR_RETURN(auto items, service_->ListFiles(Background(), {.path = path}));
  return LocalFileListState{.list_results = std::move(items)};
}

base::Result<LocalReadFileState> LocalSystemService::ReadLocalFile(const std::string& path,
                                                                   const std::vector<std::int64_t>& range) const {
  // Missing entries count as 0, and the default of 200 applies only when both ends are 0. So {}
  // and {0, 0} read 0 to 200, {0, 10} is taken as given, and {50} goes to the service as 50 and 0.
  std::int64_t start = !range.empty() ? range[0] : 0;
  std::int64_t end = range.size() > 1 ? range[1] : 0;
  if (start == 0 && end == 0) end = 200;
  PELTO_ASSIGN_OR_RETURN(auto read, service_->ReadFile(Background(), {.path = path, .loc = std::vector{start, end}}));
  return LocalReadFileState{.file_content = std::move(read)};
}

LocalReadFilesState LocalSystemService::ReadLocalFiles(const std::vector<std::string>& paths) const {
  return LocalReadFilesState{.files_content = service_->ReadFiles(Background(), {.paths = paths})};
}

LocalFileSearchState LocalSystemService::SearchLocalFiles(const std::string& keywords,
                                                          const std::string& directory) const {
  return LocalFileSearchState{
      .search_results = service_->SearchFiles(Background(), {.keywords = keywords, .directory = directory})};
}

base::Result<localfs::WriteFileResult> LocalSystemService::WriteLocalFile(const std::string& path,
                                                                          const std::string& content) const {
  // The service answers with a value and an error side by side; ToResult makes it one or the
  // other, so the page sees a failure as an error rather than as a record.
  return service_->WriteFile(Background(), {.path = path, .content = content}).ToResult();
}

// A rename can fail in two ways: the call itself reports an error, or it returns a value whose
// success is false. Both end up in the same record, so callers have to look at success and not
// wait for an error. In the first case new_path keeps its default, as there is no usable value.
LocalRenameFileState LocalSystemService::RenameLocalFile(const std::string& path, const std::string& new_name) const {
  auto r = service_->RenameFile(Background(), {.path = path, .new_name = new_name});
  if (r.error) return LocalRenameFileState{.old_path = path, .success = false, .error = r.error->message()};
  return LocalRenameFileState{
      .old_path = path, .new_path = r.value.new_path, .success = r.value.success, .error = r.value.error};
}

LocalMoveFilesState LocalSystemService::MoveLocalFiles(const std::vector<localfs::MoveLocalFileParams>& items) const {
  LocalMoveFilesState state{.results = service_->MoveFiles(Background(), {.items = items})};
  // Counts the results that came back, not the items asked for. Three results of which two
  // succeeded give 3 here and 2 below, and the reason for a miss stays in its own result.
  state.total_count = static_cast<std::int64_t>(state.results.size());
  state.success_count = std::count_if(state.results.begin(), state.results.end(), [](const auto& r) { return r.success; });
  return state;
}

EditLocalFileState LocalSystemService::EditLocalFile(const std::string& file_path, const std::string& old_string,
                                                     const std::string& new_string, bool replace_all) const {
  auto r = service_->EditFile(Background(), {.file_path = file_path,
                                             .old_string = old_string,
                                             .new_string = new_string,
                                             .replace_all = replace_all});
  // Built before r.value is moved away below, because it reads the number of replacements. An
  // error is told through the message alone, and the result is handed over in either case.
  std::string message = r.error ? fmt::format("Failed to edit file: {}", *r.error)
                                : fmt::format("Successfully replaced {} occurrence(s)", r.value.replacements);
  return EditLocalFileState{.message = std::move(message), .result = std::move(r.value)};
}

// Takes the caller's context where the other methods use Background(), so the end of the caller's
// call can reach the command.
RunCommandState LocalSystemService::RunCommand(const base::Ctx& ctx, const std::string& command,
                                               const std::string& description, bool run_in_background,
                                               std::int64_t timeout) const {
  auto r = service_->RunCommand(ctx, {.command = command,
                                      .description = description,
                                      .run_in_background = run_in_background,
                                      .timeout = timeout});
  std::string message;
  if (r.error) {
    message = fmt::format("Failed to run command: {}", *r.error);
  } else if (run_in_background) {
    // Chosen by the flag the caller passed. The shell ID in the message is what GetCommandOutput
    // and KillCommand take to find the command again.
    message = fmt::format("Command started in background with shell ID: {}", r.value.shell_id);
  } else {
    // Also when the command itself failed: its result tells.
    message = "Command executed successfully";
  }
  return RunCommandState{.message = std::move(message), .result = std::move(r.value)};
}

GetCommandOutputState LocalSystemService::GetCommandOutput(const std::string& shell_id,
                                                           const std::string& filter) const {
  auto r = service_->GetCommandOutput(Background(), {.shell_id = shell_id, .filter = filter});
  // The error is tested first, so `running` is looked at only when the call succeeded.
  std::string message = r.error           ? fmt::format("Failed to get command output: {}", *r.error)
                        : r.value.running ? "Command is still running"
                                          : "Command output retrieved";
  return GetCommandOutputState{.message = std::move(message), .result = std::move(r.value)};
}

KillCommandState LocalSystemService::KillCommand(const std::string& shell_id) const {
  auto r = service_->KillCommand(Background(), {.shell_id = shell_id});
  std::string message = r.error ? fmt::format("Failed to kill command: {}", *r.error) : "Command killed successfully";
  return KillCommandState{.message = std::move(message), .result = std::move(r.value)};
}

GrepContentState LocalSystemService::GrepContent(const localfs::GrepContentParams& params) const {
  auto r = service_->GrepContent(Background(), params);
  // Braced initialisers are evaluated from left to right, so the total is read before r is moved.
  // Setting the result first would read a moved-from record.
  return GrepContentState{.message = fmt::format("Found {} matches", r.total_matches), .result = std::move(r)};
}

GlobFilesState LocalSystemService::GlobFiles(const std::string& pattern, const std::string& path) const {
  auto r = service_->GlobFiles(Background(), {.pattern = pattern, .path = path});
  // Here the outcome is a Result, which holds no value on failure. The state then carries the
  // message and a default result.
  if (!r) return GlobFilesState{.message = fmt::format("Failed to glob files: {}", r.error())};
  return GlobFilesState{.message = fmt::format("Found {} files", r->total_files), .result = std::move(*r)};
}

// --- tools ---

base::Status RegisterLocalSystem(ToolRegistry& registry) {
  // The tools own the service; the registry's replacements drop the previous set.
  // The tools own both services through one holder; the registry's replacements drop
  // the previous set and free it.
  struct Services {
    // Must be declared before `local`, which is given its address: members are built in this order
    // and destroyed in reverse, so the pointer stays valid as long as `local` exists. A copy of
    // Services would still point into the original.
    localfs::Service fs;
    LocalSystemService local{&fs};
  };
  auto holder = std::make_shared<Services>();
  // Points at `local` but shares the holder's reference count. Each tool's lambda keeps a copy, so
  // both services live until the last of the tools is gone, even though `holder` ends with this
  // function.
  auto svc = std::shared_ptr<LocalSystemService>(holder, &holder->local);
  using Response = base::Result<ToolResponse>;
  const std::string group = "tolv-local-system__";

  // Listing, reading and searching are made as parallel tools. Writing, renaming and moving change
  // files and use the plain NewAgentTool.
  auto list = NewParallelAgentTool<ListFilesInput>(
      group + "listLocalFiles",
      "List files and folders in a specified directory. Returns a JSON array of file/folder information.",
      [svc](const base::Ctx&, const ListFilesInput& in, const ToolCall&) -> Response {
        // A missing field or a failed operation is answered with an error text inside a successful
        // Result, so the model gets to read the reason.
        if (in.path.empty()) return NewTextErrorResponse("path is required");
        auto state = svc->ListLocalFiles(in.path);
        if (!state) return NewTextErrorResponse(state.error().message());
        std::string json = ToolJson(*state);
        logger::Printf("📁 Listed {} items in: {}", state->list_results.size(), in.path);
        return NewTextResponse(std::move(json));
      });

  auto read = NewParallelAgentTool<ReadFileInput>(
      group + "readLocalFile", "Read the content of a specific file. Returns the file content with metadata.",
      [svc](const base::Ctx&, const ReadFileInput& in, const ToolCall&) -> Response {
        if (in.path.empty()) return NewTextErrorResponse("path is required");
        // Stricter than ReadLocalFile: a `loc` with fewer than two numbers is ignored as a whole.
        // {50} reads 0 to 200 here, while {50, 80} is passed on and further numbers are dropped.
        // Having both ends filled in also lets the log line below index them.
        std::vector<std::int64_t> range = in.loc.size() >= 2 ? std::vector{in.loc[0], in.loc[1]}
                                                              : std::vector<std::int64_t>{0, 200};
        auto state = svc->ReadLocalFile(in.path, range);
        if (!state) return NewTextErrorResponse(state.error().message());
        std::string json = ToolJson(*state);
        logger::Printf("📄 Read file: {} (lines {}-{})", in.path, range[0], range[1]);
        return NewTextResponse(std::move(json));
      });

  auto search = NewParallelAgentTool<SearchFilesInput>(
      group + "searchLocalFiles", "Search for files within a directory based on keywords. Returns matching files.",
      [svc](const base::Ctx&, const SearchFilesInput& in, const ToolCall&) -> Response {
        if (in.keywords.empty()) return NewTextErrorResponse("keywords is required");
        auto state = svc->SearchLocalFiles(in.keywords, in.directory);
        std::string json = ToolJson(state);
        // The list may be absent, and is then logged as 0 files.
        logger::Printf("🔍 Found {} files matching: {}", state.search_results ? state.search_results->size() : 0,
                       in.keywords);
        return NewTextResponse(std::move(json));
      });

  auto write = NewAgentTool<WriteFileInput>(
      group + "writeLocalFile", "Write content to a specific file. Creates the file if it doesn't exist.",
      [svc](const base::Ctx&, const WriteFileInput& in, const ToolCall&) -> Response {
        // Only the path is checked, so empty content is accepted.
        if (in.path.empty()) return NewTextErrorResponse("path is required");
        // Goes to the file service directly instead of through WriteLocalFile, which leaves the
        // error and the value apart for the two answers below.
        auto r = svc->service().WriteFile(Background(), {.path = in.path, .content = in.content});
        if (r.error) return NewTextErrorResponse(r.error->message());
        std::string json = ToolJson(r.value);
        logger::Printf("✏️  Wrote file: {}", in.path);
        return NewTextResponse(std::move(json));
      });

  auto rename = NewAgentTool<RenameFileInput>(
      group + "renameLocalFile", "Rename a file or folder in its current location.",
      [svc](const base::Ctx&, const RenameFileInput& in, const ToolCall&) -> Response {
        if (in.path.empty() || in.new_name.empty()) return NewTextErrorResponse("path and newName are required");
        // A failed rename is not turned into an error response. The model gets the usual record
        // and finds the failure in its success and error fields.
        auto state = svc->RenameLocalFile(in.path, in.new_name);
        std::string json = ToolJson(state);
        logger::Printf("📝 Renamed: {} -> {}", in.path, state.new_path);
        return NewTextResponse(std::move(json));
      });

  auto move = NewAgentTool<MoveFilesInput>(
      group + "moveLocalFiles", "Move or rename multiple files/directories.",
      [svc](const base::Ctx&, const MoveFilesInput& in, const ToolCall&) -> Response {
        if (in.items.empty()) return NewTextErrorResponse("items is required");
        // Some moves may fail while others succeed, so the answer is the full record with both
        // counts and one result per move.
        auto state = svc->MoveLocalFiles(in.items);
        std::string json = ToolJson(state);
        logger::Printf("📦 Moved {}/{} files", state.success_count, state.total_count);
        return NewTextResponse(std::move(json));
      });

  // The short names serve the error message below; the tools themselves are registered under the
  // name with the group's prefix.
  const std::pair<const char*, std::shared_ptr<FuncToolWrapper>> tools[] = {
      {"listLocalFiles", list}, {"readLocalFile", read},     {"searchLocalFiles", search},
      {"writeLocalFile", write}, {"renameLocalFile", rename}, {"moveLocalFiles", move},
  };
  for (const auto& [name, tool] : tools) {
    // Stops at the first tool the registry refuses. Those before it in the table have been
    // registered by then, and nothing here takes them back.
    if (auto st = registry.Register(tool); !st) return base::Fail(base::Errorf("failed to register {}: {}", name, st.error()));
  }
  return base::Ok();
}

// --- page ---

void BindLocalSystemService(binder::Binder& b, LocalSystemService* s) {
  // The strings are the names the page calls, separate from the C++ names, so renaming a method
  // must leave its string alone. Editing, commands, grep and glob are offered here but are not
  // among the tools registered above.
  b.Service(kServiceName, s)
      .Method("ListLocalFiles", &LocalSystemService::ListLocalFiles)
      .Method("ReadLocalFile", &LocalSystemService::ReadLocalFile)
      .Method("ReadLocalFiles", &LocalSystemService::ReadLocalFiles)
      .Method("SearchLocalFiles", &LocalSystemService::SearchLocalFiles)
      .Method("WriteLocalFile", &LocalSystemService::WriteLocalFile)
      .Method("RenameLocalFile", &LocalSystemService::RenameLocalFile)
      .Method("MoveLocalFiles", &LocalSystemService::MoveLocalFiles)
      .Method("EditLocalFile", &LocalSystemService::EditLocalFile)
      .Method("RunCommand", &LocalSystemService::RunCommand)
      .Method("GetCommandOutput", &LocalSystemService::GetCommandOutput)
      .Method("KillCommand", &LocalSystemService::KillCommand)
      .Method("GrepContent", &LocalSystemService::GrepContent)
      .Method("GlobFiles", &LocalSystemService::GlobFiles);
}

}  // namespace pelto::orvane::tools::builtin::localsystem
