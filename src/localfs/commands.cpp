#include <signal.h>
#include <string.h>

#include <map>

#include "base/mutex.h"
#include "base/process.h"
#include "base/thread_annotations.h"
#include "localfs/service.h"

namespace pelto::localfs {

namespace {

constexpr const char* kShell = "/bin/sh";

// "killed by signal 9 (SIGKILL)".
std::string SignalText(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  if (abbrev == nullptr) return fmt::format("killed by signal {}", sig);
  return fmt::format("killed by signal {} (SIG{})", sig, abbrev);
}

}  // namespace

// One background command. The Child's own I/O thread reaps the process and records its
// exit, so nothing here waits for it; dropping the last reference ends what still runs.
struct Service::Shell {
  base::Child child;
};

struct Service::Shells {
  // Nanoseconds of the wall clock; two starts within one clock reading (a coarse clock,
  // a clock set back) take the next free number instead.
  std::string NextId(const base::TimeSource& clock) PELTO_REQUIRES(mu) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
    if (nanos <= last_nanos) nanos = last_nanos + 1;
    last_nanos = nanos;
    return fmt::format("shell_{}", nanos);
  }

  base::SharedMutex mu;
  std::map<std::string, std::shared_ptr<Shell>> table PELTO_GUARDED_BY(mu);
  std::int64_t last_nanos PELTO_GUARDED_BY(mu) = 0;
};

Service::Service(ServiceOptions options) : options_(std::move(options)), shells_(std::make_unique<Shells>()) {}

Service::~Service() = default;

Outcome<RunCommandResult> Service::RunCommand(const base::Ctx& ctx, const RunCommandParams& p) {
  Outcome<RunCommandResult> out;
  RunCommandResult& r = out.value;
  if (p.run_in_background) {
    // Not tied to the call: a background context, so it runs on after the call returns.
    auto child = base::Child::Start(base::Ctx::Background(),
                                    {.args = {kShell, "-c", p.command},
                                     .output = base::ProcessOutput::Discard(),
                                     .error_output = base::ProcessOutput::Discard(),
                                     .keep_group_after_exit = true});
    if (!child) {
      r.error = fmt::format("failed to start command: {}", child.error());
      out.error = child.error();
      return out;
    }
    auto shell = std::make_shared<Shell>(Shell{.child = std::move(*child)});
    base::WriterLock lock(shells_->mu);
    r.shell_id = shells_->NextId(*options_.clock);
    shells_->table.emplace(r.shell_id, std::move(shell));
    r.success = true;
    return out;
  }

  auto child = base::Child::Start(ctx, {.args = {kShell, "-c", p.command},
                                        .output = base::ProcessOutput::Capture(),
                                        .error_output = base::ProcessOutput::SameAsOutput()});
  if (!child) {
    r.error = child.error().message();
    return out;
  }
  const base::ProcessResult& done = child->Wait();
  r.output = done.output;
  r.stdout_text = done.output;
  if (done.signal != 0) r.exit_code = static_cast<std::uint32_t>(128 + done.signal);
  if (done.interrupted) {
    r.error = done.interrupted->message();
  } else if (done.signal != 0) {
    r.error = SignalText(done.signal);
  } else if (done.exit_code != 0) {
    r.exit_code = static_cast<std::uint32_t>(done.exit_code);
    r.error = fmt::format("exit status {}", done.exit_code);
  } else {
    r.success = true;
  }
  return out;
}

Outcome<GetCommandOutputResult> Service::GetCommandOutput(const base::Ctx&, const GetCommandOutputParams& p) const {
  Outcome<GetCommandOutputResult> out;
  std::shared_ptr<Shell> shell;
  {
    base::ReaderLock lock(shells_->mu);
    if (auto it = shells_->table.find(p.shell_id); it != shells_->table.end()) shell = it->second;
  }
  if (!shell) {
    out.value.error = std::string(kErrShellNotFound.text);
    out.error = base::Error(kErrShellNotFound);
    return out;
  }
  out.value.success = true;
  out.value.running = !shell->child.WaitFor(base::Duration::zero()).has_value();
  return out;
}

Outcome<KillCommandResult> Service::KillCommand(const base::Ctx&, const KillCommandParams& p) {
  Outcome<KillCommandResult> out;
  auto not_found = [&] {
    out.value.error = std::string(kErrShellNotFound.text);
    out.error = base::Error(kErrShellNotFound);
    return out;
  };
  std::shared_ptr<Shell> shell;
  {
    base::ReaderLock lock(shells_->mu);
    auto it = shells_->table.find(p.shell_id);
    if (it == shells_->table.end()) return not_found();
    shell = it->second;
  }
  // The whole group: what the command started dies with it. A command that has already
  // ended has nothing left to signal, and its entry goes all the same.
  shell->child.Signal(SIGKILL);
  {
    base::WriterLock lock(shells_->mu);
    auto it = shells_->table.find(p.shell_id);
    // A kill running at the same time took it first.
    if (it == shells_->table.end() || it->second != shell) return not_found();
    shells_->table.erase(it);
  }
  out.value.success = true;
  return out;
}

base::Status Service::Launch(const base::Ctx& ctx, const std::string& path) const {
  // The path is one argument of the launcher's vector: no shell sees it. The launched
  // application may stay in the launcher's group and must outlive it.
  auto r = base::RunProcess(ctx, {.args = {options_.launcher, path},
                                  .output = base::ProcessOutput::Discard(),
                                  .error_output = base::ProcessOutput::Discard(),
                                  .keep_group_after_exit = true});
  if (!r) return base::Fail(r.error());
  return r->Check(options_.launcher);
}

base::Status Service::OpenFile(const base::Ctx& ctx, const OpenLocalFileParams& p) const { return Launch(ctx, p.path); }

base::Status Service::OpenFolder(const base::Ctx& ctx, const OpenLocalFolderParams& p) const {
  return Launch(ctx, p.path);
}

base::Status Service::OpenFileOrFolder(const base::Ctx& ctx, const std::string& path, bool is_folder) const {
  if (is_folder) return OpenFolder(ctx, OpenLocalFolderParams{.path = path});
  return OpenFile(ctx, OpenLocalFileParams{.path = path});
}

}  // namespace pelto::localfs
