// Page texts of a PDF file through poppler, opened without a password.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelto::services::internal {

struct PdfPageText {
  int number = 0;    // 1-based
  std::string text{};  // empty when the page has no text
};

// The pages poppler can build, in order; a page it cannot build is left out. Fails when
// the file cannot be read or is not a PDF that opens without a password.
base::Result<std::vector<PdfPageText>> ReadPdfPages(const std::string& path);

}  // namespace pelto::services::internal
