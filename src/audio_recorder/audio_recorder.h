// Recording the microphone into a WAV file for speech input.
//
// ffmpeg does the capture (16 kHz mono 16-bit PCM) from a Linux input, "pulse" or
// "alsa", chosen by settings. The service finds ffmpeg in the background after it is
// made; until then, or when none is found, recording is unavailable. Nothing is ever
// installed: without ffmpeg the service says where to get it.
//
// Each recording has a private folder of its own (mode 0700) in the temporary folder,
// holding "recording_<pid>.wav", so a second recording never meets the first one's file
// and no other user can plant a link where ffmpeg writes. A stop interrupts ffmpeg, on
// which it writes the WAV header's final sizes, and kills it only when it has not ended
// within the stop limit. A stopped recording's file stays for its caller; a cancel
// removes it with its folder.
//
// The page is told through the event sink: "audio:recording:started" and
// "audio:recording:stopped" carry the path, "audio:recording:cancelled" carries null.
// The stop's progress lines go to standard output (or the options' stream), as the
// page's console expects them; the rest goes to the log.
//
// Every call holds the service's one lock for its whole run, so a stop (up to the stop
// limit plus the file checks) holds up IsRecording meanwhile.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"

namespace pelto::base {
class Child;
class TaskGroup;
}  // namespace pelto::base

namespace pelto::audio_recorder {

struct RecorderOptions {
  // Where "ffmpeg" is looked up; the process's PATH when absent.
  std::optional<std::string> search_path{};
  // The fixed places an ffmpeg may be installed at; only the first that exists counts.
  std::vector<std::string> fixed_places{"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/opt/ffmpeg/bin/ffmpeg"};
  // The home folder for "ffmpeg-local" ($HOME when empty).
  std::string home{};
  // ffmpeg's input format and device ("-f" and "-i").
  std::string input_format = "pulse";
  std::string device = "default";
  // Where recording folders are made; TMPDIR (else /tmp) when empty.
  std::string temp_dir{};
  // Named in the message that says how to get ffmpeg.
  std::string download_page{};
  // How long a stop waits for ffmpeg to finish before it kills it.
  std::chrono::milliseconds stop_wait{3000};
  // How often, and how far apart, a stop checks for the recording file.
  int file_checks = 20;
  std::chrono::milliseconds check_pause{200};
  const base::TimeSource* clock = nullptr;  // the system clock when null
  std::ostream* out = nullptr;              // standard output when null
  // Runs the background search for ffmpeg; none runs without one (InitializeTools may
  // then be called directly).
  base::TaskGroup* tasks = nullptr;
};

class AudioRecorderService : public std::enable_shared_from_this<AudioRecorderService> {
 public:
  // Starts the background search for the recording tools when the options name a task
  // group.
  static std::shared_ptr<AudioRecorderService> New(RecorderOptions options = {});
  ~AudioRecorderService();

  // Where events go; none are sent until it is set.
  void SetApp(base::EventSink* app);

  // The background initialisation: finds the tools and stores them; logs where ffmpeg
  // can be had when there is none.
  void InitializeTools(const base::Ctx& ctx);

  // The recording file's path.
  base::Result<std::string> StartRecording(const base::Ctx& ctx);
  base::Result<std::string> StopRecording();
  base::Status CancelRecording();
  bool IsRecording();
  std::string GetRecordingPath();
  // {"error", "supported", "tools"} ("tools" null when none is known).
  std::map<std::string, base::Json> CheckRecordingCapabilities();

  // The tools found now, in preference order: "ffmpeg" (on the search path),
  // "ffmpeg-<path>" (the first fixed place that exists), "ffmpeg-local".
  std::vector<std::string> FindTools() const;

 private:
  explicit AudioRecorderService(RecorderOptions options);
  base::Result<base::Child> StartTool(const std::string& tool, const std::string& output) const;
  base::Status InstallTool() const;
  void Print(std::string_view text) const;

  const RecorderOptions options_;
  // The event sink, the tools found and the running recording, behind the service's one
  // lock (audio_recorder.cpp).
  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace pelto::audio_recorder

namespace pelto::binder {
class Binder;
}

namespace pelto::audio_recorder {
// Binds the page's operations as "pelto/audio_recorder.AudioRecorderService.<Method>";
// a null service answers an error from each.
void BindAudioRecorderService(binder::Binder& b, AudioRecorderService* s);
}  // namespace pelto::audio_recorder
