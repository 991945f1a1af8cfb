// PDF text extraction: a damaged or hostile PDF gives pages or an error, never a crash.
// The input reaches poppler as a file, as an imported PDF does, through an in-memory
// file so that no run touches the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_target.h"
#include "services/internal/pdf_text.h"

PELTO_FUZZ_TARGET(pdf_text) {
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
