/*
 * Builds a PDF in two passes: first the body of each object, then the numbered objects with the
 * byte offset of each, which the closing table needs. An object's number is its index in the
 * vector plus one, so the order of the pushes fixes the references.
 */
#include "services/testing/pdf_writer.h"

#include <fmt/format.h>

namespace pelto::services::testing {
namespace {

// Parentheses delimit a PDF string and the backslash escapes, so "a(b" becomes "a\(b".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string Pdf(const std::vector<PdfPageSpec>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then per page its object and, when it has
  // one, its content stream.
  std::vector<std::string> objects(3);
  std::string kids;
  for (const auto& page : pages) {
    // With three fixed objects, a first page with lines is object 4 and its stream 5; the next
    // page is 6.
    const std::size_t page_no = objects.size() + 1;
    if (page.broken) {
      kids += "42 ";
      continue;
    }
    kids += fmt::format("{} 0 R ", page_no);
    if (!page.lines) {
      objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> >>");
      continue;
    }
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        page_no + 1));
    // Lines start at height 720 and drop 14 each, without page breaks: the 52nd sits at 6, the
    // 53rd below the page.
    std::string stream = "BT /F1 12 Tf 14 TL 72 720 Td\n";
    for (const auto& line : *page.lines) stream += fmt::format("({}) Tj T*\n", Escape(line));
    stream += "ET\n";
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", stream.size(), stream));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the append; the first offset is 9, the header's length.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, hence the padding and the space before the newline.
  for (std::size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

}  // namespace pelto::services::testing
