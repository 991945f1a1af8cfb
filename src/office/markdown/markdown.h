// Office documents to Markdown: Word documents, Excel workbooks and PowerPoint
// presentations, each into one text for the knowledge base and the agent's tools.
//
// Pictures of Word documents and presentations are copied into the images folder, in a
// sub-folder made for the conversion (so no conversion replaces the pictures of another),
// and linked as "<url base>/images/<sub-folder>/image<n>.<format>". Nothing here serves
// that folder. A picture that cannot be saved is logged and left out; the only error a
// conversion returns is "failed to create image directory: <cause>".
//
// A conversion runs on the caller's thread; conversions may run at the same time.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "office/document.h"

namespace pelto::office::markdown {

// "<config>/selvarin/images", where <config> is $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config, else "." (a relative folder under the working directory).
std::string ImagesFolder();

// Where a conversion puts its pictures, and through what.
struct ImageOptions {
  std::string folder{};                     // empty: ImagesFolder()
  const base::FileSystem* fs = nullptr;     // null: the real one
  const base::TimeSource* clock = nullptr;  // dates the sub-folder's name; null: the system's
};

// Headings, numbered items, quotes, character marks, links, pictures and tables of the
// document body, in order.
base::Result<std::string> ToMarkdownWithImageURLs(const WordDocument& document, std::string_view url_base,
                                                  const ImageOptions& images = {});

// "# Excel Spreadsheet", then per sheet "## Sheet: <name>" and a table of its stored cells'
// display texts. The URL base changes nothing: a workbook's pictures are not exported.
base::Result<std::string> ToMarkdownWithImageURLs(const Workbook& workbook, std::string_view url_base);
// The same, creating `images_folder` instead of the standard one.
base::Result<std::string> ToMarkdownWithImages(const Workbook& workbook, const std::string& images_folder);

// "# PowerPoint Presentation", then per slide "## Slide <n>", its shapes' text and links
// to its pictures.
base::Result<std::string> ToMarkdownWithImageURLs(const Presentation& presentation, std::string_view url_base,
                                                  const ImageOptions& images = {});

}  // namespace pelto::office::markdown
