/*
 * Prepares the models folder and reads the YAML index in it into a map keyed by model.
 * NewWithPaths creates the folder and hands out the reader; each LoadIndex call then reads the
 * file afresh under the reader's lock, with no cache. Reading is lenient: an unusable file gives
 * an empty map, and an unusable entry is skipped.
 */
#include "tools/models/models.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "base/mutex.h"
#include "paths/paths.h"

namespace pelto::tools::models {
namespace {

namespace fs = std::filesystem;

std::string Text(const YAML::Node& node) {
  return node && node.IsScalar() ? node.Scalar() : std::string();
}

// Takes YAML's boolean words, such as "yes" or "true"; anything else, "1" included, counts as
// false.
bool Flag(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return false;
  bool value = false;
  return YAML::convert<bool>::decode(node, value) && value;
}

}  // namespace

// Serialises the index reads of one reader; it guards the file, not a member.
struct Models::ReadLock {
  base::Mutex mu;
};

Models::Models(std::string path) : path_(std::move(path)), read_lock_(std::make_unique<ReadLock>()) {}

// Defined here because unique_ptr needs the complete ReadLock to delete it.
Models::~Models() = default;

base::Result<std::unique_ptr<Models>> Models::NewWithPaths(const std::string& base) {
  const fs::path root = base.empty() ? fs::path(paths::Base()) : fs::path(base);
  const fs::path folder = root / "models";
  std::error_code ec;
  const bool made = fs::create_directories(folder, ec);
  if (ec) return base::Fail(base::Errorf("creating models directory: {}", base::Error(ec.message())));
  // Only a newly made folder gets this mode, whatever the umask left; an existing one keeps its
  // own.
  if (made) fs::permissions(folder, fs::perms(0755), fs::perm_options::replace, ec);
  return std::unique_ptr<Models>(new Models(folder.string()));
}

std::map<std::string, Path> Models::LoadIndex() const {
  base::MutexLock lock(read_lock_->mu);
  std::map<std::string, Path> index;
  const fs::path file = fs::path(path_) / std::string(kIndexFile);
  std::error_code ec;
  // Never a fifo or a device, and never one so large that reading it is the problem.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxIndexBytes || ec) return index;
  std::ifstream in(file, std::ios::binary);
  if (!in) return index;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const YAML::Node root = YAML::Load(text.str());
    if (!root.IsMap()) return index;
    for (const auto& item : root) {
      const YAML::Node& value = item.second;
      // One malformed entry is passed over without losing the others.
      if (!item.first.IsScalar() || !value.IsMap()) continue;
      Path entry{.proj_file = Text(value["proj_file"]),
                 .downloaded = Flag(value["downloaded"]),
                 .validated = Flag(value["validated"]),
                 .type = Text(value["type"])};
      if (const YAML::Node files = value["model_files"]; files && files.IsSequence()) {
        for (const auto& f : files) {
          if (f.IsScalar()) entry.model_files.push_back(f.Scalar());
        }
      }
      // A key given twice keeps its later entry.
      index[item.first.Scalar()] = std::move(entry);
    }
  } catch (const std::exception&) {
    // Not valid YAML: the index counts as empty, as a missing one does.
    index.clear();
  }
  return index;
}

}  // namespace pelto::tools::models
