/*
 * Turns a path into a document in three steps: the file's facts are read, the extension picks a
 * reader, and the reader returns pages and one combined Markdown text. A failure at any step ends
 * in an error document that says which step failed. The readers report failures as results, and
 * only LoadFile turns those into documents. The extension tests and type detection share small
 * lookup tables and hold no state.
 */
#include "services/file_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "office/document.h"
#include "office/markdown/markdown.h"
#include "services/internal/pdf_text.h"

namespace pelto::services {
namespace {

// Office pictures are linked below the shell's file route.
constexpr std::string_view kImageUrlBase = "/files";

// The extension with its dot: from the last "." to the end, when no separator follows it.
std::string_view Extension(std::string_view path) {
  // Both kinds of slash count as separators here. In "a.b/c" the last dot is followed by a slash,
  // so there is no extension; "x.tar.GZ" gives ".GZ", case kept.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

// Trailing slashes are dropped first, so "/a/b/" gives "b", while "/" stays "/" and an empty path
// gives ".". A backslash is an ordinary character here, unlike in Extension, so "x\y.txt" is kept
// whole.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

std::string BareLower(std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  return base::ToLower(ext);
}

// Compares whole strings, case included. An array declared longer than its list would be filled up
// with empty views, and an empty extension would then match, so keep each declared size equal to
// its number of entries.
template <std::size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The two texts may differ: a text file's page holds the raw text while the content holds it
// fenced.
struct Loaded {
  std::vector<types::DocumentPage> pages;
  std::string content;
};

// Members of a braced list are initialised in order, so both counts are taken before the text is
// moved into the last one. The character count is in bytes.
types::DocumentPage WholePage(std::string text, types::Metadata metadata) {
  return {.CharCount = static_cast<std::int64_t>(text.size()),
          .LineCount = types::LineCount(text),
          .Metadata = std::move(metadata),
          .PageContent = std::move(text)};
}

base::Result<Loaded> LoadText(const std::string& path) {
  auto text = base::RealFileSystem().ReadFile(path);
  if (!text) return base::Fail(text.error());
  std::string content;
  // The two fences add four bytes each.
  content.reserve(text->size() + 8);
  content.append("```\n").append(*text).append("\n```");
  // Counted before the text is moved into the page below; the end line number and the page's line
  // count both use it.
  const std::int64_t lines = types::LineCount(*text);
  return Loaded{.pages = {{.CharCount = static_cast<std::int64_t>(text->size()),
                           .LineCount = lines,
                           .Metadata = {{"lineNumberStart", 1}, {"lineNumberEnd", lines}},
                           .PageContent = std::move(*text)}},
                .content = std::move(content)};
}

base::Result<Loaded> LoadPdf(const std::string& path) {
  auto read = services::internal::ReadPdfPages(path);
  if (!read) return base::Fail(read.error());
  Loaded out;
  out.content = "# PDF Document\n\n";
  out.pages.reserve(read->size());
  for (auto& page : *read) {
    // A page without text still gets a page and a heading, so the numbering shows no hole where
    // the reader did return a page.
    std::string text = page.text.empty() ? std::string("[Unable to extract text from this page]") : std::move(page.text);
    fmt::format_to(std::back_inserter(out.content), "## Page {}\n\n{}\n\n", page.number, text);
    out.pages.push_back(WholePage(std::move(text), {{"pageNumber", page.number}}));
  }
  return out;
}

// Word, Excel and PowerPoint share one shape: open, export, a placeholder when empty.
template <typename Doc>
base::Result<Loaded> LoadOffice(const std::string& path, std::string_view open_failure, std::string_view convert_failure,
                                std::string_view empty) {
  // The opened package is released when `doc` goes out of scope, on every path.
  auto doc = Doc::Open(path);
  if (!doc) return base::Fail(base::Error::Wrap(fmt::format("{}: {}", open_failure, doc.error().message()), doc.error()));
  auto markdown = office::markdown::ToMarkdownWithImageURLs(*doc, kImageUrlBase);
  if (!markdown) {
    return base::Fail(
        base::Error::Wrap(fmt::format("{}: {}", convert_failure, markdown.error().message()), markdown.error()));
  }
  // The export may succeed and still give nothing; the placeholder keeps the document from being
  // blank.
  std::string content = markdown->empty() ? std::string(empty) : std::move(*markdown);
  // The page takes a copy first and the content then takes the original. Swapping the two would
  // hand the page a moved-from string.
  Loaded out{.pages = {WholePage(content, {})}, .content = std::move(content)};
  return out;
}

// Expects a type name from DetectFileType, not an extension: "md" would fail here, because
// detection has already turned it into "txt".
base::Result<Loaded> LoadContent(const std::string& path, const types::SupportedFileType& type) {
  if (type == "txt") return LoadText(path);
  if (type == "pdf") return LoadPdf(path);
  if (type == "docx") {
    return LoadOffice<office::WordDocument>(path, "failed to open DOCX document", "failed to convert DOCX to markdown",
                                            "# DOCX Document\n\n*No content found in document*");
  }
  if (type == "xlsx") {
    return LoadOffice<office::Workbook>(path, "failed to open XLSX workbook", "failed to convert XLSX to markdown",
                                        "# Excel Workbook\n\n*No content found in workbook*");
  }
  if (type == "pptx") {
    return LoadOffice<office::Presentation>(path, "failed to open PPTX presentation",
                                            "failed to convert PPTX to markdown",
                                            "# PowerPoint Presentation\n\n*No content found in presentation*");
  }
  if (type == "image") {
    const std::string name = BaseName(path);
    std::string content = fmt::format("![{}](/files/{})\n\n", name, name);
    // The line count is set by hand to 1 for the single link, without regard to the line breaks
    // after it.
    types::DocumentPage page{.CharCount = static_cast<std::int64_t>(content.size()),
                             .LineCount = 1,
                             .Metadata = {{"type", "image"}},
                             .PageContent = content};
    return Loaded{.pages = {std::move(page)}, .content = std::move(content)};
  }
  if (type == "video") {
    std::string content = fmt::format("# Video: {}\n\n*Video processing in progress...*\n", BaseName(path));
    types::DocumentPage page{.CharCount = static_cast<std::int64_t>(content.size()),
                             .LineCount = 3,
                             .Metadata = {{"type", "video"}},
                             .PageContent = content};
    return Loaded{.pages = {std::move(page)}, .content = std::move(content)};
  }
  // The type "doc" ends here: detection knows it but no reader takes it, so the failure is
  // reported as one of loading, not of detection.
  return base::Fail(fmt::format("unsupported file type: {}", type));
}

}  // namespace

bool IsImageFile(std::string_view ext) {
  static constexpr std::array<std::string_view, 8> kImages{"jpg", "jpeg", "png", "gif", "webp", "svg", "bmp", "tiff"};
  return OneOf(BareLower(ext), kImages);
}

bool IsVideoFile(std::string_view ext) {
  static constexpr std::array<std::string_view, 11> kVideos{"mp4", "mkv",  "avi", "mov",  "wmv", "flv",
                                                            "webm", "m4v", "mpeg", "mpg", "3gp"};
  return OneOf(BareLower(ext), kVideos);
}

bool IsTextReadableFile(std::string_view ext) {
  static constexpr std::array<std::string_view, 31> kText{
      "txt", "md", "markdown", "json", "xml", "html", "htm", "css", "js",   "ts",  "py",
      "java", "cpp", "c",      "h",    "hpp", "cs",   "php", "rb",  "go",   "rs",  "sh",
      "yml", "yaml", "toml",   "ini",  "cfg", "conf", "log", "csv", "tsv"};
  if (ext.starts_with('.')) ext.remove_prefix(1);
  return OneOf(ext, kText);
}

bool CanChunkForRAG(std::string_view file_type) {
  // The shortest string holding one of these prefixes is six bytes, so "video/" is refused while a
  // bare "audio" goes on to the archive list and passes.
  if (file_type.size() > 5) {
    if (file_type.starts_with("video/") || file_type.starts_with("audio/")) return false;
    if (file_type.starts_with("image/")) return true;
  }
  static constexpr std::array<std::string_view, 8> kArchives{
      "application/octet-stream", "application/zip",    "application/x-rar",   "application/x-7z-compressed",
      "application/x-tar",        "application/gzip",   "application/x-bzip2", "application/x-xz"};
  return !OneOf(file_type, kArchives);
}

base::Result<types::SupportedFileType> DetectFileType(std::string_view path) {
  // Lowered once for all tests below, which IsTextReadableFile depends on because it does not
  // lower the case itself.
  const std::string ext = base::ToLower(Extension(path));
  // A file without an extension, such as "README", is read as text.
  if (ext.empty() || ext == ".txt") return "txt";
  // Both go to the same workbook reader, which decides from the content: a file named .xls that it
  // cannot open fails at loading.
  if (ext == ".xls" || ext == ".xlsx") return "xlsx";
  if (ext == ".doc") return "doc";
  if (ext == ".pdf") return "pdf";
  if (ext == ".docx") return "docx";
  if (ext == ".pptx") return "pptx";
  if (IsTextReadableFile(ext)) return "txt";
  if (IsImageFile(ext)) return "image";
  if (IsVideoFile(ext)) return "video";
  return base::Fail(fmt::format("unsupported file type: {}", ext));
}

types::FileDocument CreateErrorDocument(const std::string& path, const std::string& message) {
  // Read once, so that the created and modified times are equal.
  const types::Time now = types::Time::From(base::SystemTime().Now());
  return {.CreatedTime = now,
          .Filename = BaseName(path),
          .Metadata = {.Source = path, .Error = message},
          .ModifiedTime = now,
          .Pages = {{.Metadata = {{"error", message}}}},
          .Source = path};
}

types::FileDocument FileLoader::LoadFile(const std::string& path) const {
  struct stat st {};
  // Comes before detection, so a missing file is reported as missing whatever its extension is.
  if (::stat(path.c_str(), &st) != 0) {
    return CreateErrorDocument(
        path, fmt::format("Failed to access file stats: stat {}: {}", path, std::strerror(errno)));
  }
  auto type = DetectFileType(path);
  if (!type) return CreateErrorDocument(path, fmt::format("Failed to detect file type: {}", type.error().message()));

  // Seconds and nanoseconds are added first and then cast to the clock's own duration, which may
  // be coarser than a nanosecond.
  const auto modified = types::Time::From(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
  auto loaded = LoadContent(path, *type);
  if (!loaded) return CreateErrorDocument(path, fmt::format("Failed to load content: {}", loaded.error().message()));

  // The modification time serves as the created time too. The file type is the bare extension, not
  // the reader's name: "notes.MD" gets "md" although the text reader loaded it.
  types::FileDocument doc{
      .Content = std::move(loaded->content),
      .CreatedTime = modified,
      .FileType = BareLower(Extension(path)),
      .Filename = BaseName(path),
      .ModifiedTime = modified,
      .Pages = std::move(loaded->pages),
      .Source = path,
  };
  // Totals come from the pages and not from the content, so fences and page headings are not
  // counted. For the text "# T\nline" the total is 8, while the fenced content is 16 bytes long.
  for (const auto& page : doc.Pages) {
    doc.TotalCharCount += page.CharCount;
    doc.TotalLineCount += page.LineCount;
  }
  // Filled in last because it copies the name and type from the finished document.
  doc.Metadata = {.Source = path,
                  .Filename = doc.Filename,
                  .FileType = doc.FileType,
                  .CreatedTime = modified,
                  .ModifiedTime = modified};
  return doc;
}

}  // namespace pelto::services
