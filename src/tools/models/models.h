// The model index of a models folder: ".index.yaml", a mapping from model name to what
// is known of its files. Another tool keeps it; this program only reads it.
//
//   PELTO_ASSIGN_OR_RETURN(auto index, models::Models::NewWithPaths(""));
//   for (const auto& [name, entry] : index->LoadIndex()) ...
//
// LoadIndex may be called from several threads; reads are serialised.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelto::tools::models {

// One model of the index.
struct Path {
  std::vector<std::string> model_files{};  // "model_files"
  std::string proj_file{};                 // "proj_file"
  bool downloaded = false;                 // "downloaded"
  bool validated = false;                  // "validated"
  std::string type{};                      // "type", "diffusion" for image models; may be absent
};

inline constexpr std::string_view kIndexFile = ".index.yaml";
// The largest index read; a larger one reads as empty.
inline constexpr std::uintmax_t kMaxIndexBytes = 4u << 20;

class Models {
 public:
  // The reader of `<base>/models`, made with its parents (mode 0755) when missing; an
  // empty base is the data directory. Errors: "creating models directory: <reason>".
  static base::Result<std::unique_ptr<Models>> NewWithPaths(const std::string& base);

  const std::string& path() const { return path_; }
  // The index as it stands now; empty when the file is missing, unreadable, too large or
  // not valid YAML. Entries that are not mappings are left out; fields of the wrong kind
  // read as empty.
  std::map<std::string, Path> LoadIndex() const;

  ~Models();

 private:
  struct ReadLock;
  explicit Models(std::string path);
  std::string path_;
  std::unique_ptr<ReadLock> read_lock_;  // held while the index is read
};

}  // namespace pelto::tools::models
