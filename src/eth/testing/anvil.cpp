#include "eth/testing/anvil.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "net/http.h"

namespace pelto::eth::testing {

using namespace std::chrono_literals;

// The node's process, through the project's child-process helper: a group of its own, its
// standard output streamed into `output` so the node never blocks on a full pipe, and the
// whole group ended (SIGTERM, then SIGKILL after a grace period) when the fixture goes.
struct Anvil::Process {
  std::mutex mu;
  std::condition_variable cv;
  std::string output;   // standard output so far, guarded by mu
  bool closed = false;  // the node ended, guarded by mu
  std::optional<base::Child> child;
  std::thread waiter;

  base::Status Spawn(std::vector<std::string> args) {
    auto started = base::Child::Start(
        base::Ctx::Background(),
        {.args = std::move(args),
         .output = base::ProcessOutput::Stream([this](std::string_view chunk) {
           std::lock_guard lock(mu);
           output.append(chunk);
           cv.notify_all();
         }),
         .error_output = base::ProcessOutput::Discard(),
         .stop_signal = SIGTERM,
         .stop_grace = std::chrono::seconds(5)});
    if (!started) return base::Fail(base::Errorf("anvil: cannot start: {}", started.error()));
    child.emplace(std::move(*started));
    waiter = std::thread([this] {
      child->Wait();
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    });
    return base::Ok();
  }

  void Stop() {
    if (child) child->Stop();
    if (waiter.joinable()) waiter.join();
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
  PELTO_TRY(p->Spawn(std::move(args)));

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

int Anvil::pid() const { return process_->child ? process_->child->pid() : -1; }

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
