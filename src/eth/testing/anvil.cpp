#include "eth/testing/anvil.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "net/http.h"

namespace pelto::eth::testing {

using namespace std::chrono_literals;

// The node's process: started in a group of its own with its standard output on a pipe
// that a reader thread drains, so the node never blocks on a full pipe. A minimal private
// launcher: the tests need nothing more.
struct Anvil::Process {
  std::mutex mu;
  std::condition_variable cv;
  std::string output;   // standard output so far, guarded by mu
  bool closed = false;  // the node closed its output (it ended), guarded by mu
  pid_t pid = -1;
  bool reaped = false;
  std::thread reader;

  base::Status Spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("anvil: pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return base::Fail(fmt::format("anvil: cannot start {}: {}", argv[0], std::strerror(rc)));
    }
    reader = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu);
        if (n <= 0) {
          closed = true;
          cv.notify_all();
          break;
        }
        output.append(buf, static_cast<std::size_t>(n));
        cv.notify_all();
      }
      ::close(fd);
    });
    return base::Ok();
  }

  // Ends the whole group: SIGTERM, then SIGKILL if it is still there after a grace period.
  void Stop() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGTERM);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
          ::kill(-pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::kill(-pid, SIGKILL);  // anything the node left in its group
      reaped = true;
    }
    if (reader.joinable()) reader.join();
  }
};

namespace {

// How long a node may take to start; it normally needs well under a second.
constexpr auto kStartLimit = 30s;

std::optional<std::uint16_t> ListeningPort(const std::string& output) {
  static const std::regex kListening(R"(Listening on 127\.0\.0\.1:(\d+))");
  std::smatch m;
  if (!std::regex_search(output, m, kListening)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(m[1].str()));
}

}  // namespace

std::string Anvil::ProgramPath() { return PELTO_ANVIL_PROGRAM; }

base::Result<std::unique_ptr<Anvil>> Anvil::Start(const AnvilOptions& options) {
  std::unique_ptr<Anvil> node(new Anvil());
  node->options_ = options;
  node->process_ = std::make_unique<Process>();
  Process* p = node->process_.get();

  std::vector<std::string> args = {ProgramPath(), "--host", "127.0.0.1", "--port", "0", "--chain-id",
                                   std::to_string(options.chain_id), "--hardfork", options.hardfork, "--mnemonic",
                                   options.mnemonic, "--accounts", std::to_string(options.accounts)};
  if (!options.auto_mine) args.push_back("--no-mining");
  PELTO_TRY(p->Spawn(args));

  // The port is the one the node chose and printed; asking for port 0 leaves no window in
  // which another process could take a port we picked.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string output;
  {
    std::unique_lock lock(p->mu);
    if (!p->cv.wait_until(lock, deadline, [p] { return p->closed || ListeningPort(p->output).has_value(); }))
      return base::Fail("anvil did not start listening in time");
    if (!ListeningPort(p->output)) return base::Fail("anvil ended before listening");
    output = p->output;
  }
  node->port_ = *ListeningPort(output);
  node->url_ = fmt::format("http://127.0.0.1:{}", node->port_);

  static const std::regex kKey(R"(\(\d+\) 0x([0-9a-fA-F]{64})\b)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), kKey); it != std::sregex_iterator(); ++it) {
    auto key = PrivateKey::FromHex((*it)[1].str());
    if (!key) return base::Fail(base::Errorf("anvil printed a bad key: {}", key.error()));
    node->keys_.push_back(std::move(*key));
  }

  // Ready when it answers.
  for (;;) {
    auto id = node->Call("eth_chainId");
    if (id) break;
    if (std::chrono::steady_clock::now() > deadline)
      return base::Fail(base::Errorf("anvil did not answer eth_chainId: {}", id.error()));
    std::this_thread::sleep_for(10ms);
  }
  return node;
}

int Anvil::pid() const { return process_->pid; }

Anvil::~Anvil() {
  if (process_) process_->Stop();
}

base::Result<base::Json> Anvil::Call(std::string_view method, base::Json params) const {
  base::Json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  net::Request r{.method = "POST", .url = url_, .body = base::Dump(req), .timeout = 30s};
  r.headers.Set("Content-Type", "application/json");
  PELTO_ASSIGN_OR_RETURN(net::Response resp, net::Do(base::Ctx::Background(), r));
  PELTO_ASSIGN_OR_RETURN(base::Json j, base::ParseJson(resp.body));
  if (auto err = j.find("error"); err != j.end() && !err->is_null())
    return base::Fail(fmt::format("{}: {}", err->value("code", 0), err->value("message", std::string())));
  if (!resp.ok()) return base::Fail(fmt::format("anvil: HTTP {}", resp.StatusText()));
  auto result = j.find("result");
  if (result == j.end()) return base::Fail("anvil: answer without result");
  return *result;
}

}  // namespace pelto::eth::testing
