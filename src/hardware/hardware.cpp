/*
 * Turns what a Linux machine exposes in files and through one helper program into records of
 * memory, processor and accelerator support. The Detect functions fetch text below `System::root`
 * with Under and ReadFile and give it to parsers, which do no input or output and answer nullopt,
 * zero or an empty value when the text does not fit. On the accelerator path the adapter name
 * comes first, then the vendor flags read from it, then the interface tests, because the CUDA test
 * depends on the NVIDIA flag. Available memory and core counts combine two sources and take the
 * tighter one.
 */
#include "hardware/hardware.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "logger/logger.h"

namespace pelto::hardware {
namespace {

namespace fs = std::filesystem;

// Appending an absolute path with `/` would replace the root, so the leading slash is dropped
// first: root "/tmp/x" and "/proc/meminfo" give "/tmp/x/proc/meminfo".
fs::path Under(const System& system, const fs::path& absolute) { return system.root / absolute.relative_path(); }

// Copies until the stream ends instead of asking for a size, since files in /proc report a size of
// 0. An empty file gives an empty string, distinct from the nullopt of one that cannot be opened.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// "Exists" means the path can be examined; its kind does not matter.
bool Exists(const fs::path& path) {
  // The entry itself is examined without following a link, so a link whose target is missing still
  // counts. Any error reads as absent.
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes of 0x80 and
  // above, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The search respects letter case, so callers lower the text first and pass lower-case needles.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

// The views point into `text`, which must outlive them. A text with n newlines gives n + 1
// entries, so a final newline adds an empty one. A "\r" stays at the end of its line and is left
// for TrimSpace.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == text.npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Folders where the distribution keeps shared libraries for the program's architecture.
std::vector<fs::path> LibraryFolders() {
  std::string triple = BuildArch() == "arm64" ? "aarch64-linux-gnu" : "x86_64-linux-gnu";
  return {fs::path("/usr/lib") / triple, "/usr/lib64", "/usr/lib", "/lib" / fs::path(triple)};
}

// Tests for the exact file name only; the library is neither opened nor loaded.
bool LibraryPresent(const System& system, std::string_view name) {
  for (const auto& folder : LibraryFolders()) {
    if (Exists(Under(system, folder / name))) return true;
  }
  return false;
}

// The NVIDIA driver names its adapters by model; other adapters are named by their ids.
std::string PciAdapterName(const System& system, const fs::path& device) {
  // The driver's folder is named after the PCI slot, such as "0000:02:00.0", which is also the
  // last part of the device path.
  auto info = ReadFile(Under(system, fs::path("/proc/driver/nvidia/gpus") / device.filename() / "information"));
  if (info) {
    for (auto line : Lines(*info)) {
      if (line.starts_with("Model:")) {
        auto model = base::TrimSpace(line.substr(6));
        // A blank model does not count as a name; the ids below are used instead.
        if (!model.empty()) return std::string(model);
      }
    }
  }
  // `device` came from a directory listing that already lies below the root, so it must not pass
  // through Under again.
  auto vendor = ReadFile(device / "vendor").value_or("");
  auto id = ReadFile(device / "device").value_or("");
  return AdapterNameFromPciIds(base::TrimSpace(vendor), base::TrimSpace(id));
}

std::vector<std::string> PciDisplayAdapters(const System& system) {
  std::vector<fs::path> devices;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the list then stays
  // empty and DetectGPU reports "Unknown GPU".
  for (fs::directory_iterator it(Under(system, "/sys/bus/pci/devices"), ec), end; !ec && it != end; it.increment(ec)) {
    devices.push_back(it->path());
  }
  // Directory order is unspecified, and the first qualifying adapter decides the vendor flags.
  // Sorting by path makes that choice repeatable: slot 0000:00:02.0 comes before 0000:01:00.0.
  std::sort(devices.begin(), devices.end());
  std::vector<std::string> names;
  for (const auto& device : devices) {
    // PCI class 0x03xxxx: display controllers (VGA, 3D, other).
    auto cls = ReadFile(device / "class");
    if (!cls || !base::TrimSpace(*cls).starts_with("0x03")) continue;
    names.push_back(PciAdapterName(system, device));
  }
  return names;
}

// Start failure, a non-zero exit and a timeout all become nullopt, so callers need only test
// whether there is a value.
std::optional<std::string> RunReal(const std::vector<std::string>& args) {
  auto result = base::RunProcess(base::Ctx::Background(), {.args = args,
                                                           .output = base::ProcessOutput::Capture(),
                                                           .error_output = base::ProcessOutput::Discard(),
                                                           .limit = std::chrono::seconds(10)});
  if (!result || !result->Succeeded()) return std::nullopt;
  return std::move(result->output);
}

int CpuCountReal() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. The fallback may itself give 0, meaning unknown.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

const System& RealSystem() {
  // A local static is initialised once even when several threads arrive together, and the
  // reference stays valid for callers that use it as a default argument.
  static const System system{.root = "/", .run = RunReal, .cpu_count = CpuCountReal};
  return system;
}

// The cast drops the fraction: 31 * 0.8 = 24.8 becomes 24, and a total of 1 leaves 0.
int64_t AvailableFromTotal(int64_t total_gb) { return static_cast<int64_t>(static_cast<double>(total_gb) * 0.8); }

HardwareSpecs DetectHardwareSpecs(const System& system) {
  HardwareSpecs specs;
  // An empty std::function throws when called, so a System without this callback leaves the count
  // at 0.
  if (system.cpu_count) specs.cpu_cores = system.cpu_count();
  if (auto meminfo = ReadFile(Under(system, "/proc/meminfo"))) {
    // 16777216 kB is 2^34 bytes, and dividing by 2^30 gives 16. The division rounds down, so a
    // machine slightly below 16 GB reports 15.
    if (auto bytes = ParseMemInfoTotalBytes(*meminfo)) specs.total_ram = *bytes / (int64_t{1} << 30);
  }
  specs.available_ram = AvailableFromTotal(specs.total_ram);
  if (auto cpuinfo = ReadFile(Under(system, "/proc/cpuinfo"))) specs.cpu = ParseCpuInfoModelName(*cpuinfo);
  logger::Printf("Detected hardware: RAM={}GB (available={}GB), CPU cores={}, GPU={} (VRAM={}GB)", specs.total_ram,
                 specs.available_ram, specs.cpu_cores, specs.gpu_model, specs.gpu_memory);
  return specs;
}

std::string DetectGPU(const System& system) {
  return FirstNonMicrosoftAdapter(PciDisplayAdapters(system)).value_or("Unknown GPU");
}

bool DetectCUDA(const System& system) {
  // Having a value is enough, even an empty string, because it means the program exited with
  // status 0. The folders are consulted only when this fails.
  if (system.run && system.run({"nvidia-smi"})) return true;
  return Exists(Under(system, "/usr/local/cuda")) || Exists(Under(system, "/opt/cuda"));
}

bool DetectVulkan(const System& system) {
  // The loader's driver manifests play the part of the registered-drivers key: when one
  // of their folders exists, it alone answers.
  bool any_folder = false;
  for (const char* folder : {"/etc/vulkan/icd.d", "/usr/share/vulkan/icd.d", "/usr/local/share/vulkan/icd.d"}) {
    std::error_code ec;
    fs::directory_iterator it(Under(system, folder), ec);
    // A folder that cannot be opened counts as missing and does not set `any_folder`, so the
    // library test below stays reachable.
    if (ec) continue;
    any_folder = true;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // The name alone decides; the manifest is not opened.
      if (it->path().extension() == ".json") return true;
    }
  }
  if (any_folder) return false;
  return LibraryPresent(system, "libvulkan.so.1");
}

bool DetectOpenCL(const System& system) { return LibraryPresent(system, "libOpenCL.so.1"); }

bool DetectAVX2(const System&) { return true; }

PlatformHardware DetectPlatformHardware(const System& system) {
  PlatformHardware hw;
  hw.gpu = DetectGPU(system);
  // The flags must be set before the next line reads is_nvidia. Without an NVIDIA adapter the
  // short circuit skips DetectCUDA, so nvidia-smi is not started.
  SetVendorFlags(hw.gpu, hw);
  hw.has_cuda = hw.is_nvidia && DetectCUDA(system);
  hw.has_vulkan = DetectVulkan(system);
  hw.has_opencl = DetectOpenCL(system);
  hw.has_avx2 = DetectAVX2(system);
  return hw;
}

HardwareCapabilities DetectHardwareCapabilities(const System& system) {
  auto caps = CapabilitiesFrom(DetectPlatformHardware(system), BuildOS(), BuildArch());
  logger::Printf("Hardware capabilities: OS={}, Arch={}, NVIDIA={}, CUDA={}, Vulkan={}", caps.os, caps.arch,
                 caps.has_nvidia, caps.has_cuda, caps.has_vulkan);
  return caps;
}

std::optional<std::string> FirstNonMicrosoftAdapter(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto trimmed = base::TrimSpace(name);
    // Names built by AdapterNameFromPciIds carry "Microsoft" for vendor 1414, so this test drops
    // those devices as well as ones named by Windows listings.
    if (!trimmed.empty() && trimmed.find("Microsoft") == std::string_view::npos) return std::string(trimmed);
  }
  return std::nullopt;
}

// Overwrites all three flags, so earlier values in `hw` do not survive. Product names count too:
// "gtx 960m" sets is_nvidia although the maker is not named.
void SetVendorFlags(std::string_view gpu, PlatformHardware& hw) {
  auto lower = Lower(gpu);
  hw.is_nvidia = ContainsAny(lower, {"nvidia", "geforce", "rtx", "gtx"});
  hw.is_amd = ContainsAny(lower, {"amd", "radeon"});
  hw.is_intel = ContainsAny(lower, {"intel"});
}

HardwareCapabilities CapabilitiesFrom(const PlatformHardware& hw, std::string os, std::string arch) {
  return {.os = std::move(os),
          .arch = std::move(arch),
          .has_nvidia = hw.is_nvidia,
          .has_amd = hw.is_amd,
          .has_intel = hw.is_intel,
          .has_cuda = hw.has_cuda,
          .has_vulkan = hw.has_vulkan,
          .has_opencl = hw.has_opencl,
          .has_avx2 = hw.has_avx2};
}

std::string BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

namespace {

// The first line that starts with `key` decides; if it is malformed the answer is nullopt and
// later lines are not tried. `key` includes the colon, so a longer field name cannot match.
std::optional<int64_t> MemInfoBytes(std::string_view meminfo, std::string_view key) {
  for (auto line : Lines(meminfo)) {
    if (!line.starts_with(key)) continue;
    auto rest = base::TrimSpace(line.substr(key.size()));
    int64_t kib = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc() || kib < 0) return std::nullopt;
    // from_chars stops after the digits, so what remains up to the end of the line is the unit.
    // "1024 kB" gives 1048576, while "1024 MB" is refused instead of being scaled wrongly.
    auto unit = base::TrimSpace(std::string_view(end, rest.data() + rest.size() - end));
    if (unit != "kB") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

// Returns -1 for text that is not wholly a number, which suits only callers that treat negative
// values as unreadable. "12k" fails because the digits end before the text does.
int64_t ParseInt(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return v;
}

// What the control group leaves: its limit less its usage; nullopt without a limit.
std::optional<int64_t> CgroupRoom(const System& system) {
  auto groups = ReadFile(Under(system, "/proc/self/cgroup"));
  if (!groups) return std::nullopt;
  for (auto line : Lines(*groups)) {
    // "0::/path" (v2) or "4:memory:/path" (v1).
    auto first = line.find(':');
    // In "4:memory:/docker/ab" the colons are at 1 and 8, so the controllers are the 6 characters
    // between them. In "0::/path" they are adjacent and the controller list is empty. Later colons
    // stay part of the group path.
    auto second = first == line.npos ? line.npos : line.find(':', first + 1);
    if (second == line.npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string group(base::TrimSpace(line.substr(second + 1)));
    fs::path limit_file, usage_file;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      limit_file = "/sys/fs/cgroup" + group + "/memory.max";
      usage_file = "/sys/fs/cgroup" + group + "/memory.current";
    } else if (controllers == "memory" || controllers.find("memory,") == 0 ||
               controllers.find(",memory") != controllers.npos) {
      limit_file = "/sys/fs/cgroup/memory" + group + "/memory.limit_in_bytes";
      usage_file = "/sys/fs/cgroup/memory" + group + "/memory.usage_in_bytes";
    } else {
      continue;
    }
    auto limit_text = ReadFile(Under(system, limit_file));
    auto limit = limit_text ? ParseCgroupBytes(*limit_text) : std::nullopt;
    // A group without a readable limit does not end the search, since a memory line of the other
    // version may follow.
    if (!limit) continue;
    auto usage_text = ReadFile(Under(system, usage_file));
    auto usage = usage_text ? ParseCgroupBytes(*usage_text) : std::nullopt;
    // Missing usage counts as 0, leaving the whole limit. Usage can exceed the limit, and clamping
    // keeps the room from turning negative: 100 less 200 gives 0.
    return std::max<int64_t>(0, *limit - usage.value_or(0));
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> ParseMemInfoTotalBytes(std::string_view meminfo) { return MemInfoBytes(meminfo, "MemTotal:"); }

std::optional<int64_t> ParseMemInfoAvailableBytes(std::string_view meminfo) {
  return MemInfoBytes(meminfo, "MemAvailable:");
}

std::optional<int64_t> ParseCgroupBytes(std::string_view text) {
  int64_t v = ParseInt(text);
  // The word "max" arrives here as -1 from ParseInt, so one check covers it, negative numbers and
  // unreadable text.
  if (v < 0 || v >= (int64_t{1} << 62)) return std::nullopt;
  return v;
}

int CountPhysicalCores(std::string_view cpuinfo) {
  std::vector<std::pair<std::string, std::string>> cores;
  std::string physical;
  for (auto line : Lines(cpuinfo)) {
    auto colon = line.find(':');
    if (colon == line.npos) continue;
    auto key = base::TrimSpace(line.substr(0, colon));
    auto value = std::string(base::TrimSpace(line.substr(colon + 1)));
    // A new processor block must not inherit the socket of the previous one. The "physical id"
    // line has to come before "core id" in a block, as the pair is stored when the latter is met.
    if (key == "processor") physical.clear();
    if (key == "physical id") physical = value;
    if (key == "core id") cores.emplace_back(physical, value);
  }
  // unique removes only neighbouring duplicates, so the pairs are sorted first. Two threads of one
  // core give the same pair and count once.
  std::sort(cores.begin(), cores.end());
  return static_cast<int>(std::unique(cores.begin(), cores.end()) - cores.begin());
}

int DetectPhysicalCores(const System& system) {
  int logical = system.cpu_count ? system.cpu_count() : 0;
  int physical = 0;
  if (auto cpuinfo = ReadFile(Under(system, "/proc/cpuinfo"))) physical = CountPhysicalCores(*cpuinfo);
  if (physical == 0) physical = logical;
  // A logical count of 0 means unknown and must not cap the result. With 12 cores listed and 6
  // processors allowed, the answer is 6.
  if (logical > 0) physical = std::min(physical, logical);
  return std::max(1, physical);
}

int64_t DetectAvailableMemoryBytes(const System& system) {
  std::optional<int64_t> available;
  if (auto meminfo = ReadFile(Under(system, "/proc/meminfo"))) available = ParseMemInfoAvailableBytes(*meminfo);
  // Either source can answer alone; with both, the smaller wins, because a group's limit may lie
  // above what the host has free.
  if (auto room = CgroupRoom(system)) available = available ? std::min(*available, *room) : *room;
  return available.value_or(0);
}

std::string ParseCpuInfoModelName(std::string_view cpuinfo) {
  for (auto line : Lines(cpuinfo)) {
    // Splitting at the first colon keeps any later colon in the name, and trimming the key removes
    // the tab that precedes the colon.
    auto colon = line.find(':');
    if (colon == line.npos || base::TrimSpace(line.substr(0, colon)) != "model name") continue;
    return std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return {};
}

std::string AdapterNameFromPciIds(std::string_view vendor, std::string_view device) {
  // Drops the prefix and lowers the digits so that ids compare and print in one form: "0x744C"
  // becomes "744c".
  auto strip = [](std::string_view id) {
    if (id.starts_with("0x") || id.starts_with("0X")) id.remove_prefix(2);
    return Lower(id);
  };
  auto v = strip(vendor);
  // These words feed later steps: SetVendorFlags finds the vendor in them, and
  // FirstNonMicrosoftAdapter skips the last one. Other vendors get no maker prefix.
  std::string maker = v == "10de" ? "NVIDIA" : v == "1002" ? "AMD Radeon" : v == "8086" ? "Intel" : v == "1414" ? "Microsoft" : "";
  return fmt::format("{}{}display adapter [{}:{}]", maker, maker.empty() ? "" : " ", v, strip(device));
}

std::optional<std::string> ParseWmicValue(std::string_view output, std::string_view key) {
  for (auto line : Lines(output)) {
    // The size check comes first so that indexing at key.size() stays inside the line. Requiring
    // "=" there stops "Name" from matching a longer key.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(base::TrimSpace(line.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

std::optional<int64_t> ParseWmicTotalMemory(std::string_view output) {
  std::optional<int64_t> bytes;
  constexpr std::string_view kKey = "TotalPhysicalMemory=";
  for (auto line : Lines(output)) {
    if (!line.starts_with(kKey)) continue;
    auto value = base::TrimSpace(line.substr(kKey.size()));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Only a value that is a number to its last character replaces the earlier result, so "1024"
    // followed by "x" still gives 1024.
    if (ec == std::errc() && end == value.data() + value.size()) bytes = n;
  }
  return bytes;
}

std::vector<std::string> ParseWmicAdapterNames(std::string_view output) {
  std::vector<std::string> names;
  for (auto line : Lines(output)) {
    // Empty values are kept in the list; FirstNonMicrosoftAdapter passes over them.
    if (line.starts_with("Name=")) names.emplace_back(base::TrimSpace(line.substr(5)));
  }
  return names;
}

std::vector<std::string> ParsePowerShellAdapterNames(std::string_view output) {
  std::vector<std::string> names;
  for (auto line : Lines(output)) names.emplace_back(base::TrimSpace(line));
  return names;
}

bool VulkanFromRegQuery(std::string_view output) { return !base::TrimSpace(output).empty(); }

}  // namespace pelto::hardware
