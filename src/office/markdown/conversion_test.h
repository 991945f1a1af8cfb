// Test support for the export tests: a private configuration folder (so pictures land in
// a folder of the test's own), the application log captured, and links made comparable.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/text_handler.h"
#include "office/markdown/markdown.h"
#include "office/package.h"
#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"

namespace pelto::office::markdown {

class MessageSink final : public logger::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return base::Ok();
  }
  // The msg values of the captured lines.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    static const std::regex msg(R"re(msg="((?:[^"\\]|\\.)*)")re");
    for (const auto& line : lines_) {
      std::smatch m;
      if (std::regex_search(line, m, msg)) out.push_back(m[1]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("pelto-office-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    sink_ = std::make_shared<MessageSink>();
    logger::SetDefault(logger::Logger(std::make_shared<logger::TextHandler>(sink_)));
  }
  void TearDown() override {
    logger::ResetDefault();
    ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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

  std::vector<std::string> Logged() { return sink_->Messages(); }

  std::filesystem::path dir_;
  std::shared_ptr<MessageSink> sink_;
};

inline Package PackageOf(const std::vector<testing::Entry>& entries) {
  auto package = Package::FromBytes(testing::Zip(entries));
  if (!package) ADD_FAILURE() << package.error().message();
  return *package;
}

}  // namespace pelto::office::markdown
