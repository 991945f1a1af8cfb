// The conversion step of web pages to Markdown, without fetching: ConvertNode converts a
// parsed tree with the base and CommonMark plugins, and the helpers around it read titles,
// text and websites and drop noise lines. No HTTP client: htmltomarkdown/htmltomarkdown.h
// fetches on top of it.
//
// Keeps no shared state; calls may run in parallel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "htmltomarkdown/converter.h"
#include "htmltomarkdown/dom.h"

namespace pelto::htmltomarkdown {

struct CrawlSuccessResult {
  std::string title{};
  std::string content{};
  std::string url{};
  std::string website{};
  std::string crawler{};
};
PELTO_JSON(CrawlSuccessResult, PELTO_FIELD(title, "title"), PELTO_FIELD(content, "content"),
           PELTO_FIELD(url, "url"), PELTO_FIELD(website, "website"),
           PELTO_FIELD(crawler, "crawler"))

// Converts a parsed tree (changing it); Content is the uncleaned Markdown.
base::Result<CrawlSuccessResult> ConvertNode(Node* root,
                                             const std::vector<ConvertOptionFunc>& options = {});

// --- helpers ---
std::string ExtractWebsite(std::string_view url);
// The binary-content test over the first 1024 bytes (NUL above 5 %, controls above 20 %).
bool IsValidUTF8Content(std::string_view body);
// Removes navigation and page furniture; html, body, main and article always stay.
void RemoveNavigation(Node* node);
std::string GetTitle(Node* root);
std::string GetTextContent(Node* root);
// Title and plain text read from markup that was never parsed (a page refused for its
// nesting depth): the first <title>, and the text outside tags, script and style, each
// piece trimmed and joined with one space as GetTextContent joins them.
struct RawPage {
  std::string title{};
  std::string text{};
};
RawPage ReadRawPage(std::string_view html);
std::string CleanMarkdownContent(std::string_view text);
bool IsNoisePattern(std::string_view line);

}  // namespace pelto::htmltomarkdown
