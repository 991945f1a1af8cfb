// The document records of the knowledge base: a loaded file, its facts, its pages and
// the units of retrievable text cut from it. Plain values, safe to copy between threads.
//
// Counts are byte counts of UTF-8 text. A line count is the number of pieces that
// splitting the text at "\n" gives, so an empty text has one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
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

// Metadata of pages and chunks: text keys to any JSON value, read in key order and
// written with sorted keys, as a map of them would be.
//
// Copies share one immutable body until one of them is changed, so the chunks cut from
// one section carry one metadata between them. Metadata made of text values only
// (OfText) keeps them packed in one buffer and makes their JSON values on the first
// read: the chunker makes one per section by the ten thousand, and most are stored
// before anyone reads them. Reads of one body from several threads are safe, as copies
// to other threads are; a changing access (operator[], erase, clear) gives the changed
// object a body of its own, and a copy taken after it never shares that body, so a
// reference it returned cannot reach the copy.
class Metadata {
 public:
  using key_type = std::string;
  using mapped_type = base::Json;
  using value_type = std::pair<std::string, base::Json>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;
  using size_type = std::size_t;

  Metadata() = default;
  // The first of equal keys is kept, as a map keeps it.
  Metadata(std::initializer_list<value_type> entries);
  // Keys to text values. Up to kMaxPacked entries are packed; more are made at once.
  static Metadata OfText(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  static constexpr std::size_t kMaxPacked = 8;

  Metadata(const Metadata& other);
  Metadata& operator=(const Metadata& other);
  Metadata(Metadata&& other) noexcept;
  Metadata& operator=(Metadata&& other) noexcept;
  ~Metadata();

  bool empty() const { return Entries().empty(); }
  size_type size() const { return Entries().size(); }
  const_iterator begin() const { return Entries().data(); }
  const_iterator end() const { return Entries().data() + Entries().size(); }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when `key` is absent, as a map's at does.
  const base::Json& at(std::string_view key) const;

  // The value of `key`, made null when absent.
  base::Json& operator[](std::string_view key);
  size_type erase(std::string_view key);
  void clear();

  friend bool operator==(const Metadata& a, const Metadata& b) { return a.Entries() == b.Entries(); }
  friend base::Status PeltoFromJson(const base::Json& j, Metadata& out, std::string_view path);

 private:
  struct Body;
  const std::vector<value_type>& Entries() const;
  std::vector<value_type>& Own();

  std::shared_ptr<Body> body_;  // null when empty
  bool exclusive_ = false;      // a changing access was made: copies take their own body
};
base::Json PeltoToJson(const Metadata& m);
base::Status PeltoFromJson(const base::Json& j, Metadata& out, std::string_view path);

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
  bool enabled = false;
  int chunk_size = 0;
  int overlap_size = 0;
};

// The reader chosen for a file: "txt", "pdf", "doc", "docx", "xlsx", "pptx", "image" or
// "video".
using SupportedFileType = std::string;

// The number of pieces that splitting `text` at "\n" gives.
std::int64_t LineCount(std::string_view text);

}  // namespace pelto::types
