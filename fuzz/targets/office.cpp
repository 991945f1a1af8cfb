// The Office readers: a zip of XML parts, opened as a package under its caps and read as
// each of the three document kinds, to Markdown when it opens. A package is a user's file.
#include <string_view>

#include "fuzz_target.h"
#include "office/document.h"
#include "office/markdown/markdown.h"
#include "office/package.h"

namespace office = pelto::office;

PELTO_FUZZ_TARGET(office) {
  // Caps small enough that one input stays well inside the per-input limits.
  office::Limits limits;
  limits.max_part_bytes = 8 << 20;
  limits.max_total_bytes = 16 << 20;
  auto package = office::Package::FromBytes(input, limits);
  if (!package) return;
  if (auto word = office::WordDocument::FromPackage(*package)) {
    (void)office::markdown::ToMarkdownWithImageURLs(*word, "/files/x");
  }
  if (auto book = office::Workbook::FromPackage(*package)) {
    (void)office::markdown::ToMarkdownWithImageURLs(*book, "/files/x");
  }
  if (auto deck = office::Presentation::FromPackage(*package)) {
    (void)office::markdown::ToMarkdownWithImageURLs(*deck, "/files/x");
  }
}
