// Test support: small PDF files written as text, so tests and benchmarks need no
// fixture files.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelto::services::testing {

struct PdfPageSpec {
  // Lines of text shown on the page (ASCII, one Tj each); absent for a page without a
  // content stream.
  std::optional<std::vector<std::string>> lines = std::vector<std::string>{};
  // A page the PDF reader cannot build: the page tree holds a number where a reference
  // to a page belongs. Poppler then reports this page and every later one as null.
  bool broken = false;
};

// A complete PDF (catalog, page tree, one font, pages, content streams, cross-reference
// table) with the pages in order.
std::string Pdf(const std::vector<PdfPageSpec>& pages);

}  // namespace pelto::services::testing
