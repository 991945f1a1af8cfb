// PDF text extraction: a damaged or hostile PDF gives pages or an error, never a crash.
// The input reaches poppler as a file, as an imported PDF does, through an in-memory
// file so that no run touches the disk.
//
// Poppler builds its process-wide tables (glyph names to Unicode, some thousands of
// entries) when the first document opens and frees them when the last one closes, so a
// process that holds one document at a time pays for them on every file: about 1 ms, and
// 8 ms under the sanitizers, where it held the target near 113 runs a second. The target
// keeps an empty document open for its whole life, as a process that has imported a PDF
// is no different from one that has not once the tables stand.
#include <poppler/cpp/poppler-document.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz_target.h"
#include "services/internal/pdf_text.h"

PELTO_FUZZ_TARGET(pdf_text) {
  static const char kEmptyPdf[] =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  static const std::unique_ptr<poppler::document> tables(
      poppler::document::load_from_raw_data(kEmptyPdf, sizeof kEmptyPdf - 1));
  const int fd = ::memfd_create("fuzz-pdf", MFD_CLOEXEC);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto pages = pelto::services::internal::ReadPdfPages("/proc/self/fd/" + std::to_string(fd));
  if (pages) {
    int last = 0;
    for (const auto& page : *pages) {
      PELTO_FUZZ_CHECK(page.number > last);
      last = page.number;
    }
  }
  ::close(fd);
}
