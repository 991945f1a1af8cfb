// The document records of the knowledge base: a loaded file, its facts, its pages and
// the units of retrievable text cut from it. Plain values, safe to copy between threads.
//
// Counts are byte counts of UTF-8 text. A line count is the number of pieces that
// splitting the text at "\n" gives, so an empty text has one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelto::types {

// A point in time as the records carry it. The default value is the zero time, which
// stands for "never set" (an error document's file facts) and is written as
// "0001-01-01T00:00:00Z"; any other value is written in RFC 3339 with nanoseconds, UTC.
struct Time {
  std::chrono::system_clock::time_point at{};
  bool set = false;

  static Time From(std::chrono::system_clock::time_point t) { return {.at = t, .set = true}; }
  bool IsZero() const { return !set; }
  bool operator==(const Time&) const = default;
};
base::Json PeltoToJson(const Time& t);
base::Status PeltoFromJson(const base::Json& j, Time& out, std::string_view path);

// Metadata of pages and chunks: text keys to any JSON value, written with sorted keys.
using Metadata = std::map<std::string, base::Json>;

struct FileMetadata {
  std::string Source{};
  std::string Filename{};
  std::string FileType{};
  Time CreatedTime{};
  Time ModifiedTime{};
  std::string Error{};
  bool operator==(const FileMetadata&) const = default;
};
PELTO_JSON(FileMetadata, PELTO_FIELD(Source, "source", base::kOmitEmpty),
           PELTO_FIELD(Filename, "filename", base::kOmitEmpty), PELTO_FIELD(FileType, "fileType", base::kOmitEmpty),
           PELTO_FIELD(CreatedTime, "createdTime"), PELTO_FIELD(ModifiedTime, "modifiedTime"),
           PELTO_FIELD(Error, "error", base::kOmitEmpty))

struct DocumentPage {
  std::int64_t CharCount = 0;
  std::int64_t LineCount = 0;
  types::Metadata Metadata{};
  std::string PageContent{};
  bool operator==(const DocumentPage&) const = default;
};
PELTO_JSON(DocumentPage, PELTO_FIELD(CharCount, "charCount"), PELTO_FIELD(LineCount, "lineCount"),
           PELTO_FIELD(Metadata, "metadata"), PELTO_FIELD(PageContent, "pageContent"))

// One unit of retrievable text: a chunk, or a retrieved passage.
struct Document {
  std::string ID{};
  std::string Content{};
  types::Metadata Metadata{};
  bool operator==(const Document&) const = default;
};
PELTO_JSON(Document, PELTO_FIELD(ID, "id"), PELTO_FIELD(Content, "content"), PELTO_FIELD(Metadata, "metadata"))

struct FileDocument {
  std::string Content{};
  Time CreatedTime{};
  std::string FileType{};  // lower-case extension without its dot; empty for an error document
  std::string Filename{};
  FileMetadata Metadata{};
  Time ModifiedTime{};
  std::vector<DocumentPage> Pages{};
  std::string Source{};
  std::int64_t TotalCharCount = 0;
  std::int64_t TotalLineCount = 0;
  std::vector<Document> Chunks{};
  bool operator==(const FileDocument&) const = default;
};
PELTO_JSON(FileDocument, PELTO_FIELD(Content, "content"), PELTO_FIELD(CreatedTime, "createdTime"),
           PELTO_FIELD(FileType, "fileType"), PELTO_FIELD(Filename, "filename"), PELTO_FIELD(Metadata, "metadata"),
           PELTO_FIELD(ModifiedTime, "modifiedTime"), PELTO_FIELD(Pages, "pages"), PELTO_FIELD(Source, "source"),
           PELTO_FIELD(TotalCharCount, "totalCharCount"), PELTO_FIELD(TotalLineCount, "totalLineCount"),
           PELTO_FIELD(Chunks, "chunks", base::kOmitEmpty))

// The switch and sizes (bytes) handed to chunking; it has no JSON form.
struct ChunkingConfig {
  bool Enabled = false;
  int ChunkSize = 0;
  int OverlapSize = 0;
};

// The reader chosen for a file: "txt", "pdf", "doc", "docx", "xlsx", "pptx", "image" or
// "video".
using SupportedFileType = std::string;

// The number of pieces that splitting `text` at "\n" gives.
std::int64_t LineCount(std::string_view text);

}  // namespace pelto::types
