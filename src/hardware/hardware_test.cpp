/*
 * Checks the detection rules against simulated machines, and the text parsers directly with
 * literal input. A FakeMachine lays out files in a temporary folder and answers commands from a
 * table, and its system() is handed to the Detect functions in place of the real one. Files and
 * commands must be in place before the call that should see them. Expected numbers follow from the
 * fake's fixed count of 6 processors and from the file contents. Log lines are compared through a
 * LogCapture created before the call.
 */
#include "hardware/hardware.h"

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::hardware {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A machine as a folder tree plus a command table; records the commands it was asked for.
class FakeMachine {
 public:
  // Creates the parent folders first, because an ofstream does not create them. Writing the same
  // path again replaces the content.
  void File(const std::string& absolute, const std::string& content = "") {
    auto path = dir_.path() / fs::path(absolute).relative_path();
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  // Makes a folder with nothing in it, for tests where its existence alone matters.
  void Folder(const std::string& absolute) { fs::create_directories(dir_.path() / fs::path(absolute).relative_path()); }
  // A PCI display controller (class 0x030000) with the given ids.
  void Adapter(const std::string& slot, const std::string& vendor, const std::string& device,
               const std::string& cls = "0x030000") {
    // The newline imitates sysfs, whose values end in one, so the trimming in the detection code
    // is exercised as well.
    File("/sys/bus/pci/devices/" + slot + "/class", cls + "\n");
    File("/sys/bus/pci/devices/" + slot + "/vendor", vendor + "\n");
    File("/sys/bus/pci/devices/" + slot + "/device", device + "\n");
  }
  // A value stands for exit status 0 with that output; nullopt stands for a program that fails.
  void Command(const std::string& program, std::optional<std::string> output) { commands_[program] = output; }

  // The `run` callback holds `this`, so the returned System must not outlive the machine, nor may
  // the machine be moved meanwhile.
  System system() {
    return {.root = dir_.path(),
            .run = [this](const std::vector<std::string>& args) -> std::optional<std::string> {
              // Recorded before the lookup, so a command missing from the table still shows up in
              // ran().
              ran_.push_back(args.at(0));
              auto it = commands_.find(args.at(0));
              // An unregistered program behaves like one that cannot start.
              return it == commands_.end() ? std::nullopt : it->second;
            },
            .cpu_count = [] { return 6; }};
  }
  const std::vector<std::string>& ran() const { return ran_; }

 private:
  // Declared per machine, so two machines in one test do not see each other's files.
  testkit::TempDir dir_{"hardware"};
  std::map<std::string, std::optional<std::string>> commands_;
  std::vector<std::string> ran_;
};

TEST(HardwareSpecs, ReadsMemoryAndProcessorAndLogsThem) {
  FakeMachine m;
  // 17,179,869,184 bytes.
  m.File("/proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
  // The second processor has another model name and the first ends in a space, which checks that
  // the first entry wins and is trimmed.
  m.File("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7 \n"
                          "processor\t: 1\nmodel name\t: other\n");
  // Must exist before the detection call, which writes the line as it runs.
  testkit::LogCapture log;
  auto specs = DetectHardwareSpecs(m.system());
  EXPECT_EQ(specs.total_ram, 16);
  EXPECT_EQ(specs.available_ram, 12);
  EXPECT_EQ(specs.cpu, "Intel(R) Core(TM) i7");
  EXPECT_EQ(specs.cpu_cores, 6);
  EXPECT_EQ(specs.gpu_memory, 0);
  EXPECT_EQ(specs.gpu_model, "");
  // The GPU fields are empty and 0 because this function does not measure them; the text is
  // compared in full.
  EXPECT_THAT(log.messages(), ElementsAre("Detected hardware: RAM=16GB (available=12GB), CPU cores=6, GPU= (VRAM=0GB)"));
}

TEST(HardwareSpecs, UnreadableMachineLeavesZeroValues) {
  FakeMachine m;
  // The line is present but its value is not a number, so the total stays 0 and the share computed
  // from it is 0 too.
  m.File("/proc/meminfo", "MemTotal: lots\n");
  auto specs = DetectHardwareSpecs(m.system());
  EXPECT_EQ(specs.total_ram, 0);
  EXPECT_EQ(specs.available_ram, 0);
  EXPECT_EQ(specs.cpu, "");
}

TEST(HardwareSpecs, AvailableIsEightyPercentTruncated) {
  // The pair 30 and 24 is an exact product, guarding against a floating-point result just below 24
  // being cut to 23. A total of 1 gives 0.8, which truncates to 0.
  for (auto [total, available] : std::vector<std::pair<int64_t, int64_t>>{{16, 12}, {31, 24}, {7, 5}, {0, 0}, {1, 0}, {30, 24}}) {
    EXPECT_EQ(AvailableFromTotal(total), available) << total;
  }
}

TEST(HardwareSpecs, MemInfoParsing) {
  EXPECT_EQ(ParseMemInfoTotalBytes("MemTotal: 1024 kB"), 1048576);
  // In order: the wanted key is absent, the unit is not kB, and the number is negative.
  EXPECT_EQ(ParseMemInfoTotalBytes("MemFree: 1024 kB\n"), std::nullopt);
  EXPECT_EQ(ParseMemInfoTotalBytes("MemTotal: 1024 MB\n"), std::nullopt);
  EXPECT_EQ(ParseMemInfoTotalBytes("MemTotal: -5 kB\n"), std::nullopt);
}

TEST(HardwareSpecs, PhysicalCoresFromCpuInfoWithinTheLogicalOnes) {
  // Two sockets of two cores with two threads each: 4 cores, 8 processors.
  std::string two_sockets;
  // p / 4 picks the socket and (p / 2) % 2 the core, so processor 5 is socket 1, core 0. Core ids
  // repeat across sockets, and counting them without the socket would give 2 instead of 4.
  for (int p = 0; p < 8; ++p) {
    two_sockets += fmt::format("processor\t: {}\nphysical id\t: {}\ncore id\t\t: {}\n\n", p, p / 4, (p / 2) % 2);
  }
  EXPECT_EQ(CountPhysicalCores(two_sockets), 4);
  // A listing with processors but no core ids gives 0, the signal for DetectPhysicalCores to fall
  // back to the logical count.
  EXPECT_EQ(CountPhysicalCores("processor : 0\nmodel name : x\n"), 0);
  EXPECT_EQ(CountPhysicalCores(""), 0);

  struct Case {
    const char* name;
    // nullopt means the file is not created at all, unlike a file without core ids.
    std::optional<std::string> cpuinfo;
    int want;  // the fake machine lets the process use 6 logical processors
  };
  const Case cases[] = {
      {"cores counted once per socket", two_sockets, 4},
      {"no core ids: the logical count", "processor : 0\nprocessor : 1\n", 6},
      {"no cpuinfo: the logical count", std::nullopt, 6},
      {"never more than the process may use", [] {
         std::string many;
         // Twelve distinct cores on one socket, more than the 6 processors allowed, so the cap
         // decides the result.
         for (int c = 0; c < 12; ++c) many += fmt::format("physical id : 0\ncore id : {}\n", c);
         return many;
       }(), 6},
  };
  for (const Case& c : cases) {
    FakeMachine machine;
    if (c.cpuinfo) machine.File("/proc/cpuinfo", *c.cpuinfo);
    EXPECT_EQ(DetectPhysicalCores(machine.system()), c.want) << c.name;
  }
}

// The cases vary the process's group listing and the limit files it points to, while the host's
// free memory stays the same wherever it is given.
TEST(HardwareSpecs, AvailableMemoryIsTheSmallerOfMemInfoAndTheControlGroup) {
  const std::string meminfo = "MemTotal:       16384000 kB\nMemAvailable:    8192000 kB\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    int64_t want;
  };
  // 8192000 kB is 8388608000 bytes, the answer whenever the group sets no tighter bound.
  const int64_t host = 8192000LL * 1024;
  // The limited v2 group leaves 1073741824 - 73741824 = 1000000000 bytes, and the v1 group
  // 536870912 - 36870912 = 500000000. The v1 listing puts a cpu line first to show that it is
  // passed over. The v1 value without a limit lies above 2^62. A limit of 68719476736 with no
  // usage file counts as that much room, so the host's figure is the smaller.
  const Case cases[] = {
      {"no control group", {{"/proc/meminfo", meminfo}}, host},
      {"v2 group with a limit",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/app.slice\n"},
        {"/sys/fs/cgroup/app.slice/memory.max", "1073741824\n"}, {"/sys/fs/cgroup/app.slice/memory.current", "73741824\n"}},
       1000000000},
      {"v2 group without a limit",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/memory.max", "max\n"}},
       host},
      {"v2 group above the host's free memory",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/memory.max", "68719476736\n"}},
       host},
      {"v1 memory group",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "5:cpu,cpuacct:/x\n4:memory:/docker/ab\n"},
        {"/sys/fs/cgroup/memory/docker/ab/memory.limit_in_bytes", "536870912\n"},
        {"/sys/fs/cgroup/memory/docker/ab/memory.usage_in_bytes", "36870912\n"}},
       500000000},
      {"v1 without a limit",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "4:memory:/\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       host},
      {"usage above the limit leaves nothing",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/memory.max", "100\n"},
        {"/sys/fs/cgroup/memory.current", "200\n"}},
       0},
      {"nothing readable", {}, 0},
  };
  for (const Case& c : cases) {
    // A fresh machine per case keeps one case's group files from reaching the next.
    FakeMachine machine;
    for (const auto& [path, content] : c.files) machine.File(path, content);
    EXPECT_EQ(DetectAvailableMemoryBytes(machine.system()), c.want) << c.name;
  }
  // Surrounding space is accepted, but trailing letters such as "12k" make the whole value
  // unreadable.
  EXPECT_EQ(ParseCgroupBytes(" 42\n"), 42);
  EXPECT_EQ(ParseCgroupBytes("max"), std::nullopt);
  EXPECT_EQ(ParseCgroupBytes("-1"), std::nullopt);
  EXPECT_EQ(ParseCgroupBytes("12k"), std::nullopt);
}

TEST(HardwareCapabilities, FirstAdapterNotMadeByMicrosoftDecidesAlone) {
  FakeMachine m;
  m.Adapter("0000:00:02.0", "0x8086", "0x46a6");  // integrated, listed first
  m.Adapter("0000:01:00.0", "0x10de", "0x2684");
  // Registered so that a CUDA test would succeed if it ran; a false has_cuda therefore shows that
  // the vendor flag prevented it.
  m.Command("nvidia-smi", "ok");
  auto hw = DetectPlatformHardware(m.system());
  // The name comes from the ids, because no driver information file exists for this slot.
  EXPECT_EQ(hw.gpu, "Intel display adapter [8086:46a6]");
  EXPECT_TRUE(hw.is_intel);
  EXPECT_FALSE(hw.is_nvidia);
  EXPECT_FALSE(hw.has_cuda);
  EXPECT_THAT(m.ran(), IsEmpty()) << "CUDA is only tested for an NVIDIA adapter";
}

TEST(HardwareCapabilities, AdapterNamesAndSkippedDevices) {
  FakeMachine m;
  m.Adapter("0000:00:01.0", "0x1414", "0x5353");                // Hyper-V synthetic video
  // Its class starts with 0x02, so it is dropped before its vendor is looked at; otherwise Intel
  // would be chosen here.
  m.Adapter("0000:00:03.0", "0x8086", "0x1234", "0x020000");     // a network card
  m.Adapter("0000:02:00.0", "0x10de", "0x2684");
  // The folder name must equal the slot for the lookup to succeed. The tabs and spaces before the
  // model check the trimming.
  m.File("/proc/driver/nvidia/gpus/0000:02:00.0/information", "Model: \t\t NVIDIA GeForce RTX 4090\nIRQ: 1\n");
  EXPECT_EQ(DetectGPU(m.system()), "NVIDIA GeForce RTX 4090");

  FakeMachine only_microsoft;
  only_microsoft.Adapter("0000:00:01.0", "0x1414", "0x5353");
  auto hw = DetectPlatformHardware(only_microsoft.system());
  // The device is found but rejected by name, which ends in the same answer as having no adapters.
  // That text contains no vendor word, so no flag is set.
  EXPECT_EQ(hw.gpu, "Unknown GPU");
  EXPECT_FALSE(hw.is_nvidia || hw.is_amd || hw.is_intel);

  FakeMachine none;
  EXPECT_EQ(DetectGPU(none.system()), "Unknown GPU");
  // The upper-case C in the id comes out lower-case, while an unlisted vendor below keeps its ids
  // without a maker's name.
  EXPECT_EQ(AdapterNameFromPciIds("0x1002", "0x744C"), "AMD Radeon display adapter [1002:744c]");
  EXPECT_EQ(AdapterNameFromPciIds("0x1af4", "0x1050"), "display adapter [1af4:1050]");
}

TEST(HardwareCapabilities, VendorFlagsIgnoreLetterCase) {
  struct Case {
    std::string name;
    bool nvidia, amd, intel;
  };
  // The GeForce and gtx rows lack the word NVIDIA, so they depend on the product words. The last
  // row is DetectGPU's fallback text.
  for (const auto& c : std::vector<Case>{{"NVIDIA GEFORCE GTX 1080", true, false, false},
                                         {"GeForce RTX 3060", true, false, false},
                                         {"gtx 960m", true, false, false},
                                         {"AMD Radeon RX 7900", false, true, false},
                                         {"RADEON Pro", false, true, false},
                                         {"Intel(R) UHD Graphics", false, false, true},
                                         {"Unknown GPU", false, false, false}}) {
    // A new record per row, so a flag cannot be left over from the row before.
    PlatformHardware hw;
    SetVendorFlags(c.name, hw);
    EXPECT_EQ(hw.is_nvidia, c.nvidia) << c.name;
    EXPECT_EQ(hw.is_amd, c.amd) << c.name;
    EXPECT_EQ(hw.is_intel, c.intel) << c.name;
  }
}

TEST(HardwareCapabilities, CudaFromNvidiaSmiOrToolkitFolder) {
  FakeMachine smi;
  // Empty output still means success; only the exit status matters.
  smi.Command("nvidia-smi", "");
  EXPECT_TRUE(DetectCUDA(smi.system()));

  FakeMachine toolkit;
  toolkit.Command("nvidia-smi", std::nullopt);  // missing or failing
  toolkit.Folder("/usr/local/cuda");
  EXPECT_TRUE(DetectCUDA(toolkit.system()));
  // The toolkit folder gives the answer, yet the program was tried first and only once.
  EXPECT_THAT(toolkit.ran(), ElementsAre("nvidia-smi"));

  FakeMachine opt;
  opt.File("/opt/cuda");  // only its presence counts, not its kind
  EXPECT_TRUE(DetectCUDA(opt.system()));

  FakeMachine neither;
  EXPECT_FALSE(DetectCUDA(neither.system()));
}

TEST(HardwareCapabilities, VulkanManifestsDecideBeforeTheLoaderLibrary) {
  FakeMachine manifest;
  // The first folder searched does not exist here, so the search has to go on to the next one.
  manifest.File("/usr/share/vulkan/icd.d/nvidia_icd.json", "{}");
  EXPECT_TRUE(DetectVulkan(manifest.system()));

  // Like a registry key that exists but lists nothing: the loader library is not consulted.
  FakeMachine empty_folder;
  empty_folder.Folder("/etc/vulkan/icd.d");
  // The library is placed in both architectures' folders, so the test would fail on either build
  // if the loader were consulted.
  empty_folder.File("/usr/lib/x86_64-linux-gnu/libvulkan.so.1");
  empty_folder.File("/usr/lib/aarch64-linux-gnu/libvulkan.so.1");
  EXPECT_FALSE(DetectVulkan(empty_folder.system()));

  FakeMachine loader_only;
  // No manifest folder exists, which is the condition for asking for the library. /usr/lib is
  // searched on either architecture.
  loader_only.File("/usr/lib/libvulkan.so.1");
  EXPECT_TRUE(DetectVulkan(loader_only.system()));

  FakeMachine nothing;
  EXPECT_FALSE(DetectVulkan(nothing.system()));
}

TEST(HardwareCapabilities, OpenClAndAvx2) {
  FakeMachine m;
  // Asked before and after the file appears, which also shows that the first answer is not
  // remembered.
  EXPECT_FALSE(DetectOpenCL(m.system()));
  m.File("/usr/lib64/libOpenCL.so.1");
  EXPECT_TRUE(DetectOpenCL(m.system()));
  EXPECT_TRUE(DetectAVX2(m.system()));
}

TEST(HardwareCapabilities, RecordAndLogLine) {
  FakeMachine m;
  m.Adapter("0000:01:00.0", "0x10de", "0x2684");
  m.Command("nvidia-smi", "ok");
  // The manifest's content plays no part; its extension is what counts.
  m.File("/etc/vulkan/icd.d/a.json", "{}");
  testkit::LogCapture log;
  auto caps = DetectHardwareCapabilities(m.system());
  EXPECT_EQ(caps.os, BuildOS());
  EXPECT_EQ(caps.arch, BuildArch());
  EXPECT_TRUE(caps.has_nvidia && caps.has_cuda && caps.has_vulkan && caps.has_avx2);
  // OpenCL is false because this machine has no such library file, and the other vendors because
  // the name built from 10de says NVIDIA.
  EXPECT_FALSE(caps.has_amd || caps.has_intel || caps.has_opencl);
  EXPECT_THAT(log.messages(),
              ElementsAre(fmt::format("Hardware capabilities: OS={}, Arch={}, NVIDIA=true, CUDA=true, Vulkan=true",
                                      BuildOS(), BuildArch())));
}

TEST(WindowsOutputs, WmicValues) {
  // wmic ends lines with "\r\n" and surrounds them with blank ones. The "\r" must be trimmed, or
  // the number would not reach the end of its value.
  std::string memory = "\r\n\r\nTotalPhysicalMemory=17179869184\r\n\r\n";
  EXPECT_EQ(ParseWmicTotalMemory(memory), 17179869184);
  EXPECT_EQ(ParseWmicTotalMemory("TotalPhysicalMemory=abc\r\n"), std::nullopt);
  // A line that does not parse changes nothing.
  EXPECT_EQ(ParseWmicTotalMemory("TotalPhysicalMemory=1024\nTotalPhysicalMemory=x\n"), 1024);
  // The first of two Name lines is taken and loses its trailing spaces; the memory parser above
  // keeps the last valid line instead.
  EXPECT_EQ(ParseWmicValue("\r\nName=Intel(R) Core(TM) i9-13900K  \r\nName=second\r\n", "Name"),
            "Intel(R) Core(TM) i9-13900K");
  EXPECT_EQ(ParseWmicValue("Caption=x\r\n", "Name"), std::nullopt);
}

TEST(WindowsOutputs, AdapterListings) {
  // The empty name is kept at its place in the list, and choosing an adapter then skips it.
  auto wmic = ParseWmicAdapterNames("\r\nName=Microsoft Basic Display Adapter\r\n\r\nName=\r\nName=NVIDIA GeForce RTX 4070\r\n");
  EXPECT_THAT(wmic, ElementsAre("Microsoft Basic Display Adapter", "", "NVIDIA GeForce RTX 4070"));
  EXPECT_EQ(FirstNonMicrosoftAdapter(wmic), "NVIDIA GeForce RTX 4070");
  // The second line holds only spaces and becomes an empty name, so with the Microsoft entry
  // excluded nothing is left to choose.
  EXPECT_EQ(FirstNonMicrosoftAdapter(ParsePowerShellAdapterNames("Microsoft Remote Display Adapter\r\n  \r\n")),
            std::nullopt);
  // Letter case as written: only "Microsoft" excludes.
  EXPECT_EQ(FirstNonMicrosoftAdapter({"microsoft thing"}), "microsoft thing");
  EXPECT_TRUE(VulkanFromRegQuery("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Khronos\\Vulkan\\Drivers\r\n    C:\\x.json  REG_DWORD 0x0\r\n"));
  // Spaces and line ends alone count as blank, so a query that lists nothing means no Vulkan.
  EXPECT_FALSE(VulkanFromRegQuery(" \r\n\r\n"));
}

}  // namespace
}  // namespace pelto::hardware
