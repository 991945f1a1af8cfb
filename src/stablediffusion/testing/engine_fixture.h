// What the engine's tests share: an engine over a fresh data folder, a clock the test
// sets, the fake release API, download host and model hub, and archive builders.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stablediffusion/engine.h"
#include "tarvik/tarvik.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"
#include "unpack/testing/archive_writer.h"

namespace pelto::stablediffusion {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using unpack::testing::ArchiveEntry;

inline std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string Sha256Hex(const std::string& bytes) {
  auto h = tarvik::NewSHA256();
  h->Write(bytes);
  std::string out;
  for (unsigned char c : h->Sum()) out += fmt::format("{:02x}", c);
  return out;
}

inline unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A clock the test sets. Long waits (the retry) are recorded and pass at once; short ones
// (progress ticks) are real waits on the context, so they end when the download does.
class FakeTime final : public base::TimeSource {
 public:
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override {
    if (d < 1s) return ctx.Sleep(d);
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    if (ctx.done()) return base::Fail(*ctx.err());
    return base::Ok();
  }
  void Set(base::WallTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  base::WallTime now_ = std::chrono::system_clock::now();
  mutable std::vector<base::Duration> waits_;
};

inline constexpr std::string_view kLinuxAsset = "sd-master-abc1234-bin-Linux-Ubuntu-24.04-x86_64.zip";

// The program in the test archives: writes its search path and library path to the file
// named by its first argument.
inline constexpr std::string_view kScript = "#!/bin/sh\nprintf '%s\\n%s\\n' \"$PATH\" \"$LD_LIBRARY_PATH\" > \"$1\"\n";

class EngineTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path bin() const { return data() / "libraries" / "stable-diffusion" / "bin"; }
  fs::path metadata() const { return data() / "libraries" / "stable-diffusion" / "metadata"; }
  fs::path models() const { return data() / "models"; }

  EngineOptions Options() {
    return EngineOptions{.binary_path = bin().string(),
                         .checksums_path = (data() / "libraries" / "stable-diffusion" / "checksums").string(),
                         .metadata_path = metadata().string(),
                         .models_path = models().string(),
                         .api_url = api_.Url(),
                         .download_url = downloads_.Url(),
                         .owner = "sd-owner",
                         .hub_url = hub_.Url(),
                         .digests = digests_,
                         .stall_limit = 10s,
                         .time = &time_,
                         .tasks = &tasks_};
  }
  std::shared_ptr<StableDiffusion> Engine() { return NewEngine(Options()); }

  // An archive written by the test, its bytes.
  std::string Archive(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    const auto file = dir_ / "archives" / name;
    fs::create_directories(file.parent_path());
    auto written = unpack::testing::WriteArchive(file, entries);
    EXPECT_TRUE(written) << written.error().message();
    return Read(file);
  }

  // The release API answers with one release holding `asset`, served by the download host.
  void ServeRelease(const std::string& tag, const std::string& asset, const std::string& bytes) {
    base::Json release = {{"tag_name", tag},
                          {"name", "Build " + tag},
                          {"body", "notes"},
                          {"assets", base::Json::array({{{"name", asset},
                                                         {"browser_download_url", downloads_.Url("/dl/" + asset)},
                                                         {"size", bytes.size()}}})},
                          {"html_url", "http://web/" + tag}};
    api_.Script("GET", "/repos/sd-owner/stable-diffusion.cpp/releases/latest", {testkit::Reply{.body = release.dump()}});
    downloads_.Script("HEAD", "/dl/" + asset, {testkit::Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = bytes}});
    downloads_.Script("GET", "/dl/" + asset, {testkit::Reply{.content_type = "application/zip", .body = bytes}});
  }

  // The recommended model on the hub, `size` bytes.
  std::string ServeModel(size_t size) {
    const std::string path = "/gpustack/stable-diffusion-v2-1-turbo-GGUF/resolve/main/stable-diffusion-v2-1-turbo-Q8_0.gguf";
    std::string model(size, 'm');
    hub_.Script("HEAD", path, {testkit::Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = model}});
    hub_.Script("GET", path, {testkit::Reply{.content_type = "application/octet-stream", .body = model}});
    return path;
  }

  // The archive with the program and a library, its digest pinned.
  std::string PinnedArchive() {
    auto bytes = Archive(std::string(kLinuxAsset), {{.name = "build/bin/sd", .content = std::string(kScript), .mode = 0644},
                                                    {.name = "build/lib/libstable-diffusion.so", .content = "ELF"},
                                                    {.name = "build/README.md", .content = "read me"}});
    digests_[std::string(kLinuxAsset)] = Sha256Hex(bytes);
    return bytes;
  }

  std::vector<std::string> Entries(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testkit::TempDir dir_{"sdengine"};
  testkit::LogCapture log_;
  FakeTime time_;
  testkit::FakeServer api_;
  testkit::FakeServer downloads_{testkit::FakeServer::Options{.host = "127.0.0.2"}};
  testkit::FakeServer hub_;
  std::map<std::string, std::string> digests_;
  // Declared last: its tasks end before the fakes they talk to.
  base::TaskGroup tasks_;
};

}  // namespace pelto::stablediffusion
