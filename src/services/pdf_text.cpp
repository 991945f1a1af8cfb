#include "services/internal/pdf_text.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <fmt/format.h>

#include "base/fs.h"

namespace pelto::services::internal {

base::Result<std::vector<PdfPageText>> ReadPdfPages(const std::string& path) {
  // Poppler reports every oddity of a damaged file on standard error; a page it cannot
  // read is already told apart by its absence.
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });

  auto bytes = base::RealFileSystem().ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() > static_cast<std::size_t>(INT32_MAX)) return base::Fail(fmt::format("read {}: file too large", path));
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
  if (!doc) return base::Fail(fmt::format("open {}: not a readable PDF document", path));
  if (doc->is_locked()) return base::Fail(fmt::format("open {}: the PDF document needs a password", path));

  std::vector<PdfPageText> pages;
  const int count = doc->pages();
  pages.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    std::string_view text(utf8.data(), utf8.size());
    // Poppler ends a page's text with a page break ("\n\f"); it is layout, not text, and
    // a page without any text is only that.
    if (text.ends_with('\f')) text.remove_suffix(1);
    if (text.ends_with('\n')) text.remove_suffix(1);
    pages.push_back({.number = i + 1, .text = std::string(text)});
  }
  return pages;
}

}  // namespace pelto::services::internal
