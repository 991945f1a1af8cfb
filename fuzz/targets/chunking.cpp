// The file loader's chunking: any text, any size and overlap, and each strategy answers;
// a cut never splits a character, so valid UTF-8 stays valid in every chunk.
#include "base/utf8.h"
#include "fuzz_target.h"
#include "services/file_loader.h"

namespace services = pelto::services;

PELTO_FUZZ_TARGET(chunking) {
  if (input.size() < 2) return;
  const int size = 1 + static_cast<unsigned char>(input[0]);
  const int overlap = static_cast<unsigned char>(input[1]) % (size + 1);
  input.remove_prefix(2);
  const pelto::types::ChunkingConfig config{.enabled = true, .chunk_size = size, .overlap_size = overlap};
  const bool valid = pelto::base::IsValidUtf8(input);

  for (const auto& piece : services::ChunkText(input, config)) {
    if (valid) PELTO_FUZZ_CHECK(pelto::base::IsValidUtf8(piece));
  }
  for (const auto& doc : services::ChunkByRecursiveSplit(input, config)) {
    if (valid) PELTO_FUZZ_CHECK(pelto::base::IsValidUtf8(doc.Content));
  }
  for (const auto& doc : services::ChunkMarkdownByHeaders(input, config)) {
    if (valid) PELTO_FUZZ_CHECK(pelto::base::IsValidUtf8(doc.Content));
  }
}
