// The file loader: a file on disk becomes a Markdown document with pages and file facts,
// and a document is cut into chunks for retrieval.
//
// Readers are chosen by extension: text files are read whole and fenced as a code block,
// PDF files page by page, Word, Excel and PowerPoint files through the office module's
// Markdown export (images linked below "/files"), and images and videos become
// placeholders that their enrichment completes later. Loading never fails: a file that
// cannot be read gives an error document, whose failure text sits in its file facts and
// its one page's metadata.
//
// Chunk sizes and overlaps are byte lengths of UTF-8 text. A cut never splits a
// character: one that would fall inside a character falls before it, an overlap that
// would begin inside one begins after it, and a size smaller than one character still
// takes that character. On ASCII text every cut is where the byte count puts it.
//
// The loader has no state; one instance is shared and called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/document.h"

namespace pelto::services {

class FileLoader {
 public:
  // Never fails; see CreateErrorDocument for what a failure gives.
  types::FileDocument LoadFile(const std::string& path) const;

  // The chunks of `doc` (none when it is null or `config.Enabled` is false), numbered
  // "chunk-1", "chunk-2", ... PDF documents with pages are grouped by page; documents of
  // type txt, docx, pptx, xlsx or markdown (and PDFs without pages) are cut at "##" and
  // "###" headings; everything else is split at separators.
  std::vector<types::Document> ChunkDocument(const types::FileDocument* doc, const types::ChunkingConfig& config) const;
};

// Extension tests; the extension may carry its leading dot and be in any case.
bool IsImageFile(std::string_view ext);
bool IsVideoFile(std::string_view ext);
// The extension is already lower case here.
bool IsTextReadableFile(std::string_view ext);

// Whether a file of this MIME type (or extension) is worth chunking: not video, audio or
// an archive.
bool CanChunkForRAG(std::string_view file_type);

// The reader for `path` by its extension; fails with "unsupported file type: <.ext>".
base::Result<types::SupportedFileType> DetectFileType(std::string_view path);

// The document for a file that could not be loaded: no content and no type, the current
// time as its times, one empty page whose metadata holds "error", and file facts with
// only the path and the error (their times stay zero).
types::FileDocument CreateErrorDocument(const std::string& path, const std::string& message);

// The strategies and their pieces, exposed for the retrieval processor and the tests.
std::vector<types::Document> ChunkPDFByPages(const std::vector<types::DocumentPage>& pages,
                                             const types::ChunkingConfig& config);
std::vector<types::Document> ChunkMarkdownByHeaders(std::string_view content, const types::ChunkingConfig& config);
std::vector<types::Document> ChunkByRecursiveSplit(std::string_view content, const types::ChunkingConfig& config);
// The piece texts of `text`: cut at the first separator of "\n\n", "\n", ". ", "? ",
// "! ", "; ", ", ", " " that it holds, pieces merged up to the size with overlap, and
// parts still too long cut at the next separators, finally by size.
std::vector<std::string> ChunkText(std::string_view text, const types::ChunkingConfig& config);
std::vector<std::string> RecursiveSplit(std::string_view text, const std::vector<std::string_view>& separators,
                                        std::size_t k, std::size_t size, std::size_t overlap);
std::vector<std::string> MergeParts(const std::vector<std::string_view>& parts, std::string_view separator,
                                    std::size_t size, std::size_t overlap);

}  // namespace pelto::services
