// Test support for the export tests: a private configuration folder (so pictures land in
// a folder of the test's own), the application log captured, and links made comparable.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "office/markdown/markdown.h"
#include "office/package.h"
#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"
#include "testkit/capture_sink.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::office::markdown {

class ConversionTest : public ::testing::Test {
 protected:
  ConversionTest() { Fresh(); }

  // A fresh folder and log, for a test that runs several cases.
  void Fresh() {
    log_.reset();
    config_home_.reset();
    temp_.reset();
    temp_.emplace("office");
    dir_ = temp_->path();
    config_home_.emplace("XDG_CONFIG_HOME", dir_.string());
    log_.emplace();
  }

  std::filesystem::path images() const { return dir_ / "selvarin" / "images"; }

  // Files below the images folder, as "<conversion folder>/<name>" paths with their bytes.
  std::map<std::string, std::string> SavedFiles() const {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(images())) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(images())) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << f.rdbuf();
      out[std::filesystem::relative(e.path(), images()).string()] = bytes.str();
    }
    return out;
  }

  // The conversion's own folder name in links replaced by "<run>".
  static std::string Comparable(const std::string& markdown) {
    static const std::regex run(R"(/images/[^/)]+/)");
    return std::regex_replace(markdown, run, "/images/<run>/");
  }

  std::vector<std::string> Logged() { return log_->messages(); }

  std::optional<testkit::TempDir> temp_;
  std::filesystem::path dir_;
  std::optional<testkit::ScopedEnv> config_home_;
  std::optional<testkit::LogCapture> log_;
};

inline Package PackageOf(const std::vector<testing::Entry>& entries) {
  auto package = Package::FromBytes(testing::Zip(entries));
  if (!package) ADD_FAILURE() << package.error().message();
  return *package;
}

}  // namespace pelto::office::markdown
