// What the machine can carry: memory, processor and the accelerator interfaces that
// decide which runtime build to install and which model sizes to fetch.
//
// Nothing is cached: every call queries again. Detection never fails; what cannot be
// learned keeps its zero value. On Linux the facts come from /proc, /sys, the driver and
// library files and nvidia-smi, all read through a `System` so that tests hand in a
// folder tree and a command runner instead of the real machine.
//
// The Windows forms of the queries (wmic, PowerShell, reg) are kept as pure parsers of
// their output, so the rules that turn that output into the records are checked here too.
//
// Every function is safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::hardware {

struct HardwareSpecs {
  int64_t total_ram = 0;      // whole GB (bytes / 2^30, rounded down); 0 when unknown
  int64_t available_ram = 0;  // 80 % of total_ram, truncated: a budget for model sizes
  std::string cpu{};         // processor name; empty when unknown
  int cpu_cores = 0;          // logical processors this process may use
  int64_t gpu_memory = 0;     // GB; not measured
  std::string gpu_model{};    // not measured
};

// The display adapter and interfaces of the machine (the first adapter decides alone).
struct PlatformHardware {
  std::string gpu{};
  bool is_nvidia = false;
  bool is_amd = false;
  bool is_intel = false;
  bool has_cuda = false;
  bool has_vulkan = false;
  bool has_opencl = false;
  bool has_avx2 = false;
};

struct HardwareCapabilities {
  std::string os{};    // the system the program was built for: "linux", "windows", "darwin"
  std::string arch{};  // "amd64" or "arm64"
  bool has_nvidia = false;
  bool has_amd = false;
  bool has_intel = false;
  bool has_cuda = false;
  bool has_vulkan = false;
  bool has_opencl = false;
  bool has_avx2 = false;
};

// The machine as detection sees it. Absolute paths of the queries are read below `root`.
struct System {
  std::filesystem::path root = "/";
  // Runs a program (looked up on PATH) and returns its standard output when it exits with
  // status 0; nullopt when it cannot start, fails or overruns its time limit.
  std::function<std::optional<std::string>(const std::vector<std::string>& args)> run{};
  // Logical processors available to the process.
  std::function<int()> cpu_count{};
};

// The real machine: root "/", programs run with a 10 s limit, the process's cpu affinity.
const System& RealSystem();

// Memory and processor. Logs "Detected hardware: RAM=...".
HardwareSpecs DetectHardwareSpecs(const System& system = RealSystem());

// Processor cores: the distinct ("physical id", "core id") pairs of /proc/cpuinfo, never
// more than the logical processors this process may use; that logical count when cpuinfo
// names no cores (some ARM kernels). At least 1.
int DetectPhysicalCores(const System& system = RealSystem());

// Bytes of memory this process may still take: MemAvailable of /proc/meminfo, or less
// where the process's control group (v2 "memory.max" less "memory.current", or v1
// "memory.limit_in_bytes" less "memory.usage_in_bytes") leaves less. A container's limit
// is invisible in /proc/meminfo, which shows the host. 0 when nothing can be read.
int64_t DetectAvailableMemoryBytes(const System& system = RealSystem());

// Adapter, vendor flags and interface tests. Logs "Hardware capabilities: ...".
HardwareCapabilities DetectHardwareCapabilities(const System& system = RealSystem());
PlatformHardware DetectPlatformHardware(const System& system = RealSystem());

// The single tests, each on its own.
std::string DetectGPU(const System& system);  // "Unknown GPU" when no adapter qualifies
bool DetectCUDA(const System& system);
bool DetectVulkan(const System& system);
bool DetectOpenCL(const System& system);
bool DetectAVX2(const System& system);

// --- the rules, as pure functions ---

// available_ram from total_ram: 16 gives 12, 31 gives 24, 7 gives 5.
int64_t AvailableFromTotal(int64_t total_gb);
// The first adapter name that is not empty and not made by Microsoft (letter case as
// written), after trimming; nullopt when none.
std::optional<std::string> FirstNonMicrosoftAdapter(const std::vector<std::string>& names);
// Sets is_nvidia, is_amd and is_intel from the adapter name, ignoring letter case.
void SetVendorFlags(std::string_view gpu, PlatformHardware& hw);
HardwareCapabilities CapabilitiesFrom(const PlatformHardware& hw, std::string os, std::string arch);
// The operating system and architecture the program was built for.
std::string BuildOS();
std::string BuildArch();

// Linux readings.
// Total memory in bytes from /proc/meminfo ("MemTotal:  16384 kB"); nullopt when absent.
std::optional<int64_t> ParseMemInfoTotalBytes(std::string_view meminfo);
// MemAvailable of /proc/meminfo in bytes; nullopt when absent.
std::optional<int64_t> ParseMemInfoAvailableBytes(std::string_view meminfo);
// A control group's byte count ("memory.max", "memory.current", v1's files); nullopt for
// "max", for v1's "no limit" (a value of 2^62 or more) and for anything unreadable.
std::optional<int64_t> ParseCgroupBytes(std::string_view text);
// The distinct ("physical id", "core id") pairs of /proc/cpuinfo; 0 when it names none.
int CountPhysicalCores(std::string_view cpuinfo);
// The first "model name" of /proc/cpuinfo; empty when none.
std::string ParseCpuInfoModelName(std::string_view cpuinfo);
// A display adapter's name from its PCI vendor and device ids ("0x10de", "0x2684").
std::string AdapterNameFromPciIds(std::string_view vendor, std::string_view device);

// Windows outputs.
// The value of the first "Key=value" line of `wmic ... /value` output, trimmed.
std::optional<std::string> ParseWmicValue(std::string_view output, std::string_view key);
// Total memory in bytes from wmic's TotalPhysicalMemory lines: the last line that parses.
std::optional<int64_t> ParseWmicTotalMemory(std::string_view output);
// Every "Name=" value of wmic's video controller listing, in order.
std::vector<std::string> ParseWmicAdapterNames(std::string_view output);
// The lines of PowerShell's adapter listing, in order.
std::vector<std::string> ParsePowerShellAdapterNames(std::string_view output);
// The Vulkan answer from a successful `reg query` of the drivers key: output not blank.
bool VulkanFromRegQuery(std::string_view output);

}  // namespace pelto::hardware
