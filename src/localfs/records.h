// The records the page and the agent's local tools exchange with the local file-system
// service. Keys are camelCase in the file records and snake_case in the command, edit,
// grep and glob records; a list declared std::optional travels as null when it holds
// nothing, a plain list as [].
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelto::localfs {

// The text of a time that was never set (year 1, UTC).
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// type and is_directory state the same fact twice, and nothing here keeps them in step, so code
// that fills a record must set both. The defaults leave type empty and is_directory false.
struct LocalFileItem {
  std::string name{};
  std::string path{};
  std::int64_t size = 0;
  std::string type{};  // "directory" or "file"
  bool is_directory = false;
  std::string content_type{};
  // The three times start as kZeroTime, so a record whose times are not filled in still carries
  // timestamp text and not an empty string.
  std::string created_time = kZeroTime;
  std::string modified_time = kZeroTime;
  std::string last_access_time = kZeroTime;
  std::map<std::string, std::string> metadata{};
};
// Binds each member to its key in the JSON. A member added to the struct has to be listed here as
// well to travel, and a member can be renamed without touching the key that the other side reads.
PELTO_JSON(LocalFileItem, PELTO_FIELD(name, "name"), PELTO_FIELD(path, "path"), PELTO_FIELD(size, "size"),
           PELTO_FIELD(type, "type"), PELTO_FIELD(is_directory, "isDirectory"),
           PELTO_FIELD(content_type, "contentType", base::kOmitEmpty), PELTO_FIELD(created_time, "createdTime"),
           PELTO_FIELD(modified_time, "modifiedTime"), PELTO_FIELD(last_access_time, "lastAccessTime"),
           PELTO_FIELD(metadata, "metadata", base::kOmitEmpty))

struct LocalReadFileResult {
  std::string content{};
  std::string filename{};
  std::string file_type{};
  // Counts bytes in spite of its name: the text "aäc" in UTF-8 counts as 4, not 3.
  std::int64_t char_count = 0;  // bytes
  std::int64_t line_count = 0;
  std::int64_t total_char_count = 0;
  std::int64_t total_line_count = 0;
  // Starts with two entries, so an unfilled result sends [0, 0] and not an empty list. The type
  // does not fix the length, so an assignment must supply both ends.
  std::vector<std::int64_t> loc = {0, 0};  // first and last line returned
  std::string created_time = kZeroTime;
  std::string modified_time = kZeroTime;
};
PELTO_JSON(LocalReadFileResult, PELTO_FIELD(content, "content"), PELTO_FIELD(filename, "filename"),
           PELTO_FIELD(file_type, "fileType"), PELTO_FIELD(char_count, "charCount"),
           PELTO_FIELD(line_count, "lineCount"), PELTO_FIELD(total_char_count, "totalCharCount"),
           PELTO_FIELD(total_line_count, "totalLineCount"), PELTO_FIELD(loc, "loc"),
           PELTO_FIELD(created_time, "createdTime"), PELTO_FIELD(modified_time, "modifiedTime"))

// --- arguments ---

struct ListLocalFileParams {
  std::string path{};
};
PELTO_JSON(ListLocalFileParams, PELTO_FIELD(path, "path"))

struct LocalReadFileParams {
  std::string path{};
  // Start and end line; a shorter list reads as if padded with zeros.
  std::optional<std::vector<std::int64_t>> loc{};
};
// With the padding, a loc of [5] reads as [5, 0] and an empty list as [0, 0]. An unset loc is a
// separate state in memory, which code must test before it looks at the elements.
PELTO_JSON(LocalReadFileParams, PELTO_FIELD(path, "path"), PELTO_FIELD(loc, "loc", base::kOmitEmpty))

struct LocalReadFilesParams {
  std::vector<std::string> paths{};
};
// Holds paths alone, so unlike LocalReadFileParams a batch cannot ask for a range of lines.
PELTO_JSON(LocalReadFilesParams, PELTO_FIELD(paths, "paths"))

struct WriteLocalFileParams {
  std::string path{};
  std::string content{};
};
// content is not marked kOmitEmpty, so a request to write an empty file still carries the key.
PELTO_JSON(WriteLocalFileParams, PELTO_FIELD(path, "path"), PELTO_FIELD(content, "content"))

struct EditLocalFileParams {
  std::string file_path{};
  std::string old_string{};
  std::string new_string{};
  bool replace_all = false;
};
// An empty new_string is a meaningful value, a replacement by nothing, so its key is not marked
// kOmitEmpty. replace_all is marked, and stays false unless it is set.
PELTO_JSON(EditLocalFileParams, PELTO_FIELD(file_path, "file_path"), PELTO_FIELD(old_string, "old_string"),
           PELTO_FIELD(new_string, "new_string"), PELTO_FIELD(replace_all, "replace_all", base::kOmitEmpty))

struct LocalSearchFilesParams {
  std::string keywords{};
  std::string directory{};
};
PELTO_JSON(LocalSearchFilesParams, PELTO_FIELD(keywords, "keywords"),
           PELTO_FIELD(directory, "directory", base::kOmitEmpty))

struct MoveLocalFileParams {
  std::string old_path{};
  std::string new_path{};
};
// This record and its binding come before MoveLocalFilesParams, which holds a vector of them.
PELTO_JSON(MoveLocalFileParams, PELTO_FIELD(old_path, "oldPath"), PELTO_FIELD(new_path, "newPath"))

struct MoveLocalFilesParams {
  std::vector<MoveLocalFileParams> items{};
};
PELTO_JSON(MoveLocalFilesParams, PELTO_FIELD(items, "items"))

struct RenameLocalFileParams {
  std::string path{};
  std::string new_name{};
};
// The request carries a name under "newName", while RenameLocalFileResult answers with a path
// under "newPath"; the two are not interchangeable.
PELTO_JSON(RenameLocalFileParams, PELTO_FIELD(path, "path"), PELTO_FIELD(new_name, "newName"))

// `type`, `multiline` and the context widths are accepted and have no effect.
struct GrepContentParams {
  std::string pattern{};
  std::string path{};
  std::string type{};
  std::string glob{};
  // A plain string and not an enum, so an unknown mode is not refused by the type. The empty
  // default falls under "else" and gives the lines.
  std::string output_mode{};  // "files_with_matches", "count", else the lines
  bool multiline = false;
  bool ignore_case = false;
  bool line_numbers = false;
  std::int64_t after = 0;
  std::int64_t before = 0;
  std::int64_t context = 0;
  std::int64_t head_limit = 0;
};
// The keys "-i", "-n", "-A", "-B" and "-C" are spelled like the grep options and must stay exactly
// so, although the other keys of this record are snake_case. pattern is the one key not marked
// kOmitEmpty.
PELTO_JSON(GrepContentParams, PELTO_FIELD(pattern, "pattern"), PELTO_FIELD(path, "path", base::kOmitEmpty),
           PELTO_FIELD(type, "type", base::kOmitEmpty), PELTO_FIELD(glob, "glob", base::kOmitEmpty),
           PELTO_FIELD(output_mode, "output_mode", base::kOmitEmpty),
           PELTO_FIELD(multiline, "multiline", base::kOmitEmpty), PELTO_FIELD(ignore_case, "-i", base::kOmitEmpty),
           PELTO_FIELD(line_numbers, "-n", base::kOmitEmpty), PELTO_FIELD(after, "-A", base::kOmitEmpty),
           PELTO_FIELD(before, "-B", base::kOmitEmpty), PELTO_FIELD(context, "-C", base::kOmitEmpty),
           PELTO_FIELD(head_limit, "head_limit", base::kOmitEmpty))

struct GlobFilesParams {
  std::string pattern{};
  std::string path{};
};
PELTO_JSON(GlobFilesParams, PELTO_FIELD(pattern, "pattern"), PELTO_FIELD(path, "path", base::kOmitEmpty))

struct RunCommandParams {
  std::string command{};
  std::string description{};  // no effect
  bool run_in_background = false;
  std::int64_t timeout = 0;  // no effect
};
// description and timeout are bound although nothing acts on them, so a caller that sends a
// timeout must not count on the command being stopped by it.
PELTO_JSON(RunCommandParams, PELTO_FIELD(command, "command"), PELTO_FIELD(description, "description", base::kOmitEmpty),
           PELTO_FIELD(run_in_background, "run_in_background", base::kOmitEmpty),
           PELTO_FIELD(timeout, "timeout", base::kOmitEmpty))

struct GetCommandOutputParams {
  std::string shell_id{};
  std::string filter{};  // no effect
};
// shell_id uses the same key as in RunCommandResult and KillCommandParams, so the three must
// change together.
PELTO_JSON(GetCommandOutputParams, PELTO_FIELD(shell_id, "shell_id"), PELTO_FIELD(filter, "filter", base::kOmitEmpty))

struct KillCommandParams {
  std::string shell_id{};
};
PELTO_JSON(KillCommandParams, PELTO_FIELD(shell_id, "shell_id"))

struct OpenLocalFileParams {
  std::string path{};
};
PELTO_JSON(OpenLocalFileParams, PELTO_FIELD(path, "path"))

struct OpenLocalFolderParams {
  std::string path{};
  bool is_directory = false;  // no effect
};
PELTO_JSON(OpenLocalFolderParams, PELTO_FIELD(path, "path"), PELTO_FIELD(is_directory, "isDirectory", base::kOmitEmpty))

// --- results ---

struct WriteFileResult {
  std::string path{};
  bool success = false;
  std::string message{};
  std::string error{};
};
// message is sent even when empty, whereas error is marked kOmitEmpty: a reader should decide by
// success and not by whether either text is there.
PELTO_JSON(WriteFileResult, PELTO_FIELD(path, "path"), PELTO_FIELD(success, "success"),
           PELTO_FIELD(message, "message"), PELTO_FIELD(error, "error", base::kOmitEmpty))

struct EditLocalFileResult {
  bool success = false;
  std::int64_t replacements = 0;
  std::string error{};
};
// replacements is not marked kOmitEmpty, so a failed edit still reports its count, 0 by default.
PELTO_JSON(EditLocalFileResult, PELTO_FIELD(success, "success"), PELTO_FIELD(replacements, "replacements"),
           PELTO_FIELD(error, "error", base::kOmitEmpty))

struct LocalMoveFilesResultItem {
  std::string source_path{};
  std::string new_path{};
  bool success = false;
  std::string error{};
};
// Each item has its own success and error, so one batch can report moved and failed files side by
// side. newPath may be left out here, while RenameLocalFileResult sends it even when empty.
PELTO_JSON(LocalMoveFilesResultItem, PELTO_FIELD(source_path, "sourcePath"),
           PELTO_FIELD(new_path, "newPath", base::kOmitEmpty), PELTO_FIELD(success, "success"),
           PELTO_FIELD(error, "error", base::kOmitEmpty))

struct RenameLocalFileResult {
  std::string new_path{};
  bool success = false;
  std::string error{};
};
PELTO_JSON(RenameLocalFileResult, PELTO_FIELD(new_path, "newPath"), PELTO_FIELD(success, "success"),
           PELTO_FIELD(error, "error", base::kOmitEmpty))

struct GrepContentResult {
  bool success = false;
  // Unset travels as null, an engaged but empty vector as [], so code that fills this in chooses
  // which of the two the reader sees.
  std::optional<std::vector<std::string>> matches{};
  // Stored apart from the list and not derived from it, so it has to be set along with matches.
  std::int64_t total_matches = 0;
};
PELTO_JSON(GrepContentResult, PELTO_FIELD(success, "success"), PELTO_FIELD(matches, "matches"),
           PELTO_FIELD(total_matches, "total_matches"))

struct GlobFilesResult {
  bool success = false;
  // Follows the same rule as the matches of GrepContentResult: null when unset, with total_files
  // to be filled in separately.
  std::optional<std::vector<std::string>> files{};
  std::int64_t total_files = 0;
};
PELTO_JSON(GlobFilesResult, PELTO_FIELD(success, "success"), PELTO_FIELD(files, "files"),
           PELTO_FIELD(total_files, "total_files"))

struct RunCommandResult {
  bool success = false;
  std::string output{};
  // The suffix is needed because stdout and stderr are macros in the C standard library; the JSON
  // keys go without it.
  std::string stdout_text{};
  std::string stderr_text{};
  // Unsigned, so a code of -1 stored here reads as 4294967295. The key is marked kOmitEmpty, so a
  // reader has to take a missing exit_code as 0.
  std::uint32_t exit_code = 0;
  std::string shell_id{};
  std::string error{};
};
PELTO_JSON(RunCommandResult, PELTO_FIELD(success, "success"), PELTO_FIELD(output, "output", base::kOmitEmpty),
           PELTO_FIELD(stdout_text, "stdout", base::kOmitEmpty), PELTO_FIELD(stderr_text, "stderr", base::kOmitEmpty),
           PELTO_FIELD(exit_code, "exit_code", base::kOmitEmpty), PELTO_FIELD(shell_id, "shell_id", base::kOmitEmpty),
           PELTO_FIELD(error, "error", base::kOmitEmpty))

struct GetCommandOutputResult {
  bool success = false;
  std::string output{};
  std::string stdout_text{};
  std::string stderr_text{};
  bool running = false;
  std::string error{};
};
// Unlike in RunCommandResult, the output texts are not marked kOmitEmpty, so a command that has
// printed nothing yet still yields empty strings next to running.
PELTO_JSON(GetCommandOutputResult, PELTO_FIELD(success, "success"), PELTO_FIELD(output, "output"),
           PELTO_FIELD(stdout_text, "stdout"), PELTO_FIELD(stderr_text, "stderr"), PELTO_FIELD(running, "running"),
           PELTO_FIELD(error, "error", base::kOmitEmpty))

struct KillCommandResult {
  bool success = false;
  std::string error{};
};
// success starts as false, here as in the other results, so a record returned before it is filled
// in reads as a failure, though one without an error text.
PELTO_JSON(KillCommandResult, PELTO_FIELD(success, "success"), PELTO_FIELD(error, "error", base::kOmitEmpty))

}  // namespace pelto::localfs
