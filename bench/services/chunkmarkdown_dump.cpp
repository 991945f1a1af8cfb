// Writes the chunks ChunkMarkdownByHeaders makes of each Markdown file named, one JSON
// line per chunk (id, content, metadata), at the loader's sizes and at a small size that
// cuts most sections. Built from two trees, it shows whether a change to the chunker
// changed what it makes on whole corpora: compare the two outputs byte for byte
// (bench/services/chunkmarkdown_compare.sh). With --record first, one file is written as
// services_fileloader_test records its samples (src/services/testdata/markdown/*.chunks,
// with the two tiny sizes of the edge-case files as well).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "services/file_loader.h"

int main(int argc, char** argv) {
  const bool record = argc > 1 && std::string(argv[1]) == "--record";
  std::vector<pelto::types::ChunkingConfig> configs{{.enabled = true, .chunk_size = 1000, .overlap_size = 200},
                                                    {.enabled = true, .chunk_size = 300, .overlap_size = 50}};
  if (record) {
    configs.push_back({.enabled = true, .chunk_size = 120, .overlap_size = 0});
    configs.push_back({.enabled = true, .chunk_size = 40, .overlap_size = 10});
  }
  int rc = 0;
  for (int i = record ? 2 : 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << argv[i] << ": cannot read\n";
      rc = 1;
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (const auto& config : configs) {
      std::string out = (record ? "# size " : "# " + std::string(argv[i]) + " size ") +
                        std::to_string(config.chunk_size) + " overlap " + std::to_string(config.overlap_size) + "\n";
      for (const auto& chunk : pelto::services::ChunkMarkdownByHeaders(text, config)) {
        out += record ? pelto::base::ToJson(chunk).dump() : pelto::base::ToJsonText(chunk);
        out += '\n';
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
  }
  return rc;
}
