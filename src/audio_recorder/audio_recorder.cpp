/*
 * Drives an external ffmpeg process as the recorder and keeps the state of the one recording that
 * may run at a time. InitializeTools stores the names from FindTools, StartRecording walks that
 * list through StartTool until a process launches, and StopRecording or CancelRecording ends that
 * process. All of this meets in State, whose fields are read and written under its lock. Until
 * InitializeTools has stored a non-empty list, StartRecording refuses. A tool's name is more than
 * a label: StartTool works out from it which program to run.
 */
#include "audio_recorder/audio_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/task.h"
#include "binder/binder.h"
#include "logger/logger.h"

namespace pelto::audio_recorder {
namespace {

namespace fs = std::filesystem;

// This name also begins with kPathPrefix, so StartTool has to compare against it before it tries
// the prefix.
constexpr std::string_view kLocalTool = "ffmpeg-local";
constexpr std::string_view kPathPrefix = "ffmpeg-";

// A variable that is set but empty counts as unset and yields the fallback.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

std::string ListText(const std::vector<std::string>& tools) { return fmt::format("[{}]", fmt::join(tools, " ")); }

}  // namespace

// While recording is false, process is null and both paths are empty. StartRecording fills all
// four together after a launch, and a stop or cancel resets them before releasing the lock.
struct AudioRecorderService::State {
  base::Mutex mu;
  base::EventSink* app PELTO_GUARDED_BY(mu) = nullptr;
  bool recording PELTO_GUARDED_BY(mu) = false;
  // StartRecording takes a null here after its loop to mean that no tool launched, so each way of
  // ending a recording must reset it.
  std::unique_ptr<base::Child> process PELTO_GUARDED_BY(mu);
  std::string output_path PELTO_GUARDED_BY(mu);
  std::string folder PELTO_GUARDED_BY(mu);  // the running recording's private folder
  std::vector<std::string> tools PELTO_GUARDED_BY(mu);

  // The sink runs with the lock held, so other calls on the service wait until it returns.
  void Emit(std::string_view name, std::string_view payload) const PELTO_REQUIRES(mu) {
    if (app != nullptr) app->Emit(name, payload);
  }

  // Removal errors are dropped and the paths are cleared regardless, so a file that cannot be
  // deleted does not keep the service from becoming idle.
  void RemoveRecording() PELTO_REQUIRES(mu) {
    std::error_code ec;
    if (!output_path.empty()) fs::remove(output_path, ec);
    if (!folder.empty()) fs::remove_all(folder, ec);
    output_path.clear();
    folder.clear();
  }
};

std::shared_ptr<AudioRecorderService> AudioRecorderService::New(RecorderOptions options) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  std::shared_ptr<AudioRecorderService> s(new AudioRecorderService(std::move(options)));
  if (s->options_.tasks != nullptr) {
    // The task holds the service, so it may end after start-up has dropped its own hold.
    s->options_.tasks->Go("audio-recorder-tools", [s](const base::Ctx& ctx) { s->InitializeTools(ctx); });
  }
  return s;
}

AudioRecorderService::AudioRecorderService(RecorderOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {}

// Defined here because destroying the unique_ptr needs State to be a complete type, and the header
// only declares it.
AudioRecorderService::~AudioRecorderService() = default;

void AudioRecorderService::SetApp(base::EventSink* app) {
  base::MutexLock lock(state_->mu);
  state_->app = app;
}

// Flushes after each text so a progress line shows while the stop is still waiting.
void AudioRecorderService::Print(std::string_view text) const {
  std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
  out << text;
  out.flush();
}

// Needs no lock, since it reads only the constant options and the file system. With ffmpeg on the
// search path and at /usr/bin/ffmpeg the result is "ffmpeg", "ffmpeg-/usr/bin/ffmpeg", so one
// program can be listed twice.
std::vector<std::string> AudioRecorderService::FindTools() const {
  std::vector<std::string> tools;
  // A search path that is present but empty is used as it is; only an absent one falls back to
  // PATH. The home folder below differs, as there an empty string means HOME.
  const std::string search = options_.search_path ? *options_.search_path : EnvOr("PATH", "");
  if (base::FindProgram("ffmpeg", search)) tools.emplace_back("ffmpeg");
  for (const auto& place : options_.fixed_places) {
    std::error_code ec;
    // Only existence is tested. A file that cannot be run is listed too, and StartRecording passes
    // over it when its launch fails. The error code makes an unreadable place count as absent
    // instead of throwing.
    if (fs::exists(place, ec)) {
      tools.push_back(std::string(kPathPrefix) + place);
      break;
    }
  }
  const std::string home = options_.home.empty() ? EnvOr("HOME", "") : options_.home;
  std::error_code ec;
  if (!home.empty() && fs::exists(fs::path(home) / ".local" / "bin" / "ffmpeg", ec)) tools.emplace_back(kLocalTool);
  return tools;
}

base::Status AudioRecorderService::InstallTool() const {
  logger::Printf("🔧 ffmpeg not found, attempting auto-installation...");
  // No package manager is looked for or run: they need administrator rights and are
  // not this program's to start. The user installs ffmpeg from the system's packages.
  return base::Fail(
      "no supported package manager found (winget or chocolatey). Please install ffmpeg manually from: " +
      options_.download_page);
}

void AudioRecorderService::InitializeTools(const base::Ctx&) {
  std::vector<std::string> tools = FindTools();
  {
    // The search is done before the lock is taken, so slow file access does not hold up other
    // calls.
    base::MutexLock lock(state_->mu);
    state_->tools = tools;
  }
  if (!tools.empty()) {
    logger::Printf("✅ Audio recording ready with tools: {}", ListText(tools));
    return;
  }
  logger::Printf("⚠️  No recording tools found, attempting auto-installation...");
  if (auto st = InstallTool(); !st) {
    logger::Printf("⚠️  Failed to auto-install recording tool: {}", st.error().message());
    logger::Printf("   Audio recording will not be available until tool is installed");
    return;
  }
  tools = FindTools();
  {
    base::MutexLock lock(state_->mu);
    state_->tools = tools;
  }
  if (!tools.empty()) {
    logger::Printf("✅ Audio recording ready with tools: {}", ListText(tools));
  } else {
    logger::Printf("⚠️  Recording tool installation verification failed");
  }
}

// Turns a name from FindTools back into a program and launches it. The program is located anew on
// each start, so one removed since the search shows up here as an error and the caller can go on
// to the next name.
base::Result<base::Child> AudioRecorderService::StartTool(const std::string& tool, const std::string& output) const {
  std::string program;
  if (tool == "ffmpeg") {
    const std::string search = options_.search_path ? *options_.search_path : EnvOr("PATH", "");
    auto found = base::FindProgram("ffmpeg", search);
    if (!found) return base::Fail(base::Errorf("failed to start recording with {}: {}", tool, base::Error("ffmpeg: not found on the search path")));
    program = *found;
  } else if (tool == kLocalTool) {
    const std::string home = options_.home.empty() ? EnvOr("HOME", "") : options_.home;
    program = (fs::path(home) / ".local" / "bin" / "ffmpeg").string();
  } else if (tool.size() >= 8 && tool.starts_with(kPathPrefix)) {
    // The length test asks for at least one character after the seven of the prefix.
    // "ffmpeg-/usr/bin/ffmpeg" gives "/usr/bin/ffmpeg", while a bare "ffmpeg-" is rejected as
    // unsupported.
    program = tool.substr(kPathPrefix.size());
  } else {
    return base::Fail(fmt::format("unsupported recording tool: {}", tool));
  }
  // A background context: the recording outlives the page call that starts it. Nothing
  // reads ffmpeg's output, so it is discarded rather than left to fill a pipe.
  auto child = base::Child::Start(base::Ctx::Background(),
                                  {.args = {program, "-f", options_.input_format, "-i", options_.device, "-ar", "16000",
                                            "-ac", "1", "-c:a", "pcm_s16le", output},
                                   .output = base::ProcessOutput::Discard(),
                                   .error_output = base::ProcessOutput::Discard()});
  if (!child) return base::Fail(base::Errorf("failed to start recording with {}: {}", tool, child.error()));
  return std::move(*child);
}

// Both refusals come before the folder is made, so they leave nothing on disk. Success means that
// a process was launched, not that it captures sound: a tool that exits straight away still counts
// as started, and the trouble appears only in StopRecording's file check.
base::Result<std::string> AudioRecorderService::StartRecording(const base::Ctx&) {
  State& s = *state_;
  base::MutexLock lock(s.mu);
  if (s.recording) return base::Fail("already recording");
  if (s.tools.empty()) return base::Fail("no recording tools available. Please install one of the supported tools");

  std::string folder = (options_.temp_dir.empty() ? base::TempFolder() : options_.temp_dir) + "/pelto-recording-XXXXXX";
  // mkdtemp replaces the X characters inside the string itself, so the file's path can be built
  // only afterwards.
  if (::mkdtemp(folder.data()) == nullptr) {
    return base::Fail(base::Errorf("failed to create recording folder: {}", base::Error(std::strerror(errno))));
  }
  const std::string path = fmt::format("{}/recording_{}.wav", folder, ::getpid());

  std::optional<base::Error> last;
  for (const auto& tool : s.tools) {
    auto child = StartTool(tool, path);
    if (!child) {
      logger::Printf("Failed to start recording with {}: {}", tool, child.error().message());
      last = child.error();
      continue;
    }
    logger::Printf("Started recording with {}", tool);
    s.process = std::make_unique<base::Child>(std::move(*child));
    break;
  }
  // The tool list was not empty, so a null process means that each attempt failed and last holds
  // an error. State does not know the folder yet, so it has to be removed here.
  if (!s.process) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return base::Fail(base::Errorf("failed to start recording with any available tool: {}", *last));
  }
  s.output_path = path;
  s.folder = std::move(folder);
  s.recording = true;
  s.Emit("audio:recording:started", base::Dump(base::Json(path)));
  return path;
}

base::Result<std::string> AudioRecorderService::StopRecording() {
  State& s = *state_;
  base::MutexLock lock(s.mu);
  if (!s.recording) return base::Fail("not recording");
  // Copied because the field is cleared before the file checks, which still need the path.
  const std::string path = s.output_path;
  const base::TimeSource& clock = options_.clock != nullptr ? *options_.clock : base::SystemTime();
  if (s.process) {
    // The interrupt, not a kill: ffmpeg then writes the WAV header's final sizes.
    s.process->Signal(SIGINT);
    if (auto done = s.process->WaitFor(options_.stop_wait)) {
      // A bad exit is only printed. Whether the stop succeeds depends on the file checks below.
      if (!done->Succeeded()) Print(fmt::format("Recording process finished with error: {}\n", done->Check("ffmpeg").error().message()));
    } else {
      Print("Recording process timeout, force killing\n");
      s.process->Stop();
      (void)s.process->Wait();
    }
    s.process.reset();
  }
  // Reset ahead of the file checks, so a stop that fails on a missing file still leaves the
  // service ready for a new start.
  s.recording = false;
  s.output_path.clear();
  s.folder.clear();  // the stopped recording stays for its caller
  Print(fmt::format("Waiting for recording file: {}\n", path));

  for (int check = 1;; ++check) {
    struct stat st {};
    const int rc = ::stat(path.c_str(), &st);
    // Saved at once, since later library calls may overwrite errno before the message is built.
    const int err = errno;
    // Any content is enough, so a file holding just a WAV header passes.
    if (rc == 0 && st.st_size > 0) {
      Print(fmt::format("Recording file ready: {} (size: {} bytes)\n", path, static_cast<long long>(st.st_size)));
      break;
    }
    // Tested before the pause, so 20 checks have 19 pauses between them, 3.8 seconds at 200 ms
    // each. A limit of zero or less still gets one check.
    if (check >= options_.file_checks) {
      if (rc != 0) {
        Print(fmt::format("File check failed: stat {}: {}\n", path, std::strerror(err)));
      } else {
        Print("File exists but is empty\n");
      }
      return base::Fail(fmt::format("recording file not found or empty after {} retries: {}", options_.file_checks, path));
    }
    (void)clock.Sleep(base::Ctx::Background(), options_.check_pause);
  }
  s.Emit("audio:recording:stopped", base::Dump(base::Json(path)));
  return path;
}

base::Status AudioRecorderService::CancelRecording() {
  State& s = *state_;
  base::MutexLock lock(s.mu);
  if (!s.recording) return base::Fail("not recording");
  if (s.process) {
    // No interrupt is sent first, because the file is about to be deleted and its header does not
    // matter.
    s.process->Stop();
    (void)s.process->Wait();
    s.process.reset();
  }
  // Must follow the end of the process, which could otherwise still be writing into the folder
  // while it is removed.
  s.RemoveRecording();
  s.recording = false;
  s.Emit("audio:recording:cancelled", "null");
  return base::Ok();
}

bool AudioRecorderService::IsRecording() {
  base::MutexLock lock(state_->mu);
  return state_->recording;
}

// Empty when nothing is being recorded, including after a stop, whose own result carries the path.
std::string AudioRecorderService::GetRecordingPath() {
  base::MutexLock lock(state_->mu);
  return state_->output_path;
}

std::map<std::string, base::Json> AudioRecorderService::CheckRecordingCapabilities() {
  std::vector<std::string> tools;
  {
    base::MutexLock lock(state_->mu);
    // Copied so that the JSON is built without holding the lock.
    tools = state_->tools;
  }
  const bool supported = !tools.empty();
  return {
      {"supported", supported},
      {"tools", supported ? base::ToJson(tools) : base::Json(nullptr)},
      {"error", supported ? "" : "no recording tools available"},
  };
}

// SetApp, InitializeTools and FindTools are left out, so the page cannot reach them by name.
void BindAudioRecorderService(binder::Binder& b, AudioRecorderService* s) {
  b.Service("pelto/audio_recorder.AudioRecorderService", s)
      .Method("CancelRecording", &AudioRecorderService::CancelRecording)
      .Method("CheckRecordingCapabilities", &AudioRecorderService::CheckRecordingCapabilities)
      .Method("GetRecordingPath", &AudioRecorderService::GetRecordingPath)
      .Method("IsRecording", &AudioRecorderService::IsRecording)
      .Method("StartRecording", &AudioRecorderService::StartRecording)
      .Method("StopRecording", &AudioRecorderService::StopRecording);
}

}  // namespace pelto::audio_recorder
